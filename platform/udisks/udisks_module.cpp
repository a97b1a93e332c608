/*
 * Loads the client module at most once per process, hands the broker it yields to
 * installDeviceBroker(), and answers every later call from the stored outcome.
 */
#include "platform/udisks/udisks_module.h"

#include <unistd.h>

#include <mutex>

#include "platform/core/program_module.h"

namespace nullvane {

namespace {

constexpr const char kPart[] = "Nullvane's udisks2 client";

}  // namespace

DeviceBroker* installUdisksModuleBroker(std::string* moduleProblem) {
  static std::once_flag once;
  static DeviceBroker* broker = nullptr;
  static std::string problem;
  std::call_once(once, [] {
    // Each early return here still completes the once block, so a skipped or failed load is not
    // tried again.
    if (::geteuid() == 0) return;
    void* module = openProgramModule(kUdisksModuleName, kPart, &problem);
    if (!module) return;
    auto* entry = reinterpret_cast<UdisksBrokerProc>(
        programModuleEntry(module, kUdisksModuleName, kUdisksBrokerSymbol, kPart, &problem));
    if (!entry) return;
    char why[1024] = "";
    int unanswered = 0;
    broker = entry(why, sizeof why, &unanswered);
    if (broker) {
      installDeviceBroker(broker);
    } else {
      noteBrokerAbsence(BrokerAbsence{unanswered != 0, why});
    }
  });
  if (moduleProblem) *moduleProblem = problem;
  return broker;
}

}  // namespace nullvane
