#pragma once
// How the file systems libblkid recognises are named and numbered the way
// Windows reports them, since every layer above speaks in those terms.

#include <cstdint>
#include <string>
#include <string_view>

namespace nullvane {

// "FAT" for FAT12/16, "FAT32", "NTFS", "exFAT", "UDF", "CDFS"; any other
// type keeps its Linux name ("ext4"). `version` is libblkid's VERSION
// ("FAT12", "FAT16", "FAT32" for vfat); an empty type gives an empty name.
std::string windowsFileSystemName(std::string_view type, std::string_view version);

// The 32-bit serial Windows shows for a volume, from libblkid's UUID text:
// FAT and exFAT keep their volume ID ("C6CA-8A8F" -> 0xC6CA8A8F), NTFS the
// low half of its 64-bit serial ("496F0C5E0F59C777" -> 0x0F59C777). Other
// file systems have no such number; they get the first eight hex digits of
// their UUID, so the figure is at least stable. 0 when there is none.
uint32_t volumeSerialFromUuid(std::string_view type, std::string_view uuid);

// True for the FAT family as libblkid names it ("vfat", "msdos").
bool isFatType(std::string_view type);
bool isNtfsType(std::string_view type);

}  // namespace nullvane
