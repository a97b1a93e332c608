#pragma once
// The device operations libntfs-3g reads and writes a volume through.
//
// They behave like the library's own Unix operations, with the differences a
// wiping tool needs: a block device opened for writing is claimed exclusively
// (O_EXCL), so a device that a kernel or FUSE mount holds is refused by the
// kernel itself; the image or device is locked with an open-file-description
// lock, which also conflicts with a second open inside this same process (a
// classic fcntl lock would not) and with the library's own tools; a loop
// device also read-locks the image behind it, so the image and the loop
// device cannot both be open for writing; a read-only open takes no lock at
// all, so a query never keeps a job out; the open never blocks and what it
// opened must be a block device or a regular file; descriptors are close-on-exec;
// interrupted calls are retried; and sync is fdatasync.

struct ntfs_device_operations;
struct ntfs_device;

namespace nullvane::ntfs {

ntfs_device_operations* exclusiveDeviceOperations();

// The descriptor a device opened through these operations reads and writes,
// so a caller can drop the cached pages of a range; -1 for any other device.
int deviceDescriptor(::ntfs_device* dev);

// Whether large aligned writes to this device go past the page cache (a
// block device held for writing that takes O_DIRECT).
bool writesDirect(::ntfs_device* dev);

}  // namespace nullvane::ntfs
