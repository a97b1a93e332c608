#pragma once
// What the format service asks of the system about a volume: its facts
// before and after the format, its size, and whether it can be had
// exclusively. The system version answers through the drive table; tests
// answer with scripted fakes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/drive_types.h"
#include "platform/core/pinned_target.h"
#include "platform/system/drives.h"
#include "platform/system/system_snapshot.h"

namespace nullvane {

class DriveTable;

class FormatVolumes {
 public:
  virtual ~FormatVolumes() = default;
  FormatVolumes() = default;
  FormatVolumes(const FormatVolumes&) = delete;
  FormatVolumes& operator=(const FormatVolumes&) = delete;

  // Label and file-system name of the volume at `root`; nullopt when it cannot be queried.
  virtual std::optional<VolumeInformation> volumeInformation(const std::string& root) = 0;
  // Total bytes of the volume of drive `letter`; -1 when the query fails.
  virtual int64_t totalBytes(char letter) = 0;
  // Free bytes available to the caller on the volume at `root`; -1 when the query fails.
  virtual int64_t freeBytesAvailable(const std::string& root) = 0;
  // True when the volume of drive `letter` can be opened for writing with
  // nobody else having it, and has been let go again. `note` receives a
  // message for the user when something is worth saying (why the volume is
  // in use, or a mount that could not be put back); empty otherwise.
  virtual bool openExclusive(char letter, std::string* note) = 0;
  // Why the volume of drive `letter` is of a kind no format can apply to
  // (a RAM disk that is a mounted tmpfs), as an error message; empty when
  // it is not.
  virtual std::string unformattableReason(char letter) {
    (void)letter;
    return {};
  }

  // While the returned object lives, the queries above answer from one look
  // at the system, taken at the first that asks. The format service holds
  // one over its checks before the format and one over those after it,
  // never over the format itself. nullptr: every query looks afresh.
  class Look {
   public:
    virtual ~Look() = default;
  };
  virtual std::unique_ptr<Look> lookOnce() { return nullptr; }

  // While `target` is set (not owned; nullptr: none), every query reaches
  // the volume through that held descriptor instead of what its letter
  // names. The format service sets it for one format (PinnedScope).
  virtual void pinTarget(const PinnedTarget* target) { (void)target; }
  class PinnedScope {
   public:
    PinnedScope(FormatVolumes& volumes, const PinnedTarget* target) : volumes_(volumes) { volumes_.pinTarget(target); }
    ~PinnedScope() { volumes_.pinTarget(nullptr); }
    PinnedScope(const PinnedScope&) = delete;
    PinnedScope& operator=(const PinnedScope&) = delete;

   private:
    FormatVolumes& volumes_;
  };
};

// Over a drive table; every query looks at the table afresh, since the
// format changes what the volume holds and where it is mounted.
class SystemFormatVolumes final : public FormatVolumes {
 public:
  explicit SystemFormatVolumes(DriveTable& table, std::vector<std::string> toolDirs = {});
  std::optional<VolumeInformation> volumeInformation(const std::string& root) override;
  int64_t totalBytes(char letter) override;
  int64_t freeBytesAvailable(const std::string& root) override;
  bool openExclusive(char letter, std::string* note) override;
  std::string unformattableReason(char letter) override;
  std::unique_ptr<Look> lookOnce() override;
  void pinTarget(const PinnedTarget* target) override { pinned_ = target; }

 private:
  // The drive of `letter` from a refreshed table, its source the held
  // descriptor while one is pinned.
  std::optional<DriveInfo> driveOf(char letter);
  class SystemLook;
  // The drive table as the open look saw it; refreshed at its first query.
  void refreshTable();
  // A snapshot scope for one query, unless a look is open and serves it.
  std::optional<SnapshotScope> lookUnlessOpen() const;

  DriveTable& table_;
  SystemLook* look_ = nullptr;  // the innermost open look
  bool lookRefreshed_ = false;
  std::vector<std::string> toolDirs_;
  const PinnedTarget* pinned_ = nullptr;
};

// The process's instance, over the process's drive table.
FormatVolumes& systemFormatVolumes();

}  // namespace nullvane
