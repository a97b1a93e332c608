#pragma once
// The binary interface of the format library: the two entry points the format
// service resolves by name from libnullvane_fmifs.so, the callback they report
// through, and the records behind the callback's data pointer.
//
// Text is UTF-8, as everywhere else in this program. Every
// callback is delivered on the calling thread before the entry point returns.

#include <cstdint>

extern "C" {

// The file name the service loads, found through the executable's run path.
inline constexpr const char kFmifsLibraryName[] = "libnullvane_fmifs.so";
inline constexpr const char kFormatExSymbol[] = "FormatEx";
inline constexpr const char kChkdskSymbol[] = "Chkdsk";
inline constexpr const char kFormatExTargetSymbol[] = "FormatExTarget";

// Command codes of the callback. Only those listed are sent by our library;
// the numbers are the FormatEx-style callback convention, which the service's
// table of codes is written in.
enum FmifsCommand : uint32_t {
  FMIFS_PROGRESS = 0,              // data: uint32_t percentage
  FMIFS_DONE_WITH_STRUCTURE = 1,   // data: none
  FMIFS_INSUFFICIENT_RIGHTS = 6,   // data: none
  FMIFS_DONE = 11,                 // data: uint8_t success flag
  FMIFS_OUTPUT = 14,               // data: FmifsTextOutput
  FMIFS_STRUCTURE_PROGRESS = 15,   // data: none
  FMIFS_STRUCTURE_FAILED = 16,     // data: none
  // Our own addition to the convention, past its codes: what the format
  // does from now on, so a caller tells its steps apart without reading
  // the text lines (which are for people, and may change).
  FMIFS_PHASE = 0x100,             // data: uint32_t FmifsPhase
};

// Behind the data pointer of FMIFS_PHASE.
enum FmifsPhase : uint32_t {
  FMIFS_PHASE_ZEROING = 1,    // writing zeros over the whole volume (a full format)
  FMIFS_PHASE_STRUCTURE = 2,  // making the file system
};

// Behind the data pointer of FMIFS_OUTPUT.
struct FmifsTextOutput {
  uint32_t Lines;
  const char* Output;  // zero-terminated
};

// Answers non-zero to let the library go on, zero to ask it to stop.
typedef uint8_t (*FmifsCallback)(uint32_t Command, uint32_t SubAction, void* ActionInfo);

// Media codes: 12 fixed disk, 8 floppy (removable) media.
inline constexpr uint32_t kFmifsMediaFixed = 12;
inline constexpr uint32_t kFmifsMediaFloppy = 8;

// Root "E:\", media code, file-system name ("NTFS", "FAT", "FAT32"), label,
// quick flag (non-zero: skip the zeroing), cluster size in bytes (0: default).
typedef void (*FormatExProc)(const char* DriveRoot, uint32_t MediaFlag, const char* Format,
                             const char* Label, int32_t QuickFormat, uint32_t ClusterSize,
                             FmifsCallback Callback);

// The drive a caller has confirmed and holds open, for FormatExTarget.
struct FmifsTarget {
  uint32_t StructSize;   // sizeof(FmifsTarget)
  int32_t Descriptor;    // open on the device or image, at least for reading
  uint32_t Kind;         // 'b' block device, 'f' image file
  uint64_t Device;       // st_rdev of the block device, st_dev of the image file
  uint64_t Inode;        // st_ino of the image file; 0 for a block device
  uint64_t SizeBytes;    // as confirmed
};
inline constexpr uint32_t kFmifsTargetBlock = 'b';
inline constexpr uint32_t kFmifsTargetFile = 'f';

// FormatEx on a drive the caller has already resolved: the library looks
// nothing up by the root (it names the volume in messages only) and reaches
// the volume through Target->Descriptor alone; a descriptor that is not
// what Target says, or a size that differs, is refused before anything is
// written. The callbacks are FormatEx's.
typedef void (*FormatExTargetProc)(const char* DriveRoot, const FmifsTarget* Target, uint32_t MediaFlag,
                                   const char* Format, const char* Label, int32_t QuickFormat,
                                   uint32_t ClusterSize, FmifsCallback Callback);

// Checks the file system of an unmounted volume; repairs when CorrectErrors is
// non-zero. Verbose, CheckOnlyIfDirty, ScanDrive and the two reserved pointers
// complete the FormatEx-style calling convention; they are accepted and not used.
typedef void (*ChkdskProc)(const char* DriveRoot, const char* Format, int32_t CorrectErrors,
                           int32_t Verbose, int32_t CheckOnlyIfDirty, int32_t ScanDrive,
                           void* Reserved1, void* Reserved2, FmifsCallback Callback);

}  // extern "C"
