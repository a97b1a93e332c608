/*
 * Forwards PDF requests to a shared library that is opened on first use. Each wrapper goes through
 * loadReportPdfModule, then calls the resolved entry point with a local text buffer and turns its
 * zero or non-zero answer into a bool. Reports cross as pointers to C++ structs, so both sides
 * must be built with the same layout of those types.
 */
#include "proof/report_pdf_module.h"

#include <mutex>

#include "platform/core/program_module.h"

namespace nullvane {

namespace {

constexpr const char kPart[] = "Nullvane's PDF report writer";

struct LoadedModule {
  bool loaded = false;
  std::string problem;
  ReportPdfApplicationProc application = nullptr;
  WriteReportPdfProc write = nullptr;
  WriteBatchReportPdfProc writeBatch = nullptr;
};

// Threads that arrive during the first load wait for it. A failed load also returns normally from
// call_once, so it is not tried again and later callers get the same problem text.
const LoadedModule& reportPdfModule() {
  static std::once_flag once;
  static LoadedModule module;
  std::call_once(once, [] {
    void* handle = openProgramModule(kReportPdfModuleName, kPart, &module.problem);
    if (!handle) return;
    void* application =
        programModuleEntry(handle, kReportPdfModuleName, kReportPdfApplicationSymbol, kPart, &module.problem);
    void* write = programModuleEntry(handle, kReportPdfModuleName, kWriteReportPdfSymbol, kPart, &module.problem);
    void* writeBatch =
        programModuleEntry(handle, kReportPdfModuleName, kWriteBatchReportPdfSymbol, kPart, &module.problem);
    // All or nothing: the pointers are set only when the three lookups succeed, so wrappers need
    // to test just `loaded`.
    if (!application || !write || !writeBatch) return;
    module.writeBatch = reinterpret_cast<WriteBatchReportPdfProc>(writeBatch);
    module.application = reinterpret_cast<ReportPdfApplicationProc>(application);
    module.write = reinterpret_cast<WriteReportPdfProc>(write);
    module.loaded = true;
  });
  return module;
}

}  // namespace

bool loadReportPdfModule(std::string* error) {
  const LoadedModule& module = reportPdfModule();
  if (!module.loaded && error) *error = module.problem;
  return module.loaded;
}

bool prepareReportPdfApplication(std::string* error) {
  if (!loadReportPdfModule(error)) return false;
  // Starts as an empty string, so it can be copied to `error` even if nothing was written to it.
  char text[512] = "";
  if (reportPdfModule().application(text, sizeof text) != 0) return true;
  if (error) *error = text;
  return false;
}

bool writeReportPdfThroughModule(const EraseReport& report, const std::string& path, std::string* error) {
  if (!loadReportPdfModule(error)) return false;
  char text[1024] = "";
  if (reportPdfModule().write(&report, path.c_str(), text, sizeof text) != 0) return true;
  if (error) *error = text;
  return false;
}

bool writeBatchReportPdfThroughModule(const BatchReport& report, const std::string& path, std::string* error) {
  if (!loadReportPdfModule(error)) return false;
  char text[1024] = "";
  if (reportPdfModule().writeBatch(&report, path.c_str(), text, sizeof text) != 0) return true;
  if (error) *error = text;
  return false;
}

}  // namespace nullvane
