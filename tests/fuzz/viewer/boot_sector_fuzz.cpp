// libFuzzer target: boot sectors and volumes of any content through the
// information rows, the geometry, the volume refresh and the navigation.
// Built with clang (-fsanitize=fuzzer,address,undefined) apart from the main build.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/viewer/viewer_fakes.h"
#include "viewer/core/boot_sector.h"
#include "viewer/core/cluster_navigation.h"
#include "viewer/core/hex_text.h"
#include "viewer/core/plain_viewer.h"

namespace {

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) extra = 1;
      else if ((c & 0xF0) == 0xE0) extra = 2;
      else if ((c & 0xF8) == 0xF0) extra = 3;
      else return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

const char* const kNames[] = {"FAT", "FAT32", "NTFS", "exFAT", "UDF", "", "ext4", "FAT+NTFS"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const std::string fileSystem = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  const uint32_t serial = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8) |
                          (static_cast<uint32_t>(data[3]) << 16) | (static_cast<uint32_t>(data[4]) << 24);
  std::vector<uint8_t> volume(data + 5, data + size);

  // The pure rows, for a read that worked and one that failed.
  for (bool readable : {true, false}) {
    std::optional<std::vector<uint8_t>> sector;
    if (readable) sector = std::vector<uint8_t>(volume.begin(), volume.begin() + std::min<size_t>(volume.size(), 512));
    auto r = nullvane::viewer::volumeInformationRows("", serial, fileSystem, sector);
    // 23 at most for a real name; a made-up one meeting every test gets 3 + 2 + 20 + 16.
    check(r.rows.size() >= 3 && r.rows.size() <= (fileSystem == "FAT+NTFS" ? 41u : 23u));
    for (const auto& row : r.rows) check(validUtf8(row.caption) && validUtf8(row.value));
    check(!r.bound || *r.bound >= 0);
  }
  if (auto g = nullvane::viewer::detectBootGeometry(volume)) {
    check(g->clusterSize >= 512 && g->totalClusters > 0);
  }

  // The whole viewer over the bytes as a volume.
  nullvane::test::FakeVolumeSource source;
  source.add('D', nullvane::test::FakeVolume(volume, "", nullvane::VolumeInformation{"", serial, fileSystem}));
  nullvane::test::RecordingRows rows;
  nullvane::viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive('D');
  check(rows.rows.size() <= 41);
  const std::string text(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 24));
  viewer.goTo(text);
  viewer.previous();
  viewer.next();
  viewer.scrollBy(1024);
  check(viewer.contents().empty() || viewer.contents().size() == viewer.disk().ClusterSize());
  check(viewer.lastReadFailed() == viewer.contents().empty());
  const std::string dump = nullvane::viewer::hexDumpText(viewer.contents());
  check(validUtf8(dump));
  return 0;
}
