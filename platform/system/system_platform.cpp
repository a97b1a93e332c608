#include "platform/system/system_platform.h"

#include <stdexcept>

namespace nullvane {

namespace {

std::string hivePathOrThrow() {
  std::string problem;
  std::string path = HiveRegistry::defaultPath(&problem);
  if (path.empty()) throw std::runtime_error(problem);
  return path;
}

}  // namespace

// Function-local statics: created on first use, thread-safe, and destroyed
// in reverse order (the table before the hive it writes to). Without a
// folder for the settings the first use throws, saying what is missing.
HiveRegistry& systemHive() {
  static HiveRegistry hive(hivePathOrThrow());
  return hive;
}

DriveTable& systemDrives() {
  static DriveTable table(systemHive());
  return table;
}

}  // namespace nullvane
