// nullvane-cli: drives, image drives, volume information, cluster dumps and
// the wipe itself, without a window.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"

#ifdef NULLVANE_HAVE_UDISKS
#include <QCoreApplication>

#include "platform/udisks/udisks_broker.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: nullvane-cli COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  drives                 list the drives and their letters\n"
    "  attach IMAGE           attach an image file as a drive (--letter X, --type fixed|removable|floppy)\n"
    "  detach X               forget the image drive X\n"
    "  info X                 the volume's facts and boot-sector fields\n"
    "  view X                 one cluster as a hex dump (--cluster N)\n"
    "  wipe X                 format drive X and overwrite its free space\n"
    "                         (--fs NTFS|FAT|FAT32 --pattern 0..6 [--quick] [--label TEXT]\n"
    "                          [--priority 0..5] [--yes])\n"
    "\n"
    "'nullvane-cli COMMAND --help' tells more; 'nullvane-cli --version' prints the version.\n"
    "Exit status: 0 success, 1 the job failed, 2 bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace nullvane::cli;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
#ifdef NULLVANE_HAVE_UDISKS
  // As a user, block devices are asked of udisks2; its client needs an
  // application object, though no event loop runs.
  QCoreApplication application(argc, argv);
  nullvane::installUdisksBroker();
#endif
  try {
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (command == "--version" || command == "-V" || command == "version") {
      std::fputs("nullvane-cli " NULLVANE_VERSION "\n", stdout);
      return kExitOk;
    }
    if (command == "drives") return commandDrives(args);
    if (command == "attach") return commandAttach(args);
    if (command == "detach") return commandDetach(args);
    if (command == "info") return commandInfo(args);
    if (command == "view") return commandView(args);
    if (command == "wipe") return commandWipe(args);
  } catch (const std::exception& e) {
    complain(e.what());
    return kExitFailed;
  }
  complain("unknown command " + command);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}
