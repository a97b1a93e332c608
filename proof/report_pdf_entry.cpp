// The exported face of libnullvane_report_pdf.so: the PDF report writer for
// a program that has no Qt of its own (see report_pdf_module.h).

#include <errno.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <string>
#include <type_traits>

#include "platform/core/program_module.h"
#include "proof/report_pdf.h"
#include "proof/report_pdf_module.h"

extern "C" {

__attribute__((visibility("default"))) int NullvaneReportPdfApplication(char* error, size_t errorSize) {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char* argv[] = {program_invocation_name, nullptr};
    // Never destroyed: the udisks2 client, loaded after it, uses it until
    // the process ends.
    nullvane::makeReportApplication(argc, argv).release();
  }
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) return 1;
  nullvane::copyModuleText("a PDF needs fonts, and this program has no GUI application to provide them", error,
                           errorSize);
  return 0;
}

__attribute__((visibility("default"))) int NullvaneWriteReportPdf(const nullvane::EraseReport* report,
                                                                 const char* path, char* error, size_t errorSize) {
  std::string why;
  if (nullvane::writeReportPdf(*report, path, &why)) return 1;
  nullvane::copyModuleText(why, error, errorSize);
  return 0;
}

__attribute__((visibility("default"))) int NullvaneWriteBatchReportPdf(const nullvane::BatchReport* report,
                                                                      const char* path, char* error,
                                                                      size_t errorSize) {
  std::string why;
  if (nullvane::writeBatchReportPdf(*report, path, &why)) return 1;
  nullvane::copyModuleText(why, error, errorSize);
  return 0;
}

}  // extern "C"

// The signatures above must stay the ones the loader resolves.
static_assert(std::is_same_v<decltype(&NullvaneReportPdfApplication), ReportPdfApplicationProc>);
static_assert(std::is_same_v<decltype(&NullvaneWriteReportPdf), WriteReportPdfProc>);
static_assert(std::is_same_v<decltype(&NullvaneWriteBatchReportPdf), WriteBatchReportPdfProc>);
