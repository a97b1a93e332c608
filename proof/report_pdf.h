#pragma once
// A report as one A4 page of PDF, drawn with Qt's own PDF writer.

#include <memory>
#include <string>

#include "proof/batch_report.h"
#include "proof/erase_report.h"

class QCoreApplication;

namespace nullvane {

// Needs a QGuiApplication; when there is no application object at all, one
// is made for the call on an off-screen platform. False with `error` set on
// failure (also when another kind of application object is there).
bool writeReportPdf(const EraseReport& report, const std::string& path, std::string* error);

// The report of several drives: a first page with one row per drive, then a
// page per drive with the facts of its own record. The same needs as above.
bool writeBatchReportPdf(const BatchReport& report, const std::string& path, std::string* error);

// A QGuiApplication on an off-screen platform (unless QT_QPA_PLATFORM says
// otherwise), for a program without a window that writes a PDF report.
std::unique_ptr<QCoreApplication> makeReportApplication(int& argc, char** argv);

}  // namespace nullvane
