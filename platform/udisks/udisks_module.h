#pragma once
// The udisks2 client as a module: libnullvane_udisks.so holds it with QtDBus,
// and this side, without Qt, loads it for a process that runs as a user. The
// CLI and the format library use it; the window links the client itself.

#include <cstddef>
#include <string>

#include "platform/core/device_broker.h"

extern "C" {

inline constexpr const char kUdisksModuleName[] = "libnullvane_udisks.so";
inline constexpr const char kUdisksBrokerSymbol[] = "NullvaneUdisksBroker";

// The module's one entry point. Makes the application object its QtDBus
// client needs when the process has none, connects to udisks2 once, and
// returns that broker to every caller (nullptr: none, with `why` filled and
// `unanswered` set when the daemon holds its name but does not answer).
// The broker belongs to the module and lives as long as the process.
typedef nullvane::DeviceBroker* (*UdisksBrokerProc)(char* why, size_t whySize, int* unanswered);

}  // extern "C"

namespace nullvane {

// Installs the module's broker as this object's device broker, once; the
// CLI and the format library call it before the first device is opened.
// Root asks udisks2 nothing and loads nothing. nullptr: direct opens only;
// `moduleProblem` is set when the module itself could not be loaded; why
// there is no daemon to ask is noted as brokerAbsence(), for the commands
// that need one to say.
DeviceBroker* installUdisksModuleBroker(std::string* moduleProblem = nullptr);

}  // namespace nullvane
