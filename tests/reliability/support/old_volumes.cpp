// Old volumes for the wipe to clean: images full of stale filler, formatted
// by the system's own tools, and the marker files and hostile trees whose
// bytes must be gone afterwards, with the search that says where any is left.

#include "tests/reliability/support/reliability_support.h"

#include "platform/fat/fat_volume.h"
#include "platform/ntfs/ntfs_volume.h"

#include <cstring>
#include <fstream>
#include <random>

namespace nullvane::test {

namespace fs = std::filesystem;

// ------------------------------------------------------------ volumes

const char* volumeKindName(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Fat12: return "FAT12";
    case VolumeKind::Fat16: return "FAT16";
    case VolumeKind::Fat32: return "FAT32";
    case VolumeKind::Ntfs: return "NTFS";
  }
  return "?";
}

const std::vector<uint8_t>& staleFiller() {
  // Built on first use and kept until the program ends, so the returned reference stays valid. Its
  // 16 bytes divide both a sector and a 1 MiB chunk evenly, which keeps the pattern unbroken
  // across writes.
  static const std::vector<uint8_t> filler = [] {
    const std::string text = "STALE-OLD-BYTES.";
    return std::vector<uint8_t>(text.begin(), text.end());
  }();
  return filler;
}

// Six fixed letters and ten random capitals make 16 bytes. writeHostileFiles relies on bytes 6 to
// 13 being capitals, since it builds file names from them.
std::vector<uint8_t> randomMarker() {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::string tag = "NVMARK";
  std::vector<uint8_t> marker(tag.begin(), tag.end());
  while (marker.size() < 16) marker.push_back(static_cast<uint8_t>('A' + random() % 26));
  return marker;
}

bool makeVolume(const fs::path& image, VolumeKind kind, int mib, std::string* error) {
  // A cluster size of 0 leaves the choice to the formatting tool.
  return makeVolume(image, kind, mib, 0, error);
}

bool makeVolume(const fs::path& image, VolumeKind kind, int mib, uint32_t clusterBytes, std::string* error,
                uint32_t extraSectors) {
  {
    // The stream lives in its own block so that it is closed, and its buffer written out, before
    // the formatting tool opens the image.
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    const auto& filler = staleFiller();
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(filler[i % filler.size()]);
    for (int i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Extra sectors give the image a size that is not a whole number of MiB.
    for (uint32_t i = 0; i < extraSectors; ++i) out.write(chunk.data(), 512);
    if (!out) {
      *error = "cannot write " + image.string();
      return false;
    }
  }
  std::vector<std::string> argv;
  if (kind == VolumeKind::Ntfs) {
    // The quick format leaves unused clusters unwritten, so the filler survives there as old data;
    // -F is needed because the target is a regular file.
    argv = {"mkntfs", "-Q", "-F", "-L", "OLDLABEL"};
    if (clusterBytes != 0) argv.insert(argv.end(), {"-c", std::to_string(clusterBytes)});
  } else {
    const char* bits = kind == VolumeKind::Fat12 ? "12" : kind == VolumeKind::Fat16 ? "16" : "32";
    argv = {"mkfs.fat", "-F", bits, "-n", "OLDLABEL"};
    // mkfs.fat takes the cluster size in sectors, so 4096 bytes become 8. Fixing the sector size
    // at 512 keeps that division right.
    if (clusterBytes != 0) argv.insert(argv.end(), {"-S", "512", "-s", std::to_string(clusterBytes / 512)});
  }
  argv.push_back(image.string());
  const CommandResult made = runCommand(argv);
  if (made.exitCode != 0) {
    *error = made.output;
    return false;
  }
  return true;
}

bool writeMarkerFiles(const fs::path& image, VolumeKind kind, const std::vector<uint8_t>& marker,
                      const fs::path& scratch, std::string* error) {
  const bool ntfs = kind == VolumeKind::Ntfs;
  // Only the FAT image gets a subdirectory, and it must exist before DEEP1500.BIN is copied into
  // it below.
  if (!ntfs) {
    CommandResult made = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", image.string(), "::OLDDIR"});
    if (made.exitCode != 0) {
      *error = made.output;
      return false;
    }
  }
  struct Placed {
    size_t size;
    const char* name;
  };
  // The sizes run from a file small enough to sit inside an NTFS file record to one that spans
  // many clusters, so the marker ends up in different kinds of places.
  std::vector<Placed> files = {{40, "TINY40.BIN"}, {700, "SMALL700.BIN"}, {5000, "MID5000.BIN"},
                               {70001, "BIG70001.BIN"}};
  if (!ntfs) files.push_back({1500, "OLDDIR/DEEP1500.BIN"});
  for (const Placed& file : files) {
    const fs::path source = scratch / ("marker-" + std::to_string(file.size));
    {
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      for (size_t written = 0; written < file.size; written += marker.size()) {
        // The last piece is cut to fit: 700 bytes are 43 whole markers and the first 12 bytes of
        // another.
        out.write(reinterpret_cast<const char*>(marker.data()),
                  static_cast<std::streamsize>(std::min(marker.size(), file.size - written)));
      }
    }
    CommandResult copied =
        ntfs ? runCommand({"ntfscp", "-f", image.string(), source.string(), file.name})
             : runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image.string(), source.string(),
                           std::string("::") + file.name});
    if (copied.exitCode != 0) {
      *error = copied.output;
      return false;
    }
  }
  // Proves that the marker can be found before the wipe; without this, not finding it afterwards
  // would show nothing.
  if (!findInFile(image, marker)) {
    *error = "the marker is not on the image after copying it there";
    return false;
  }
  return true;
}

std::string probedType(const fs::path& image) {
  CommandResult type = runCommand({"blkid", "-p", "-o", "value", "-s", "TYPE", image.string()});
  // A failed probe becomes an empty type, which checkCleanVolume reports as no file system.
  std::string text = type.exitCode == 0 ? type.output : std::string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Returns an empty string when no problem was found, otherwise a text saying what is wrong. The
// checkers run with -n, so they report without repairing and the image stays as the wipe left it.
std::string checkCleanVolume(const fs::path& image) {
  const std::string type = probedType(image);
  if (type == "ntfs") {
    CommandResult check = runCommand({"ntfsfix", "-n", image.string()});
    if (check.exitCode != 0) return "ntfsfix -n reports a damaged volume:\n" + check.output;
    CommandResult listing = runCommand({"ntfsls", "-a", "-f", image.string()});
    if (listing.exitCode != 0) return "ntfsls cannot list the root:\n" + listing.output;
    if (listing.output.find("$nullvane") != std::string::npos) return "the scratch directory is left:\n" + listing.output;
    return {};
  }
  if (type == "vfat") {
    CommandResult check = runCommand({"fsck.fat", "-n", image.string()});
    if (check.exitCode != 0) return "fsck.fat -n reports a damaged volume:\n" + check.output;
    CommandResult listing = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-a", "-i", image.string(), "::"});
    // The directory may be listed by its long name or by a short one in capitals, such as
    // NULLVA~1, so both spellings are searched for.
    if (listing.output.find("nullvane") != std::string::npos || listing.output.find("NULLVA") != std::string::npos)
      return "the scratch directory is left:\n" + listing.output;
    return {};
  }
  return "no FAT or NTFS file system on the image (blkid says \"" + type + "\")";
}

// ------------------------------------------------------------ hostile old data

namespace {

// Puts the low byte first, as both file systems store names on disk: U+014A becomes 4A 01.
std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Fills one new file with the marker repeated to `size` bytes. On failure `error` names the path
// and the step, and the file may be left partly written.
bool writeWhole(VolumeFiles& files, const std::string& path, const std::vector<uint8_t>& marker, size_t size,
                std::string* error) {
  auto file = files.createFile(path);
  if (!file) {
    *error = "cannot create " + path + " on the old volume: " + files.lastFailure().message;
    return false;
  }
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = marker[i % marker.size()];
  // writeAt may take fewer bytes than offered, so the loop goes on from where it stopped; zero
  // counts as failure, or it could loop forever.
  for (size_t done = 0; done < size;) {
    const int64_t n = file->writeAt(done, data.data() + done, size - done);
    if (n <= 0) {
      *error = "cannot write " + path + " on the old volume: " + files.lastFailure().message;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Closed explicitly so that a failure at this point reaches the caller.
  if (!file->close()) {
    *error = "cannot close " + path + " on the old volume: " + files.lastFailure().message;
    return false;
  }
  return true;
}

}  // namespace

// Fills `old` with the byte patterns to look for, then uses the drivers to build a tree that
// scatters them over the volume. The needles are set before the volume is opened, so they are
// filled in even when a later step fails.
bool writeHostileFiles(const fs::path& image, OldData* old, std::string* error) {
  const auto marker = randomMarker();
  // Eight of the marker's random capitals name everything, so a piece of a
  // name found later can only come from this volume.
  std::string tag(marker.begin() + 6, marker.begin() + 14);
  std::string lower = tag;
  // Correct only for A to Z, which randomMarker guarantees for these bytes.
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  const std::u16string lower16(lower.begin(), lower.end());
  const std::u16string tag16(tag.begin(), tag.end());

  old->needles.clear();
  old->needles.push_back({"the stale filler", staleFiller()});
  old->needles.push_back({"the old files' content", marker});
  // FAT keeps long names in pieces of five characters: the first piece.
  old->needles.push_back({"an ASCII name in UTF-16", utf16le(u"nv" + lower16.substr(0, 3))});
  // Two non-ASCII letters and three of the tag make the five characters of a first piece.
  old->needles.push_back({"a non-ASCII name in UTF-16", utf16le(u"\u014A\u00D8" + tag16.substr(0, 3))});
  // Six characters, the part a generated short name keeps ahead of a tail such as ~1.
  old->needles.push_back({"a short name", bytesOf("NV" + tag.substr(0, 4))});

  std::string why;
  const bool ntfs = probedType(image) == "ntfs";
  auto files = ntfs ? openNtfsVolume(image.string(), &why) : openFatVolume(image.string(), &why);
  if (!files) {
    *error = "cannot open the old volume: " + why;
    return false;
  }
  const std::string asciiDir = "nv" + lower + "dir";
  const std::string otherDir = "\u014A\u00D8" + tag + "-d\u00EDr";
  // Each directory comes after its parent, because the loop below creates them in this order.
  const std::vector<std::string> dirs = {asciiDir, asciiDir + "/" + otherDir, asciiDir + "/" + otherDir + "/nv" + lower + "deep"};
  for (const std::string& dir : dirs) {
    if (!files->createDirectory(dir)) {
      *error = "cannot create " + dir + " on the old volume: " + files->lastFailure().message;
      return false;
    }
  }
  for (int i = 0; i < 240; ++i) {
    // Directories rotate by three and name styles by two, so each directory gets 80 files, half of
    // them with non-ASCII names.
    const std::string& dir = dirs[static_cast<size_t>(i) % dirs.size()];
    const std::string name = i % 2 == 0 ? "nv" + lower + "-" + std::to_string(i) + ".txt"
                                        : "\u014A\u00D8" + tag + "-\u00F1-" + std::to_string(i);
    // Sizes run from 40 to 695 bytes in steps of 5 and then start over: file 131 has 695 bytes,
    // file 132 has 40 again.
    if (!writeWhole(*files, dir + "/" + name, marker, 40 + static_cast<size_t>(i) * 5 % 660, error)) return false;
  }
  for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{{"nv" + lower + "-big.bin", 1 << 20},
                                                                             {"\u014A\u00D8" + tag + "-big", 300001}}) {
    if (!writeWhole(*files, dirs[1] + "/" + name, marker, size, error)) return false;
  }
  // All 24 files are written before the first is deleted. Deleting each one at once would let the
  // next reuse its space and leave fewer remains of deleted names and content.
  for (int i = 0; i < 24; ++i) {
    const std::string path = dirs[2] + "/nv" + lower + "-gone-" + std::to_string(i);
    if (!writeWhole(*files, path, marker, i % 2 == 0 ? 300 : 20000, error)) return false;
  }
  for (int i = 0; i < 24; ++i) {
    const std::string path = dirs[2] + "/nv" + lower + "-gone-" + std::to_string(i);
    if (!files->deleteFile(path)) {
      *error = "cannot delete " + path + " on the old volume: " + files->lastFailure().message;
      return false;
    }
  }
  // The image is later read directly, by the search and by outside tools, so what the driver still
  // holds must be written out first.
  if (!files->flush()) {
    *error = "cannot flush the old volume: " + files->lastFailure().message;
    return false;
  }
  return true;
}

// Reports each needle at most once, with the offset of the first place it was found, reading the
// image in chunks of about 4 MiB.
std::vector<std::string> findOldData(const fs::path& image, const OldData& old) {
  std::vector<std::string> found;
  std::ifstream in(image, std::ios::binary);
  size_t longest = 0;
  for (const auto& needle : old.needles) longest = std::max(longest, needle.second.size());
  std::vector<bool> seen(old.needles.size(), false);
  std::vector<char> chunk((size_t{4} << 20) + longest);
  uint64_t base = 0;
  size_t carried = 0;
  for (;;) {
    in.read(chunk.data() + carried, static_cast<std::streamsize>(chunk.size() - carried));
    const size_t have = carried + static_cast<size_t>(in.gcount());
    // A read that adds nothing marks the end; the carried bytes were already searched in the
    // previous round.
    if (have == carried) break;
    for (size_t k = 0; k < old.needles.size(); ++k) {
      if (seen[k]) continue;
      const auto& bytes = old.needles[k].second;
      const void* hit = memmem(chunk.data(), have, bytes.data(), bytes.size());
      if (hit != nullptr) {
        seen[k] = true;
        found.push_back(old.needles[k].first + " at byte " +
                        std::to_string(base + static_cast<uint64_t>(static_cast<const char*>(hit) - chunk.data())));
      }
    }
    // Keeps the last longest - 1 bytes, so a needle split between two chunks is whole in the next
    // round. With a longest needle of 16 bytes, 15 are carried.
    carried = std::min(have, longest - 1);
    // The two ranges can overlap when the last read is short, which memmove allows.
    std::memmove(chunk.data(), chunk.data() + have - carried, carried);
    // `base` stays the image offset of chunk[0], so a hit's position in the buffer plus `base` is
    // its byte in the image.
    base += have - carried;
  }
  return found;
}

}  // namespace nullvane::test
