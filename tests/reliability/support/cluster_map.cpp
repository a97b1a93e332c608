// Which clusters of a FAT or NTFS image are free, read from the image by
// this code alone (the FAT, or $Bitmap through ntfscat), so a test checks
// the program's drivers against something they do not share.

#include "tests/reliability/support/reliability_support.h"

#include <cstring>
#include <fstream>

namespace nullvane::test {

namespace fs = std::filesystem;

namespace {

// None of these readers checks bounds, so the caller must know that every byte from `at` on lies
// inside the vector.
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // Each byte is widened before its shift, because a byte of 0x80 or more moved up 24 places would
  // overflow a signed int.
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

std::vector<uint8_t> readRange(const fs::path& image, uint64_t offset, size_t length) {
  std::vector<uint8_t> data(length);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
  // A read past the end of the image returns fewer bytes, or none, so callers judge a short read
  // by the vector's size.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

ClusterMap fatFreeClusters(const fs::path& image, const std::vector<uint8_t>& boot) {
  ClusterMap map;
  // BPB fields (offsets of the FAT boot sector).
  const uint32_t bytesPerSector = le16(boot, 11);
  const uint32_t sectorsPerCluster = boot[13];
  const uint32_t reserved = le16(boot, 14);
  const uint32_t fatCount = boot[16];
  const uint32_t rootEntries = le16(boot, 17);
  // A zero 16-bit count means the value is in the 32-bit field; the FAT size on the next line
  // follows the same rule.
  const uint32_t totalSectors = le16(boot, 19) != 0 ? le16(boot, 19) : le32(boot, 32);
  const uint32_t fatSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
  if (bytesPerSector == 0 || sectorsPerCluster == 0 || fatSectors == 0) {
    map.error = "not a FAT boot sector";
    return map;
  }
  // Rounds the root directory up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512
  // bytes. With zero entries, as on FAT32, it gives 0.
  const uint32_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t firstData = reserved + uint64_t{fatCount} * fatSectors + rootSectors;
  const uint64_t clusters = (totalSectors - firstData) / sectorsPerCluster;
  // The cluster count alone decides the entry width: 4084 clusters mean 12 bits, 4085 mean 16.
  const int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  const auto fat = readRange(image, uint64_t{reserved} * bytesPerSector, size_t{fatSectors} * bytesPerSector);
  map.clusterSize = uint64_t{bytesPerSector} * sectorsPerCluster;
  for (uint64_t n = 2; n < clusters + 2; ++n) {
    uint32_t entry = 0;
    if (bits == 12) {
      // FAT12 entries take one and a half bytes. Cluster 2 starts at byte 3 and uses the low 12
      // bits of the pair, cluster 3 starts at byte 4 and uses the high 12.
      const size_t at = static_cast<size_t>(n + n / 2);
      if (at + 1 >= fat.size()) break;
      const uint32_t pair = le16(fat, at);
      entry = (n & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    } else if (bits == 16) {
      if (n * 2 + 1 >= fat.size()) break;
      entry = le16(fat, static_cast<size_t>(n * 2));
    } else {
      if (n * 4 + 3 >= fat.size()) break;
      // The top four bits of a FAT32 entry are reserved and don't count towards whether it is
      // free.
      entry = le32(fat, static_cast<size_t>(n * 4)) & 0x0FFFFFFF;
    }
    // Data clusters are numbered from 2. With the data at sector 100 and 4 sectors per cluster,
    // cluster 5 begins at sector 112.
    if (entry == 0) map.freeOffsets.push_back((firstData + (n - 2) * sectorsPerCluster) * bytesPerSector);
  }
  return map;
}

ClusterMap ntfsFreeClusters(const fs::path& image, const std::vector<uint8_t>& boot) {
  ClusterMap map;
  const uint32_t bytesPerSector = le16(boot, 0x0B);
  // Values above 0x80 hold a negative power of two: 0xF4 is 244, so 1 << 12 gives 4096 sectors.
  const uint32_t sectorsPerCluster = boot[0x0D] <= 0x80 ? boot[0x0D] : 1u << (256 - boot[0x0D]);
  const uint64_t totalSectors = le64(boot, 0x28);
  if (bytesPerSector == 0 || sectorsPerCluster == 0) {
    map.error = "not an NTFS boot sector";
    return map;
  }
  const BoundedRun bitmap = runBounded({"ntfscat", "-f", image.string(), "$Bitmap"}, 60s);
  if (bitmap.exitCode != 0) {
    map.error = "ntfscat cannot read $Bitmap: " + bitmap.err;
    return map;
  }
  map.clusterSize = uint64_t{bytesPerSector} * sectorsPerCluster;
  const uint64_t clusters = totalSectors / sectorsPerCluster;
  // The bitmap can be longer than the volume, so the cluster count bounds the loop too. Cluster 10
  // is bit 2 of byte 1, and clusters count from the start of the volume, so no data offset is
  // added.
  for (uint64_t lcn = 0; lcn < clusters && lcn / 8 < bitmap.out.size(); ++lcn) {
    const auto byte = static_cast<uint8_t>(bitmap.out[static_cast<size_t>(lcn / 8)]);
    if ((byte & (1u << (lcn % 8))) == 0) map.freeOffsets.push_back(lcn * map.clusterSize);
  }
  return map;
}

}  // namespace

ClusterMap freeClusters(const fs::path& image) {
  const auto boot = readRange(image, 0, 512);
  if (boot.size() < 512) return ClusterMap{0, {}, "the image is shorter than one sector"};
  // The NTFS signature is eight bytes with its four trailing spaces. Whatever lacks it is parsed
  // as FAT, which rejects only zero sizes.
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) return ntfsFreeClusters(image, boot);
  return fatFreeClusters(image, boot);
}

}  // namespace nullvane::test
