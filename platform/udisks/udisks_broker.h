#pragma once
// The device broker of a desktop Linux system: udisks2 on the system D-Bus,
// which asks polkit before each step. Reached through QtDBus; no widgets.

#include <memory>
#include <string>

#include "platform/core/device_broker.h"

namespace nullvane {

// A broker backed by the udisks2 daemon, or nullptr when this process runs
// as root (its direct opens need no one; `absence` stays empty) or no
// udisks2 daemon answers on the system bus (`absence` says why and what to
// start). The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the
// system's. A daemon that holds its name but does not answer is given a few
// seconds, not the minutes a password may take.
std::unique_ptr<DeviceBroker> connectUdisks(BrokerAbsence* absence = nullptr);

// Installs connectUdisks()'s broker for the life of the process, once; the
// front ends and the format library call it before the first device is
// opened. Returns the installed broker (nullptr: direct opens only).
DeviceBroker* installUdisksBroker();

}  // namespace nullvane
