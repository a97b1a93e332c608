/*
 * Runs mkfs.fat, fsck.fat and the mtools programs as child processes and turns their exit codes
 * and text output into values that tests can compare. Functions that read an image return an empty
 * optional when the tool fails, so a failure is not mistaken for an empty directory or a zero
 * count. Tools work on the image file itself, so a volume that is open elsewhere has to be flushed
 * or closed before its latest changes show up here. Numbers and names are cut out of the printed
 * text by regular expressions, which tie this code to the tools' output format.
 */
#include "tests/integration/fat/fat_oracles.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace nullvane::test::fat {

namespace fs = std::filesystem;

namespace {

// mtools in UTF-8 and without its geometry checks (images have none).
CommandResult mtools(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

// "::" is how mtools names the image given with -i; an empty path gives "::/", the root.
std::string mpath(const std::string& path) { return "::/" + path; }

// Characters that are not digits are skipped, because mdir groups thousands with spaces: "8 353
// 792" gives 8353792. Text without digits gives 0.
uint64_t digitsOf(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

const std::vector<FatFlavour>& fatFlavours() {
  // Built on the first call, which may come from another source file's static initialisation when
  // the test suite is instantiated; a global vector might not exist yet at that point.
  static const std::vector<FatFlavour> flavours = {
      {"FAT12", 8ull << 20, {"-F", "12", "-s", "4"}},   // 2 KiB clusters, about 4000 of them
      {"FAT16", 48ull << 20, {"-F", "16", "-s", "4"}},  // 2 KiB clusters, about 24000
      {"FAT32", 48ull << 20, {"-F", "32", "-s", "1"}},  // 512-byte clusters, about 97000
  };
  return flavours;
}

fs::path makeFatImage(const fs::path& path, uint64_t bytes, const std::vector<std::string>& args, uint64_t blocks) {
  makeSparseFile(path, bytes);
  std::vector<std::string> argv = {"mkfs.fat"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path.string());
  // mkfs.fat takes the block count after the device name, so it has to be appended last.
  if (blocks) argv.push_back(std::to_string(blocks));
  const CommandResult r = runCommand(argv);
  // EXPECT rather than ASSERT, as the function returns a value; the path is returned even when
  // formatting failed.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return path;
}

FsckReport fsck(const fs::path& image) {
  const CommandResult r = runCommand({"fsck.fat", "-n", image.string()});
  FsckReport report;
  report.output = r.output;
  report.clean = r.exitCode == 0;
  return report;
}

// Two passes: mdir supplies names, sizes and types, then mattrib adds the letters to entries
// already found. Letters for a name that the first pass did not see are dropped.
std::optional<std::map<std::string, MtoolsEntry>> mtoolsList(const fs::path& image, const std::string& directory) {
  const CommandResult r = mtools({"mdir", "-a", "-i", image.string(), mpath(directory)});
  if (r.exitCode != 0) return std::nullopt;
  // Sample line: "MIXEDC~1 TXT         2 2026-12-20  22:03  MixedCase.Txt"
  //              "tmp0001              6 2026-12-20  21:47 "
  //              "$NULLV~1     <DIR>     2026-12-20  21:47  $nullvane"
  static const std::regex line(R"(^(.{8}) (.{3}) +(\d+|<DIR>) +\d{4}-\d\d-\d\d +\d+:\d\d(?:  (.*))?$)");
  std::map<std::string, MtoolsEntry> out;
  std::istringstream in(r.output);
  std::string text;
  while (std::getline(in, text)) {
    // A line without a long name may end in a blank after the time, which the pattern does not
    // accept, so it is cut off before matching.
    text = trimRight(text);
    std::smatch m;
    // The header and the totals do not have the shape of an entry and are skipped here.
    if (!std::regex_match(text, m, line)) continue;
    std::string name = m[4].matched ? m[4].str() : std::string();
    if (name.empty()) {
      // With no long name the padded 8.3 columns are joined: "lower   " and "txt" give
      // "lower.txt", and an empty extension adds no dot.
      name = trimRight(m[1].str());
      const std::string ext = trimRight(m[2].str());
      if (!ext.empty()) name += "." + ext;
    }
    if (name == "." || name == "..") continue;
    MtoolsEntry e;
    e.directory = m[3].str() == "<DIR>";
    e.size = e.directory ? 0 : digitsOf(m[3].str());
    out[name] = e;
  }
  // Sample line: "  A   H      ::/$nullvane/tmp0001"
  const std::string prefix = directory.empty() ? "::/" : mpath(directory) + "/";
  // A failure here is tolerated: the entries are still returned, with empty attributes.
  const CommandResult a = mtools({"mattrib", "-i", image.string(), prefix + "*"});
  if (a.exitCode == 0) {
    std::istringstream attrs(a.output);
    while (std::getline(attrs, text)) {
      const size_t at = text.find(prefix);
      if (at == std::string::npos) continue;
      const std::string name = trimRight(text.substr(at + prefix.size()));
      auto it = out.find(name);
      if (it == out.end()) continue;
      // The letters stand before the path, in columns padded with blanks: "  A   H      " becomes
      // "AH".
      for (char c : text.substr(0, at)) {
        if (c != ' ') it->second.attributes += c;
      }
    }
  }
  return out;
}

std::optional<uint64_t> mtoolsFreeBytes(const fs::path& image) {
  const CommandResult r = mtools({"mdir", "-a", "-i", image.string(), "::/"});
  if (r.exitCode != 0) return std::nullopt;
  // Sample line: "                          8 353 792 bytes free"
  static const std::regex freeLine(R"(([\d ]+) bytes free)");
  std::smatch m;
  if (!std::regex_search(r.output, m, freeLine)) return std::nullopt;
  return digitsOf(m[1].str());
}

std::optional<uint64_t> mtoolsFsInfoFreeClusters(const fs::path& image) {
  const CommandResult r = mtools({"minfo", "-i", image.string(), "::"});
  if (r.exitCode != 0) return std::nullopt;
  // Sample line (in the "Infosector:" part): "free clusters=93020"
  static const std::regex freeLine(R"(free clusters=(\d+))");
  std::smatch m;
  if (!std::regex_search(r.output, m, freeLine)) return std::nullopt;
  return digitsOf(m[1].str());
}

std::optional<std::string> mtoolsRead(const fs::path& image, const std::string& path) {
  // mtype -i IMG ::/path writes the file's bytes to standard output; errors
  // would mix in, so the exit code decides.
  const CommandResult r = mtools({"mtype", "-i", image.string(), mpath(path)});
  if (r.exitCode != 0) return std::nullopt;
  return r.output;
}

bool mtoolsMakeDirectory(const fs::path& image, const std::string& path) {
  return mtools({"mmd", "-i", image.string(), mpath(path)}).exitCode == 0;
}

bool mtoolsWriteFile(const fs::path& image, const std::string& path, const std::string& bytes,
                     const fs::path& scratch) {
  {
    // The inner block closes the stream, and so writes out its buffer, before mcopy reads the
    // scratch file.
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return mtools({"mcopy", "-o", "-i", image.string(), scratch.string(), mpath(path)}).exitCode == 0;
}

bool mtoolsSetAttributes(const fs::path& image, const std::string& path, const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"mattrib", "-i", image.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(mpath(path));
  return mtools(args).exitCode == 0;
}

}  // namespace nullvane::test::fat
