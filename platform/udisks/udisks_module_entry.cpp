// The exported face of libnullvane_udisks.so: the udisks2 client for a
// program that has no Qt of its own (see udisks_module.h).

#include <errno.h>

#include <QCoreApplication>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/core/program_module.h"
#include "platform/udisks/udisks_broker.h"
#include "platform/udisks/udisks_module.h"

extern "C" __attribute__((visibility("default"))) nullvane::DeviceBroker* NullvaneUdisksBroker(char* why,
                                                                                                size_t whySize,
                                                                                                int* unanswered) {
  static std::once_flag once;
  // Neither is ever destroyed: the program and the format library may use
  // the broker until the process ends, and QtDBus wants its application
  // object for as long as its connection lives.
  static nullvane::DeviceBroker* broker = nullptr;
  static nullvane::BrokerAbsence absence;
  std::call_once(once, [] {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char* argv[] = {program_invocation_name, nullptr};
      new QCoreApplication(argc, argv);
    }
    broker = nullvane::connectUdisks(&absence).release();
  });
  if (!broker) {
    nullvane::copyModuleText(absence.why, why, whySize);
    if (unanswered) *unanswered = absence.unanswered ? 1 : 0;
  }
  return broker;
}

// The signature above must stay the one the loader resolves.
static_assert(std::is_same_v<decltype(&NullvaneUdisksBroker), UdisksBrokerProc>);
