#include "platform/fmifs/file_systems.h"

#include <array>

namespace nullvane::fmifs {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Shared by both families: no control characters (a newline in a label would
// split every log line that shows it) and ASCII only (labels are upper-cased
// byte by byte and mkfs.fat must be given plain ASCII).
bool checkCommon(const std::string& label, std::string_view fsName, size_t maxLength,
                 std::string* why) {
  for (char ch : label) {
    auto c = static_cast<unsigned char>(ch);
    if (isControl(c)) {
      if (why) *why = "The volume label \"" + printableLabel(label) + "\" contains control characters, which a volume label cannot hold";
      return false;
    }
    if (c >= 0x80) {
      if (why) *why = "The volume label \"" + printableLabel(label) + "\" contains characters other than ASCII letters, digits and symbols";
      return false;
    }
  }
  if (label.size() > maxLength) {
    if (why) {
      *why = "The volume label \"" + printableLabel(label) + "\" is too long for " + std::string(fsName) +
             ": at most " + std::to_string(maxLength) + " characters";
    }
    return false;
  }
  return true;
}

bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class FatTool final : public FileSystemTool {
 public:
  explicit FatTool(bool fat32) : fat32_(fat32) {}
  std::string_view name() const override { return fat32_ ? "FAT32" : "FAT"; }
  std::string_view mkfsProgram() const override { return "mkfs.fat"; }
  std::string_view checkProgram() const override { return "fsck.fat"; }
  std::string_view package() const override { return "dosfstools"; }
  std::string_view probeType() const override { return "vfat"; }

  std::optional<std::string> toolLabel(const std::string& label, std::string* why) const override {
    if (!checkCommon(label, name(), 11, why)) return std::nullopt;
    static constexpr std::string_view kForbidden = "*?.,;:/\\|+=<>[]\"";
    std::string upper;
    for (char c : label) {
      if (kForbidden.find(c) != std::string_view::npos) {
        if (why) {
          *why = "The volume label \"" + label + "\" contains '" + std::string(1, c) +
                 "'; FAT volume labels cannot hold any of " + std::string(kForbidden);
        }
        return std::nullopt;
      }
      upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return upper;
  }

  std::optional<std::vector<std::string>> mkfsArgs(const MkfsTarget& target, const std::string& label,
                                                   uint32_t clusterSize, std::string* why) const override {
    std::vector<std::string> args = {"-F", std::to_string(fat32_ ? 32 : fatBitsFor(target, clusterSize))};
    if (!label.empty()) {
      args.push_back("-n");
      args.push_back(label);
    }
    if (clusterSize != 0) {
      if (!isPowerOfTwo(clusterSize) || clusterSize < target.sectorSize ||
          clusterSize / target.sectorSize > 128) {
        if (why) {
          *why = "A cluster size of " + std::to_string(clusterSize) + " bytes is not possible on a volume with " +
                 std::to_string(target.sectorSize) + "-byte sectors";
        }
        return std::nullopt;
      }
      args.push_back("-S");
      args.push_back(std::to_string(target.sectorSize));
      args.push_back("-s");
      args.push_back(std::to_string(clusterSize / target.sectorSize));
    }
    args.push_back(target.path);
    return args;
  }

  std::string expectedVersion(const MkfsTarget& target, uint32_t clusterSize) const override {
    if (fat32_) return "FAT32";
    return fatBitsFor(target, clusterSize) == 12 ? "FAT12" : "FAT16";
  }
  std::string probedLabel(const std::string& label) const override { return trimRight(label); }

  std::vector<std::string> checkArgs(const std::string& path, bool repair) const override {
    return {repair ? "-a" : "-n", path};
  }

 private:
  bool fat32_;
};

class NtfsTool final : public FileSystemTool {
 public:
  std::string_view name() const override { return "NTFS"; }
  std::string_view mkfsProgram() const override { return "mkntfs"; }
  std::string_view checkProgram() const override { return "ntfsfix"; }
  std::string_view package() const override { return "ntfs-3g"; }
  std::string_view probeType() const override { return "ntfs"; }

  std::optional<std::string> toolLabel(const std::string& label, std::string* why) const override {
    if (!checkCommon(label, name(), 32, why)) return std::nullopt;
    return label;
  }

  // -Q: the library zeroes the volume itself when a full format is asked for.
  // -F: mkntfs asks for it on image files and on whole-disk devices.
  // An image file has no geometry to find; giving mkntfs the values it
  // would fall back to spares the task log six lines of warnings about it.
  std::optional<std::vector<std::string>> mkfsArgs(const MkfsTarget& target, const std::string& label,
                                                   uint32_t clusterSize, std::string* why) const override {
    std::vector<std::string> args = {"-Q", "-F"};
    if (target.imageFile) args.insert(args.end(), {"-s", std::to_string(target.sectorSize), "-p", "0", "-H", "0", "-S", "0"});
    if (!label.empty()) {
      args.push_back("-L");
      args.push_back(label);
    }
    if (clusterSize != 0) {
      if (!isPowerOfTwo(clusterSize) || clusterSize < target.sectorSize || clusterSize > 65536) {
        if (why) {
          *why = "A cluster size of " + std::to_string(clusterSize) + " bytes is not possible on a volume with " +
                 std::to_string(target.sectorSize) + "-byte sectors";
        }
        return std::nullopt;
      }
      args.push_back("-c");
      args.push_back(std::to_string(clusterSize));
    }
    args.push_back(target.path);
    return args;
  }

  std::string expectedVersion(const MkfsTarget&, uint32_t) const override { return {}; }
  std::string probedLabel(const std::string& label) const override { return label; }

  std::vector<std::string> checkArgs(const std::string& path, bool repair) const override {
    if (repair) return {path};
    return {"-n", path};
  }
};

}  // namespace

int fatBitsFor(const MkfsTarget& target, uint32_t clusterSize) {
  if (target.floppyMedia) return 12;
  const uint64_t cluster = clusterSize != 0 ? clusterSize : 2048;
  // The clusters plus room for the boot sector, two FATs and the root directory.
  const uint64_t fat16Minimum = 4085 * cluster + 128 * 1024;
  return target.sizeBytes < fat16Minimum ? 12 : 16;
}

std::string printableLabel(const std::string& label) {
  std::string out;
  for (char ch : label) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(isControl(c) || c >= 0x80 ? '?' : ch);
  }
  return out;
}

const FileSystemTool* fileSystemTool(std::string_view name) {
  static const FatTool fat(false);
  static const FatTool fat32(true);
  static const NtfsTool ntfs;
  static const std::array<const FileSystemTool*, 3> table = {&ntfs, &fat, &fat32};
  for (const auto* tool : table) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

}  // namespace nullvane::fmifs
