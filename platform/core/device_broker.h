#pragma once
// Privileged steps on block devices for a program that runs as the user.
//
// A broker (udisks2 on the system bus, authorised by polkit) opens a device
// and hands us the descriptor, takes a file system's mount away and mounts
// it again, and attaches image files to loop devices. Everything that opens
// a volume goes through openVolumeDevice(): a plain open(2) when that is
// allowed (always as root), the broker's descriptor when the user may not
// open the device and a broker is installed. Without a broker the open fails
// as it always did, with the rights the user has.

#include <atomic>
#include <optional>
#include <string>

namespace nullvane {

struct BrokerFailure {
  enum class Kind {
    Refused,     // the authorization service said no
    NeedsAgent,  // it would ask for a password, but no authentication agent runs
    Busy,        // the device or its file system is in use
    Failed,      // anything else (the daemon's own words are in `message`)
  };
  Kind kind = Kind::Failed;
  // One line for the user that names the refused step and, for a refusal,
  // the authorization action.
  std::string message;
};

// What the system already knows of a device's contents (udev's blkid run),
// read without opening the device.
struct BrokerIdentity {
  std::string type;  // "vfat", "ntfs"; empty when nothing was found
  std::string version;
  std::string label;
  std::string uuid;
  std::string usage;  // "filesystem", "raid", ...
};

class DeviceBroker {
 public:
  virtual ~DeviceBroker() = default;
  // A descriptor for the block device `devicePath`, read-only unless `flags`
  // ask for writing; O_EXCL (exclusive claim) and O_DIRECT are honoured.
  // polkit may ask the user for a password through the session's agent.
  // -1 with `failure` set otherwise.
  virtual int openDevice(const std::string& devicePath, int flags, BrokerFailure* failure) = 0;
  virtual std::optional<BrokerIdentity> identify(const std::string& devicePath) = 0;
  // Takes away the mount of the file system on `devicePath`.
  virtual bool unmount(const std::string& devicePath, BrokerFailure* failure) = 0;
  // Mounts the file system on `devicePath` where the broker mounts it;
  // returns the mount point.
  virtual std::optional<std::string> mount(const std::string& devicePath, BrokerFailure* failure) = 0;
  // Asks the system to look at the device's contents again, so the broker
  // sees a file system we wrote behind its back.
  virtual bool rescan(const std::string& devicePath, BrokerFailure* failure) = 0;
  // Attaches the image file open on `imageFd` to a new loop device; returns
  // the device's path.
  virtual std::optional<std::string> loopSetup(int imageFd, bool readOnly, BrokerFailure* failure) = 0;
  // Detaches the loop device `devicePath` if this user set it up through
  // the broker; false (and no failure) for any other device.
  virtual bool releaseLoop(const std::string& devicePath, BrokerFailure* failure) = 0;
  // Once the broker has stopped answering (its calls that ask no one timed
  // out), the words that say so; empty while it answers.
  virtual std::string unanswered() const { return {}; }
  // Ends every call that is waiting for the user (a password prompt that
  // nobody answers), now and from now on: the Stop of a process whose job
  // is to end. Those calls fail and say so.
  virtual void stopWaiting() {}
};

// The broker this process uses (not owned; nullptr: none). Front ends
// install one at start-up when they run as a user and a broker is there.
void installDeviceBroker(DeviceBroker* broker);
DeviceBroker* deviceBroker();

// Why a process of a user's has no broker: no system bus, no udisks2 on
// it, or a udisks2 that does not answer. A device the user may not open is
// then refused with these words after the system's own, so the user learns
// what to start (or to run the program as root) instead of a bare
// "Permission denied".
struct BrokerAbsence {
  bool unanswered = false;  // the daemon is there but does not answer
  std::string why;          // one line for the user; empty: nothing is missing
};
void noteBrokerAbsence(BrokerAbsence absence);
BrokerAbsence brokerAbsence();

// open(2) for a volume's device or image file. A block device that the
// user may not open (EACCES, EPERM) is asked of the broker, if there is one,
// with the same access mode and O_EXCL / O_DIRECT; O_CLOEXEC always holds.
// -1 with errno set as open(2) would (a refusal is EACCES, a busy device
// EBUSY). `brokered` tells whether the descriptor came from the broker.
// `path` may be a held descriptor's descriptorPath() (pinned_target.h): the
// broker is then asked for the device by its node and what it hands back
// must be that same device; a held descriptor whose access mode covers the
// request (and no O_EXCL or O_DIRECT) is duplicated instead of asking again.
int openVolumeDevice(const std::string& path, int flags, bool* brokered = nullptr);

// The device node a held descriptor's path stands for (as the kernel names
// it), for steps that name a device to the broker; any other path as it is.
std::string deviceNodeOf(const std::string& path);

// Within its life, openVolumeDevice() on this thread never asks the broker:
// a device the user may not open is not opened at all, and polkit is never
// asked. Listing the drives runs so, or every refresh would ask once per
// device (and open devices nobody picked); DeviceBroker::identify() tells
// what the system knows of such a device instead.
class QuietDeviceAccess {
 public:
  QuietDeviceAccess();
  ~QuietDeviceAccess();
  QuietDeviceAccess(const QuietDeviceAccess&) = delete;
  QuietDeviceAccess& operator=(const QuietDeviceAccess&) = delete;

 private:
  bool previous_;
};
bool deviceAccessQuiet();

// Within its life, a broker call on this thread that waits for the user (a
// password prompt) ends, failing as a stopped one, once `stop` is set: the
// Stop of a window's job, which lives on after it. `stop` must outlive it.
class BrokerWaitStop {
 public:
  explicit BrokerWaitStop(const std::atomic<bool>& stop);
  ~BrokerWaitStop();
  BrokerWaitStop(const BrokerWaitStop&) = delete;
  BrokerWaitStop& operator=(const BrokerWaitStop&) = delete;
  // The broker's words for the last wait this ended ("Stopped while udisks2
  // waited for permission to …"); empty when it ended none. A step that
  // goes on without what it waited for may not say so itself.
  std::string endedWait() const;

 private:
  const std::atomic<bool>* previous_;
  std::string previousEnded_;
};
// Whether the waits of this thread's broker calls have been stopped.
bool brokerWaitStopped();
// The broker says which wait a stop ended (BrokerWaitStop::endedWait).
void noteBrokerWaitEnded(const std::string& words);

// Why the broker refused or failed the last openVolumeDevice() of this
// thread; nullopt when that open did not reach the broker or succeeded.
std::optional<BrokerFailure> lastBrokerFailure();

}  // namespace nullvane
