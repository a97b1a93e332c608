#include "platform/core/brief_holder.h"

#include <cerrno>
#include <thread>

namespace nullvane {

int retryWhileHeldBriefly(const std::function<int()>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kBriefHolderWait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const int result = attempt();
    if ((result != EBUSY && result != EWOULDBLOCK) || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace nullvane
