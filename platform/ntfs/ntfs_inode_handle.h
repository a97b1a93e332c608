#pragma once
// The rule for closing an inode of libntfs-3g, held by one call of the NTFS
// volume. Only the .cpp files of this folder include it.

#include <utility>

// Last: it defines macros that must not reach the standard headers.
#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::ntfs {

// An inode opened for one call, with the rule for closing it. A child is
// closed through its directory (ntfs_inode_close_in_dir), so a changed size or
// attribute reaches the directory's index without the library opening that
// directory a second time behind our back. An inode that an open fill file
// owns is only borrowed and never closed here.
class InodeHandle {
 public:
  InodeHandle() = default;
  InodeHandle(ntfs_inode* ni, bool owned, ntfs_inode* directory = nullptr)
      : ni_(ni), directory_(directory), owned_(owned) {}
  ~InodeHandle() { close(); }
  InodeHandle(InodeHandle&& other) noexcept
      : ni_(std::exchange(other.ni_, nullptr)), directory_(other.directory_), owned_(other.owned_) {}
  InodeHandle& operator=(InodeHandle&& other) noexcept {
    if (this != &other) {
      close();
      ni_ = std::exchange(other.ni_, nullptr);
      directory_ = other.directory_;
      owned_ = other.owned_;
    }
    return *this;
  }
  InodeHandle(const InodeHandle&) = delete;
  InodeHandle& operator=(const InodeHandle&) = delete;

  ntfs_inode* get() const { return ni_; }
  ntfs_inode* operator->() const { return ni_; }
  explicit operator bool() const { return ni_ != nullptr; }
  bool owned() const { return owned_; }

  // For a library call that closes the inode itself (ntfs_delete).
  ntfs_inode* release() { return std::exchange(ni_, nullptr); }

  // Closes now; false with errno set when the record could not be written.
  // A failed close leaves the inode with the library (it keeps it open), so
  // no second handle is ever created to retry.
  bool close() {
    ntfs_inode* ni = std::exchange(ni_, nullptr);
    if (ni == nullptr || !owned_) return true;
    int rc = directory_ != nullptr ? ntfs_inode_close_in_dir(ni, directory_) : ntfs_inode_close(ni);
    return rc == 0;
  }

 private:
  ntfs_inode* ni_ = nullptr;
  ntfs_inode* directory_ = nullptr;
  bool owned_ = false;
};

}  // namespace nullvane::ntfs
