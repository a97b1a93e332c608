#pragma once
// A block device that has just appeared, or that a program has just written
// and closed, is looked at by the system at once: udev runs blkid on it after
// every change event, holding it open with a shared flock meanwhile, and a
// drive list (ours too) reads its first sectors. Such a holder lets go within
// a moment. An exclusive open that meets one tries again for a short while
// before it calls the device in use; a device still held after that is.

#include <chrono>
#include <functional>

namespace nullvane {

// Long enough for a probe on a loaded machine, short enough that a device
// really in use is reported without a wait anyone would notice.
inline constexpr std::chrono::milliseconds kBriefHolderWait{1500};

// Runs `attempt` (0 on success, else an errno) until it answers something
// other than EBUSY or EWOULDBLOCK, or until kBriefHolderWait has passed,
// pausing a little longer between tries each time. Returns the last answer.
int retryWhileHeldBriefly(const std::function<int()>& attempt);

}  // namespace nullvane
