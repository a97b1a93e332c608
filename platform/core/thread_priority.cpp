#include "platform/core/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nullvane {

namespace {

// The I/O priority syscall has no glibc wrapper; these are the kernel's values.
constexpr int kIoprioWhoProcess = 1;  // with a thread id it names that thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

int niceFor(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Idle: return 19;
    case ThreadPriority::Lowest: return 10;
    case ThreadPriority::BelowNormal: return 5;
    case ThreadPriority::Normal: return 0;
    case ThreadPriority::AboveNormal: return -5;
    case ThreadPriority::Highest: return -10;
  }
  return 0;
}

}  // namespace

void applyThreadPriority(ThreadPriority priority) {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  if (priority == ThreadPriority::Idle) {
    sched_param param{};
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_IDLE, &param);  // per-thread on Linux when called from the thread
    syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid), kIoprioClassIdle << kIoprioClassShift);
  }
  // On Linux the nice value of a thread id is the thread's own. A raise needs
  // CAP_SYS_NICE; a refusal leaves the thread where it was, which is the rule.
  setpriority(PRIO_PROCESS, tid, niceFor(priority));
}

}  // namespace nullvane
