#pragma once
// The process-wide platform objects: the user's hive (HiveRegistry at its
// default path) and the drive table kept in it. Created on first use; tests
// point XDG_CONFIG_HOME at a temporary directory before that, or build their own.

#include "platform/system/drives.h"
#include "platform/hive/hive.h"

namespace nullvane {

HiveRegistry& systemHive();
DriveTable& systemDrives();

}  // namespace nullvane
