#pragma once
// PDF reports as a module: libnullvane_report_pdf.so holds the writer with
// Qt GUI, and this side, without Qt, loads it only when a report is to be a
// PDF, so that nullvane-cli's other work loads no Qt at all.

#include <cstddef>
#include <string>

#include "proof/batch_report.h"
#include "proof/erase_report.h"

extern "C" {

inline constexpr const char kReportPdfModuleName[] = "libnullvane_report_pdf.so";
inline constexpr const char kReportPdfApplicationSymbol[] = "NullvaneReportPdfApplication";
inline constexpr const char kWriteReportPdfSymbol[] = "NullvaneWriteReportPdf";
inline constexpr const char kWriteBatchReportPdfSymbol[] = "NullvaneWriteBatchReportPdf";

// Makes the off-screen GUI application the writer draws with, when the
// process has no application object yet, and keeps it for the life of the
// process; non-zero when the process's application can draw a PDF. Called
// first by a program whose udisks2 client would otherwise make a plain one.
typedef int (*ReportPdfApplicationProc)(char* error, size_t errorSize);

// Writes `report` to `path` as one page of PDF, through a temporary file;
// non-zero on success, else zero with `error` filled. Makes an application
// object for the call when the process has none.
typedef int (*WriteReportPdfProc)(const nullvane::EraseReport* report, const char* path, char* error,
                                  size_t errorSize);
// The same for the report of several drives.
typedef int (*WriteBatchReportPdfProc)(const nullvane::BatchReport* report, const char* path, char* error,
                                       size_t errorSize);

}  // extern "C"

namespace nullvane {

// Loads the module, once; false with `error` saying, for the user, why the
// PDF writer is not there.
bool loadReportPdfModule(std::string* error);

// The two entry points above, through the module; false with `error` set
// (also when the module could not be loaded).
bool prepareReportPdfApplication(std::string* error);
bool writeReportPdfThroughModule(const EraseReport& report, const std::string& path, std::string* error);
bool writeBatchReportPdfThroughModule(const BatchReport& report, const std::string& path, std::string* error);

}  // namespace nullvane
