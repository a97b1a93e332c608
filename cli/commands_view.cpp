// info and view: the facts the main window's information panel lists, and
// one cluster as the viewer shows it, both read-only.

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "platform/core/ascii_case.h"
#include "platform/core/printable_text.h"
#include "platform/system/system_platform.h"
#include "proof/json_text.h"
#include "viewer/core/hex_text.h"
#include "viewer/core/plain_viewer.h"
#include "viewer/system/system_volume_source.h"

namespace nullvane::cli {

namespace {

constexpr const char* kInfoHelp =
    "usage: nullvane-cli info X|IMAGE|DEVICE [--json]\n"
    "Prints the volume facts of drive X and, for FAT and NTFS volumes, the fields\n"
    "of its boot sector: one 'Caption<TAB>Value' line per row, in display order.\n"
    "\n"
    "  --json      one JSON object for scripts instead: the drive's letter and\n"
    "              source, \"fields\" (each row's value under a fixed key, such as\n"
    "              \"bytes_per_sector\") and \"notes\" (rows without a value); the keys\n"
    "              are listed in man nullvane-cli\n";

constexpr const char* kViewHelp =
    "usage: nullvane-cli view X|IMAGE|DEVICE [--cluster N]\n"
    "Prints one cluster of drive X as a hex dump: 16 bytes a row, offsets from the\n"
    "cluster's first byte. N may be decimal or hexadecimal ($1F, x1F, 0x1F); a\n"
    "cluster outside the volume's is refused (exit status 2). Default 0.\n";

// One caption of the information rows with the key `info --json` gives its
// value. The keys are kept from release to release, whatever the captions.
struct InfoKey {
  const char* caption;  // without the blanks some captions end in
  const char* key;
};

constexpr InfoKey kInfoKeys[] = {
    {"Volume Label:", "volume_label"},
    {"Serial Number:", "serial_number"},
    {"Filesystem:", "file_system"},
    {"OEM Name:", "oem_name"},
    {"Bytes/Sector:", "bytes_per_sector"},
    {"Sectors/Cluster:", "sectors_per_cluster"},
    {"Reserved Sectors:", "reserved_sectors"},
    {"# of FAT Copies:", "fat_copies"},
    {"Root Entry Count Limit:", "root_entry_count_limit"},
    {"Old Sectors:", "old_sectors"},
    {"Media Descriptor:", "media_descriptor"},
    {"Old Sectors/FAT:", "old_sectors_per_fat"},
    {"Sectors/Track:", "sectors_per_track"},
    {"Heads:", "heads"},
    {"Hidden Sectors:", "hidden_sectors"},
    {"Sector Count:", "sector_count"},
    {"Flags:", "flags"},
    {"Version:", "version"},
    {"Root Directory Start Cluster:", "root_directory_start_cluster"},
    {"Filesystem Info Sector:", "file_system_info_sector"},
    {"FAT Backup Sector:", "fat_backup_sector"},
    {"Drive Number:", "drive_number"},
    {"Extra Signature:", "extra_signature"},
    {"Total Sector Count:", "total_sector_count"},
    {"Drive Ext. Serial Number:", "drive_ext_serial_number"},
    {"Boot Block Checksum:", "boot_block_checksum"},
    {"Starting Cluster:", "mft_starting_cluster"},
    {"Mirror Starting Cluster:", "mft_mirror_starting_cluster"},
    {"File Record Size (Clusters):", "file_record_size_clusters"},
    {"Clusters/Index Block:", "clusters_per_index_block"},
};

// A caption as a script reads it: without the trailing blank the window's
// FAT rows keep on "Heads: ", so one field has one spelling.
std::string printedCaption(const std::string& caption) {
  size_t end = caption.size();
  while (end > 0 && caption[end - 1] == ' ') --end;
  return caption.substr(0, end);
}

const char* knownInfoKey(const std::string& caption) {
  for (const InfoKey& known : kInfoKeys) {
    if (caption == known.caption) return known.key;
  }
  return nullptr;
}

// The key of a caption; a caption the table does not know (none the
// viewer writes today) gets one made from its words.
std::string infoKey(const std::string& caption) {
  if (const char* known = knownInfoKey(caption)) return known;
  std::string key;
  for (char c : caption) {
    const char lower = asciiLower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      key += lower;
    } else if (!key.empty() && key.back() != '_') {
      key += '_';
    }
  }
  while (!key.empty() && key.back() == '_') key.pop_back();
  return key;
}

class PrintedRows final : public DriveInfoRows {
 public:
  void ClearDriveInfo() override { rows_.clear(); }
  void AddDriveInfo(const std::string& Caption, const std::string& Value) override {
    rows_.emplace_back(printedCaption(Caption), Value);
  }
  std::string text() const {
    std::string out;
    for (const auto& [caption, value] : rows_) out += printableText(caption) + "\t" + printableText(value) + "\n";
    return out;
  }
  // Rows with a value become fields; headings and messages (other rows
  // without one) become notes.
  std::string json(char letter, const std::string& source) const {
    JsonObject fields(2);
    std::set<std::string> keys;
    std::vector<std::string> notes;
    for (const auto& [caption, value] : rows_) {
      if (value.empty() && !knownInfoKey(caption)) {
        notes.push_back(jsonString(caption));
      } else if (keys.insert(infoKey(caption)).second) {
        // A key once: a parser would keep only one of two, so the first
        // row, the one the window shows first, is the one written.
        fields.field(infoKey(caption), jsonString(value));
      }
    }
    JsonObject out(0);
    out.field("letter", jsonString(std::string(1, letter)))
        .field("source", jsonOptional(source))
        .field("fields", fields.text())
        .field("notes", jsonList(notes, 2));
    return out.text() + "\n";
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

// Reads the drive's facts as the window does when the drive is selected.
struct BoundViewer {
  explicit BoundViewer(char letter) : source(systemDrives()), viewer(source, rows) {
    // The drive list is refreshed before the letter is looked up in it. commandInfo prints the
    // rows right after construction, so binding has to happen in here.
    systemDrives().refresh();
    viewer.bindDrive(letter);
  }
  // Members are built in declaration order, whatever the initializer list says: source and rows
  // must stay above viewer, whose constructor is handed both.
  SystemVolumeSource source;
  PrintedRows rows;
  viewer::PlainClusterViewer viewer;
};

// Every failure is reported here before nullopt is returned, so callers add no message and just
// return kExitUsage. A letter of 0 means the argument could not be resolved, with the reason in
// error.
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
  auto parsed = readCommandArguments(args, {}, {"--json"}, kInfoHelp, &exitCode);
  if (!parsed) return exitCode;
  const auto letter = singleDrive(*parsed, "info");
  if (!letter) return kExitUsage;
  BoundViewer bound(*letter);
  if (parsed->has("--json")) {
    const auto drive = systemDrives().find(*letter);
    std::fputs(bound.rows.json(*letter, drive ? drive->source : std::string()).c_str(), stdout);
  } else {
    std::fputs(bound.rows.text().c_str(), stdout);
  }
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
    const auto number = viewer::parseGoToText(*text);
    if (!number) {
      complain("not a cluster number: " + *text);
      return kExitUsage;
    }
    // A script that asked for a cluster the drive does not have is told so,
    // never shown another one.
    if (const auto last = viewer::lastCluster(bound.viewer.disk()); last && (*number < 0 || *number > *last)) {
      complain(viewer::outOfRangeText(*text, *letter, *last));
      return kExitUsage;
    }
    bound.viewer.goTo(*text);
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
