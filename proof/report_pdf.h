#pragma once
// A report as one A4 page of PDF, drawn with Qt's own PDF writer.

#include <string>

#include "proof/erase_report.h"

namespace nullvane {

// Needs a QGuiApplication; when there is none (the CLI), one is made for the
// call on an off-screen platform. False with `error` set on failure.
bool writeReportPdf(const EraseReport& report, const std::string& path, std::string* error);

}  // namespace nullvane
