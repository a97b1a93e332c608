#pragma once
// Images made with mkfs.fat, and what fsck.fat and mtools say about them:
// the independent readers every FAT scenario is checked against.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nullvane::test::fat {

struct FatFlavour {
  const char* name;           // "FAT12", "FAT16", "FAT32"
  uint64_t imageBytes;        // size of the sparse image
  std::vector<std::string> mkfsArgs;
};

// gtest prints a flavour by its name.
inline void PrintTo(const FatFlavour& flavour, std::ostream* out) { *out << flavour.name; }

// The three flavours every scenario table runs over: small sparse images,
// cluster counts well inside each type's range.
const std::vector<FatFlavour>& fatFlavours();

// A sparse image of `bytes`, formatted by mkfs.fat with `args` (the image
// path is appended); `blocks` > 0 formats only that many KiB of it.
// Fails the current test on error.
std::filesystem::path makeFatImage(const std::filesystem::path& path, uint64_t bytes,
                                   const std::vector<std::string>& args, uint64_t blocks = 0);

struct FsckReport {
  bool clean = false;
  std::string output;
};
// fsck.fat -n: reads only, reports what it would fix.
FsckReport fsck(const std::filesystem::path& image);

struct MtoolsEntry {
  uint64_t size = 0;
  bool directory = false;
  std::string attributes;  // mattrib letters present, e.g. "AH"
};

// mdir -a of one directory ("" is the root), with mattrib's letters: name
// (the long name when there is one, as mtools shows it) to entry. nullopt
// when mtools cannot list the directory. Names are read in UTF-8.
std::optional<std::map<std::string, MtoolsEntry>> mtoolsList(const std::filesystem::path& image,
                                                             const std::string& directory);
// The "bytes free" figure of mdir.
std::optional<uint64_t> mtoolsFreeBytes(const std::filesystem::path& image);
// minfo's FSInfo free-cluster count (FAT32).
std::optional<uint64_t> mtoolsFsInfoFreeClusters(const std::filesystem::path& image);
// mtype: a file's bytes.
std::optional<std::string> mtoolsRead(const std::filesystem::path& image, const std::string& path);
// mmd / mcopy / mattrib for fixtures built by the other side.
bool mtoolsMakeDirectory(const std::filesystem::path& image, const std::string& path);
bool mtoolsWriteFile(const std::filesystem::path& image, const std::string& path, const std::string& bytes,
                     const std::filesystem::path& scratch);
bool mtoolsSetAttributes(const std::filesystem::path& image, const std::string& path,
                         const std::vector<std::string>& flags);

// Skips the current test unless mkfs.fat, fsck.fat and mtools are there.
#define NULLVANE_REQUIRE_FAT_TOOLS()         \
  do {                                       \
    NULLVANE_REQUIRE_TOOL("mkfs.fat");       \
    NULLVANE_REQUIRE_TOOL("fsck.fat");       \
    NULLVANE_REQUIRE_TOOL("mdir");           \
    NULLVANE_REQUIRE_TOOL("mattrib");        \
    NULLVANE_REQUIRE_TOOL("minfo");          \
    NULLVANE_REQUIRE_TOOL("mtype");          \
  } while (0)

}  // namespace nullvane::test::fat
