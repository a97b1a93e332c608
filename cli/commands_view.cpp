// info and view: the facts the main window's information panel lists, and
// one cluster as the viewer shows it, both read-only.

#include <cstdio>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "platform/system/system_platform.h"
#include "viewer/core/hex_text.h"
#include "viewer/core/plain_viewer.h"
#include "viewer/system/system_volume_source.h"

namespace nullvane::cli {

namespace {

constexpr const char* kInfoHelp =
    "usage: nullvane-cli info X|IMAGE|DEVICE\n"
    "Prints the volume facts of drive X and, for FAT and NTFS volumes, the fields\n"
    "of its boot sector: one 'Caption<TAB>Value' line per row, in display order.\n";

constexpr const char* kViewHelp =
    "usage: nullvane-cli view X|IMAGE|DEVICE [--cluster N]\n"
    "Prints one cluster of drive X as a hex dump: 16 bytes a row, offsets from the\n"
    "cluster's first byte. N may be decimal or hexadecimal ($1F, x1F, 0x1F), signed;\n"
    "it is held within the volume's clusters as the viewer holds it. Default 0.\n";

class PrintedRows final : public DriveInfoRows {
 public:
  void ClearDriveInfo() override { rows_.clear(); }
  void AddDriveInfo(const std::string& Caption, const std::string& Value) override {
    rows_ += Caption + "\t" + Value + "\n";
  }
  const std::string& text() const { return rows_; }

 private:
  std::string rows_;
};

// Reads the drive's facts as the window does when the drive is selected.
struct BoundViewer {
  explicit BoundViewer(char letter) : source(systemDrives()), viewer(source, rows) {
    systemDrives().refresh();
    viewer.bindDrive(letter);
  }
  SystemVolumeSource source;
  PrintedRows rows;
  viewer::PlainClusterViewer viewer;
};

std::optional<char> singleDrive(const ParsedArguments& parsed, const char* command) {
  if (parsed.positional.size() != 1) {
    complain(std::string(command) + " takes one drive letter or image path");
    return std::nullopt;
  }
  std::string error;
  const char letter = resolveDriveArgument(parsed.positional[0], &error);
  if (letter == 0) {
    complain(error);
    return std::nullopt;
  }
  return letter;
}

}  // namespace

int commandInfo(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {}, {}, kInfoHelp, &exitCode);
  if (!parsed) return exitCode;
  const auto letter = singleDrive(*parsed, "info");
  if (!letter) return kExitUsage;
  BoundViewer bound(*letter);
  std::fputs(bound.rows.text().c_str(), stdout);
  // A device the user may not read (no rights, udisks2 refused or is not
  // there) shows no volume; that is not an empty drive, and says why.
  if (bound.viewer.lastReadFailed()) {
    complain("Could not read drive " + std::string(1, *letter) + ": " + bound.viewer.failureReason());
    return kExitFailed;
  }
  return kExitOk;
}

int commandView(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {"--cluster"}, {}, kViewHelp, &exitCode);
  if (!parsed) return exitCode;
  const auto letter = singleDrive(*parsed, "view");
  if (!letter) return kExitUsage;
  BoundViewer bound(*letter);
  if (auto text = parsed->value("--cluster")) {
    if (!bound.viewer.goTo(*text)) {
      complain("not a cluster number: " + *text);
      return kExitUsage;
    }
  }
  if (bound.viewer.lastReadFailed()) {
    complain("Could not read the selected cluster. " + bound.viewer.failureReason());
    return kExitFailed;
  }
  std::printf("Cluster %d of drive %c:\n", bound.viewer.clusterNumber(), *letter);
  std::fputs(viewer::hexDumpText(bound.viewer.contents()).c_str(), stdout);
  return kExitOk;
}

}  // namespace nullvane::cli
