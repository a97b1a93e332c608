// nullvane-cli: drives, image drives, volume information, cluster dumps and
// the wipe itself, without a window.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console_window_side.h"
#include "cli/stop_signals.h"
#include "platform/system/system_platform.h"

#ifdef NULLVANE_HAVE_UDISKS_MODULE
#include "platform/udisks/udisks_module.h"
#endif
#ifdef NULLVANE_HAVE_PDF_MODULE
#include "proof/erase_report.h"
#include "proof/report_pdf_module.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: nullvane-cli COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  drives                 list the drives and their letters ([--json])\n"
    "  attach IMAGE           attach an image file as a drive and print its letter\n"
    "                         ([--letter X] [--type fixed|removable|floppy] [--loop])\n"
    "  detach X               forget the image drive X\n"
    "  info X                 the volume's facts and boot-sector fields ([--json])\n"
    "  view X                 one cluster as a hex dump ([--cluster N])\n"
    "  wipe X [Y ...]         format drive X (and Y ...) and overwrite its free space\n"
    "                         (--fs NTFS|FAT|FAT32 --pattern 0..6 [--quick] [--label TEXT]\n"
    "                          [--priority 0..5] [--verify] [--report FILE] [--yes] [--jobs N])\n"
    "  audit X                read the space of drive X that holds no live data and\n"
    "                         tell whether it is uniform ([--report FILE] [--json])\n"
    "\n"
    "X is a drive letter, or the path of an attached image or of a listed block device.\n"
    "'nullvane-cli help COMMAND' or 'nullvane-cli COMMAND --help' tells more;\n"
    "'nullvane-cli --version' prints the version.\n"
    "Exit status: 0 success, 1 the job failed, 2 bad usage (an unknown option, a\n"
    "missing or bad value: a drive, image or cluster that does not exist).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace nullvane::cli;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::string command = argv[1];
  // Before any thread starts (the udisks2 client's among them), so that every
  // thread keeps the stop signals blocked for the signal thread to take. A
  // wipe holds them from here on: one that comes while the drive is still
  // being looked up stops the wipe before it writes anything.
  startStopSignalThread(command == "wipe");
  // A reader that went away is a failed write to be dealt with, never the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // A standard stream that was closed would hand its number to the next
  // file opened, and the log would be written into a drive's image: each
  // gets /dev/null in its place, and a closed standard output stops a wipe
  // as a failed write to it would.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
    if (fd == STDOUT_FILENO) ConsoleWindowSide::noteStandardOutputClosed();
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "--help" || command == "-h" || command == "help") {
      if (args.empty()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
      }
      // "help wipe" is "wipe --help"; an unknown name falls through to the
      // unknown-command answer below.
      command = args.front();
      args = {"--help"};
    }
    if (command == "--version" || command == "-V" || command == "version") {
      std::fputs("nullvane-cli " NULLVANE_VERSION "\n", stdout);
      return kExitOk;
    }
    // Root opens its devices itself and asks udisks2 nothing: it loads no
    // Qt at all, unless for a PDF report, whose writer is loaded when the
    // report is checked and written.
    if (geteuid() != 0) {
#ifdef NULLVANE_HAVE_PDF_MODULE
      // Its fonts need a GUI application, which must come before the plain
      // one the udisks2 client would make. A writer that is not there is
      // said when the report's name is checked, before the job.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--report" && nullvane::isPdfPath(args[i + 1])) {
          nullvane::prepareReportPdfApplication(nullptr);
          break;
        }
      }
#endif
#ifdef NULLVANE_HAVE_UDISKS_MODULE
      // As a user, block devices are asked of udisks2.
      std::string moduleProblem;
      nullvane::installUdisksModuleBroker(&moduleProblem);
      if (!moduleProblem.empty()) complain(moduleProblem + "; block devices are opened with your own rights only");
#endif
    }
    // The window shows this once in a message box; here it goes to standard error, once.
    if (auto loadError = nullvane::systemHive().takeLoadError()) complain(*loadError);
    if (command == "drives") return commandDrives(args);
    if (command == "attach") return commandAttach(args);
    if (command == "detach") return commandDetach(args);
    if (command == "info") return commandInfo(args);
    if (command == "view") return commandView(args);
    if (command == "wipe") return commandWipe(args);
    if (command == "audit") return commandAudit(args);
  } catch (const std::exception& e) {
    complain(e.what());
    return kExitFailed;
  }
  complain("unknown command " + command);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}
