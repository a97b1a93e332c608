#pragma once
// The one owner of a file descriptor: closes it when it goes, moves but does
// not copy, and gives it up with release() when a caller takes it over.

#include <unistd.h>

#include <utility>

namespace nullvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // The descriptor, no longer owned here.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (a failed close is not reported: whoever needs to
  // know closes with closeChecked) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes what is held and answers whether close() succeeded; errno says
  // why not. Nothing is held afterwards either way.
  bool closeChecked() {
    if (fd_ < 0) return true;
    return ::close(release()) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace nullvane
