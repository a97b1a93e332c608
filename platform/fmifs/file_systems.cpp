#include "platform/fmifs/file_systems.h"

#include "platform/core/device_broker.h"
#include "platform/core/ascii_case.h"
#include "platform/core/errno_text.h"
#include "platform/core/le_fields.h"
#include "platform/core/positioned_io.h"
#include "platform/core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace nullvane::fmifs {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The cluster counts that decide the FAT type (Microsoft's fatgen103 document).
constexpr uint64_t kFat16MinClusters = 4085;
constexpr uint64_t kFat32MinClusters = 65525;

// FAT labels: no control characters (a newline in a label would split every
// log line that shows it) and ASCII only (labels are upper-cased byte by byte
// and mkfs.fat must be given plain ASCII, its code page being unknown to the reader).
bool checkCommon(const std::string& label, std::string_view fsName, size_t maxLength,
                 std::string* why) {
  for (char ch : label) {
    auto c = static_cast<unsigned char>(ch);
    if (isControl(c)) {
      if (why) *why = "The volume label \"" + printableLabel(label) + "\" contains control characters, which a volume label cannot hold";
      return false;
    }
    if (c >= 0x80) {
      if (why) {
        *why = "The volume label \"" + printableLabel(label) + "\" contains characters other than ASCII letters, digits and symbols, which " +
               std::string(fsName) + " labels cannot hold";
      }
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

// The code points of well-formed UTF-8 (no overlong forms, no surrogates),
// or nullopt.
std::optional<std::vector<char32_t>> decodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + extra >= text.size() && extra != 0) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string kibText(uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

// Refuses a volume smaller than `minimum` before anything is written, in
// words that say what would fit: the tools only find out after a full format
// has already zeroed it.
bool checkMinimumSize(const MkfsTarget& target, std::string_view fsName, uint32_t clusterSize, uint64_t minimum,
                      std::string* why) {
  if (target.sizeBytes >= minimum) return true;
  if (why) {
    *why = "The volume is too small for " + std::string(fsName) +
           (clusterSize ? " with " + std::to_string(clusterSize) + "-byte clusters" : std::string()) + ": it holds " +
           kibText(target.sizeBytes) + " and needs at least " + kibText(minimum);
  }
  return false;
}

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
      upper.push_back(asciiUpper(c));
    }
    return upper;
  }

  std::optional<std::vector<std::string>> mkfsArgs(const MkfsTarget& target, const std::string& label,
                                                   uint32_t clusterSize, std::string* why) const override {
    // mkfs.fat only warns when a FAT32 layout gets fewer clusters than FAT32
    // needs; every other system then reads the volume as FAT16 and fails.
    if (fat32_) {
      const uint64_t clusters = fat32ClusterEstimate(target, clusterSize);
      if (clusters < kFat32MinClusters) {
        if (why) {
          *why = "The volume is too small for FAT32" +
                 (clusterSize ? " with " + std::to_string(clusterSize) + "-byte clusters" : std::string()) +
                 ": it would hold " + std::to_string(clusters) + " clusters and FAT32 needs at least " +
                 std::to_string(kFat32MinClusters) + "; choose FAT" +
                 (clusterSize ? " or a smaller cluster size" : std::string());
        }
        return std::nullopt;
      }
    }
    // The boot sector, two tables and the root directory, then one cluster
    // (mkfs.fat's smallest FAT12 volume at its own cluster choice is 56 KiB).
    if (!fat32_ && !checkMinimumSize(target, name(), clusterSize, std::max<uint64_t>(64 * 1024, 24 * 1024 + clusterSize), why)) {
      return std::nullopt;
    }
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
    } else if (target.imageFile && target.sectorSize != 512) {
      args.push_back("-S");
      args.push_back(std::to_string(target.sectorSize));
    }
    if (target.imageFile && target.hiddenSectors != 0) {
      args.push_back("-h");
      args.push_back(std::to_string(target.hiddenSectors));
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

  // NTFS keeps the label in UTF-16 ($Volume's name): any Unicode text of up
  // to 32 UTF-16 units, which mkntfs takes as UTF-8.
  std::optional<std::string> toolLabel(const std::string& label, std::string* why) const override {
    const auto points = decodeUtf8(label);
    if (!points) {
      if (why) *why = "The volume label \"" + printableLabel(label) + "\" is not valid UTF-8 text";
      return std::nullopt;
    }
    size_t units = 0;
    for (char32_t cp : *points) {
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        if (why) *why = "The volume label \"" + printableLabel(label) + "\" contains control characters, which a volume label cannot hold";
        return std::nullopt;
      }
      units += cp >= 0x10000 ? 2 : 1;
    }
    if (units > 32) {
      if (why) {
        *why = "The volume label \"" + printableLabel(label) + "\" is too long for NTFS: at most 32 UTF-16 units, and it needs " +
               std::to_string(units);
      }
      return std::nullopt;
    }
    return label;
  }

  // -Q: the library zeroes the volume itself when a full format is asked for.
  // -F: mkntfs asks for it on image files and on whole-disk devices.
  // An image file has no geometry to find; giving mkntfs the values it
  // would fall back to spares the task log six lines of warnings about it.
  std::optional<std::vector<std::string>> mkfsArgs(const MkfsTarget& target, const std::string& label,
                                                   uint32_t clusterSize, std::string* why) const override {
    // mkntfs wants more than 1 MiB, and room for its metafiles in 64 KiB clusters.
    const uint64_t sector = target.sectorSize ? target.sectorSize : 512;
    if (!checkMinimumSize(target, name(), clusterSize, std::max<uint64_t>((1u << 20) + sector, 20ull * clusterSize), why)) {
      return std::nullopt;
    }
    std::vector<std::string> args = {"-Q", "-F"};
    if (target.imageFile) {
      args.insert(args.end(), {"-s", std::to_string(target.sectorSize), "-p", std::to_string(target.hiddenSectors),
                               "-H", "0", "-S", "0"});
    }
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

uint64_t fat32ClusterEstimate(const MkfsTarget& target, uint32_t clusterSize) {
  const uint64_t sector = target.sectorSize ? target.sectorSize : 512;
  const uint64_t perCluster = clusterSize >= sector ? clusterSize / sector : 1;  // mkfs.fat's choice for small volumes
  const uint64_t sectors = target.sizeBytes / sector;
  const uint64_t reserved = 32;
  uint64_t fatSectors = 0;
  uint64_t clusters = 0;
  // The FATs' size depends on the cluster count and the other way round; a
  // few rounds settle it.
  for (int i = 0; i < 4; ++i) {
    if (sectors <= reserved + 2 * fatSectors) return 0;
    clusters = (sectors - reserved - 2 * fatSectors) / perCluster;
    fatSectors = ((clusters + 2) * 4 + sector - 1) / sector;
  }
  return clusters;
}

std::string FatGeometry::version() const {
  if (clusters < kFat16MinClusters) return "FAT12";
  if (clusters < kFat32MinClusters) return "FAT16";
  return "FAT32";
}

//  offset  size  field
//  11      2     bytes per sector (512..4096)
//  13      1     sectors per cluster (power of two)
//  14      2     reserved sectors
//  16      1     number of FATs
//  17      2     root directory entries (0 on FAT32)
//  19      2     total sectors, 16-bit (0: see offset 32)
//  22      2     sectors per FAT, 16-bit (0 on FAT32: see offset 36)
//  32      4     total sectors, 32-bit
//  36      4     sectors per FAT, 32-bit (FAT32 only)
//  510     2     0x55 0xAA
std::optional<FatGeometry> fatGeometry(const uint8_t (&sector)[512]) {
  const LeFields b(sector, sizeof sector);
  if (b.u8(510) != 0x55 || b.u8(511) != 0xAA) return std::nullopt;
  const uint32_t bytesPerSector = b.u16(11);
  const uint32_t perCluster = b.u8(13);
  const uint32_t reserved = b.u16(14);
  const uint32_t fats = b.u8(16);
  const uint32_t rootEntries = b.u16(17);
  const uint32_t total = b.u16(19) ? b.u16(19) : b.u32(32);
  const uint32_t fat16Size = b.u16(22);
  const uint32_t fatSize = fat16Size ? fat16Size : b.u32(36);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !isPowerOfTwo(bytesPerSector) || !isPowerOfTwo(perCluster) ||
      reserved == 0 || fats == 0 || fatSize == 0) {
    return std::nullopt;
  }
  const uint64_t rootSectors = (static_cast<uint64_t>(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t meta = reserved + static_cast<uint64_t>(fats) * fatSize + rootSectors;
  if (total <= meta) return std::nullopt;
  FatGeometry g;
  g.clusters = (total - meta) / perCluster;
  g.fat32Layout = fat16Size == 0;
  return g;
}

std::optional<FatGeometry> readFatGeometry(const std::string& path, std::string* error) {
  const UniqueFd file(openVolumeDevice(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    const auto refused = lastBrokerFailure();
    if (error) *error = refused ? refused->message : errnoText(errno);
    return std::nullopt;
  }
  uint8_t sector[512];
  size_t got = 0;
  if (preadAll(file.get(), 0, sector, sizeof sector, &got) != 0 || got != sizeof sector) {
    if (error) *error = "its boot sector cannot be read";
    return std::nullopt;
  }
  auto g = fatGeometry(sector);
  if (!g && error) *error = "it has no FAT boot sector";
  return g;
}

std::string printableLabel(const std::string& label) {
  // Text as typed, Unicode included; only what would break the line it is
  // shown in (control characters, bytes that are no UTF-8) becomes '?'.
  if (decodeUtf8(label)) {
    std::string out;
    for (char ch : label) out.push_back(isControl(static_cast<unsigned char>(ch)) ? '?' : ch);
    return out;
  }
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
