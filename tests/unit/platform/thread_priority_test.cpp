#include "platform/core/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace nullvane {
namespace {

struct Observed {
  int nice = 0;
  int policy = -1;
  int ioClass = -1;
};

// Applies the priority on a fresh thread and reads back what the kernel holds for it.
Observed applyOnFreshThread(ThreadPriority priority) {
  Observed seen;
  std::thread worker([&] {
    applyThreadPriority(priority);
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    seen.nice = getpriority(PRIO_PROCESS, tid);
    seen.policy = sched_getscheduler(0);
    const long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, static_cast<int>(tid));
    seen.ioClass = io < 0 ? -1 : static_cast<int>(io >> 13);
  });
  worker.join();
  return seen;
}

TEST(ThreadPriority, LevelsMapToNiceValuesAndIdleClass) {
  const bool canRaise = geteuid() == 0;
  struct Case {
    ThreadPriority priority;
    int nice;
    int policy;
  } cases[] = {
      {ThreadPriority::Idle, 19, SCHED_IDLE},
      {ThreadPriority::Lowest, 10, SCHED_OTHER},
      {ThreadPriority::BelowNormal, 5, SCHED_OTHER},
      {ThreadPriority::Normal, 0, SCHED_OTHER},
      // A raise needs CAP_SYS_NICE; without it the thread stays at normal.
      {ThreadPriority::AboveNormal, canRaise ? -5 : 0, SCHED_OTHER},
      {ThreadPriority::Highest, canRaise ? -10 : 0, SCHED_OTHER},
  };
  const int processNice = getpriority(PRIO_PROCESS, 0);
  if (processNice != 0) GTEST_SKIP() << "the test process already runs at nice " << processNice;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    const Observed seen = applyOnFreshThread(c.priority);
    EXPECT_EQ(seen.nice, c.nice);
    EXPECT_EQ(seen.policy, c.policy);
    if (c.priority == ThreadPriority::Idle) {
      EXPECT_EQ(seen.ioClass, 3);  // IOPRIO_CLASS_IDLE
    }
  }
  // The thread that applied them is the only one changed.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace nullvane
