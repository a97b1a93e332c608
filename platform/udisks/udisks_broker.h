#pragma once
// The device broker of a desktop Linux system: udisks2 on the system D-Bus,
// which asks polkit before each step. Reached through QtDBus; no widgets.

#include <memory>
#include <string>

#include "platform/core/device_broker.h"

namespace nullvane {

// A broker backed by the udisks2 daemon, or nullptr when this process runs
// as root (its direct opens need no one) or no udisks2 daemon answers on the
// system bus (`why` says which). The bus is the one DBUS_SYSTEM_BUS_ADDRESS
// names, else the system's.
std::unique_ptr<DeviceBroker> connectUdisks(std::string* why = nullptr);

// Installs connectUdisks()'s broker for the life of the process, once; the
// front ends and the format library call it before the first device is
// opened. Returns the installed broker (nullptr: direct opens only).
DeviceBroker* installUdisksBroker();

}  // namespace nullvane
