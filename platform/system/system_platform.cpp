#include "platform/system/system_platform.h"

namespace nullvane {

// Function-local statics: created on first use, thread-safe, and destroyed
// in reverse order (the table before the hive it writes to).
HiveRegistry& systemHive() {
  static HiveRegistry hive(HiveRegistry::defaultPath());
  return hive;
}

DriveTable& systemDrives() {
  static DriveTable table(systemHive());
  return table;
}

}  // namespace nullvane
