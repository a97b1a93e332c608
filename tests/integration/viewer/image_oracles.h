#pragma once
// Real FAT and NTFS images made by the tools, and what independent tools
// say about them: minfo (mtools), ntfsinfo, fsck.fat and dd | xxd.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nullvane::test {

struct ImageRecipe {
  std::string name;
  uint64_t size;
  std::vector<std::string> mkfs;  // the image path is appended
  std::string tool;
  std::string fileSystem;  // as the system names it
  std::string label;
  uint32_t serial;         // 0: chosen by the tool
};

inline std::vector<ImageRecipe> imageKinds() {
  return {
      {"FAT12", 1440 * 1024, {"mkfs.fat", "-F", "12", "-n", "FLOPPY", "-i", "00C0FFEE"}, "mkfs.fat", "FAT", "FLOPPY",
       0x00C0FFEE},
      {"FAT16", 64ull << 20, {"mkfs.fat", "-F", "16", "-n", "LBL16", "-i", "1234ABCD"}, "mkfs.fat", "FAT", "LBL16",
       0x1234ABCD},
      {"FAT32", 256ull << 20, {"mkfs.fat", "-F", "32", "-i", "DEADBEEF"}, "mkfs.fat", "FAT32", "", 0xDEADBEEF},
      {"NTFS", 256ull << 20, {"mkntfs", "-Q", "-F", "-L", "NTLBL"}, "mkntfs", "NTFS", "NTLBL", 0},
  };
}

inline bool makeImage(const ImageRecipe& kind, const std::filesystem::path& path, std::string* output) {
  makeSparseFile(path, kind.size);
  std::vector<std::string> argv = kind.mkfs;
  argv.push_back(path.string());
  CommandResult r = runCommand(argv);
  *output = r.output;
  return r.exitCode == 0;
}

// "key: value" and "key=value" lines of a tool's report; `from` starts the part read.
inline std::map<std::string, std::string> keyValues(const std::string& text, const std::string& from = {}) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  bool reading = from.empty();
  while (std::getline(in, line)) {
    if (!reading) {
      reading = line.find(from) != std::string::npos;
      continue;
    }
    size_t cut = line.find_first_of(":=");
    if (cut == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t");
    std::string key = line.substr(start, cut - start);
    std::string value = line.substr(cut + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (!out.count(key)) out[key] = value;
  }
  return out;
}

// The leading number of a value ("512 bytes", "0xf8", "0x80").
inline uint64_t number(const std::string& value) {
  return std::stoull(value, nullptr, value.rfind("0x", 0) == 0 ? 16 : 10);
}

// `length` bytes at `offset` of the image, through dd and xxd.
inline std::vector<uint8_t> ddBytes(const std::filesystem::path& image, uint64_t blockSize, uint64_t skip,
                                    uint64_t count = 1) {
  CommandResult dd = runCommand({"dd", "if=" + image.string(), "bs=" + std::to_string(blockSize),
                                 "skip=" + std::to_string(skip), "count=" + std::to_string(count), "status=none"});
  EXPECT_EQ(dd.exitCode, 0) << dd.output;
  CommandResult hex = runCommand({"xxd", "-p"}, dd.output);
  EXPECT_EQ(hex.exitCode, 0) << hex.output;
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex.output) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline uint64_t littleEndian(const std::vector<uint8_t>& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
  return v;
}

}  // namespace nullvane::test
