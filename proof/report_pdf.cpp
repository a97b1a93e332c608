#include "proof/report_pdf.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/core/printable_text.h"
#include "proof/wipe_report_reading.h"

namespace nullvane {

namespace {

// Text that does not fit on one line is cut with an ellipsis, so the
// report stays one page whatever it holds.
void drawRow(QPainter& painter, int top, int captionWidth, int width, const QString& caption, const QString& value) {
  const QFontMetrics metrics = painter.fontMetrics();
  painter.drawText(0, top, metrics.elidedText(caption, Qt::ElideRight, captionWidth - 40));
  painter.drawText(captionWidth, top, metrics.elidedText(value, Qt::ElideMiddle, width - captionWidth));
}

}  // namespace

std::unique_ptr<QCoreApplication> makeReportApplication(int& argc, char** argv) {
  // No window is shown; the platform only has to provide fonts.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return std::make_unique<QGuiApplication>(argc, argv);
}

namespace {

// The application the writer needs for its fonts; false when the process
// has one that cannot give them.
bool ensureGuiApplication(std::unique_ptr<QCoreApplication>* own, std::string* error) {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "nullvane";
    static char* argv[] = {name, nullptr};
    *own = makeReportApplication(argc, argv);
  } else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    if (error) *error = "a PDF needs fonts, and this program has no GUI application to provide them";
    return false;
  }
  return true;
}

// One page of a title and rows of facts, from the painter's top; rows that
// do not fit are counted in a last line.
void drawPage(QPainter& painter, const QString& heading, const std::vector<std::pair<std::string, std::string>>& rows) {
  const int width = painter.viewport().width();
  const int height = painter.viewport().height();
  // Metrics in the writer's own units (dots at its resolution): a font's
  // metrics without a device are in screen pixels, a few times smaller,
  // and the rows would be drawn over each other.
  QFont title("Sans Serif", 16, QFont::Bold);
  painter.setFont(title);
  int top = painter.fontMetrics().ascent();
  painter.drawText(0, top, heading);
  top += painter.fontMetrics().height();
  QFont body("Sans Serif", 9);
  painter.setFont(body);
  const int line = painter.fontMetrics().lineSpacing();
  const int captionWidth = width / 3;
  for (size_t i = 0; i < rows.size(); ++i) {
    top += line;
    if (top > height - line && i + 1 < rows.size()) {
      painter.drawText(0, top, QString("… %1 more lines in the JSON report").arg(rows.size() - i));
      break;
    }
    drawRow(painter, top, captionWidth, width, QString::fromStdString(printableText(rows[i].first)),
            QString::fromStdString(printableText(rows[i].second)));
  }
}

// Writes the pages `draw` paints through a temporary file and a rename.
bool writePdf(const std::string& path, const QString& documentTitle,
              const std::function<void(QPdfWriter&, QPainter&)>& draw, std::string* error) {
  std::unique_ptr<QCoreApplication> ownApplication;
  if (!ensureGuiApplication(&ownApplication, error)) return false;
  const QString temporary = QString::fromStdString(path + ".part");
  {
    QPdfWriter writer(temporary);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
    writer.setResolution(300);
    writer.setTitle(documentTitle);
    writer.setCreator(QString::fromStdString("nullvane " + programVersion()));
    QPainter painter;
    if (!painter.begin(&writer)) {
      if (error) *error = "cannot write " + path;
      QFile::remove(temporary);
      return false;
    }
    draw(writer, painter);
    if (!painter.end()) {
      if (error) *error = "cannot write " + path;
      QFile::remove(temporary);
      return false;
    }
  }
  QFile::remove(QString::fromStdString(path));
  if (!QFile::rename(temporary, QString::fromStdString(path))) {
    if (error) *error = "cannot write " + path;
    QFile::remove(temporary);
    return false;
  }
  return true;
}

}  // namespace

bool writeReportPdf(const EraseReport& report, const std::string& path, std::string* error) {
  const bool wipe = report.kind == EraseReport::Kind::Wipe;
  return writePdf(
      path, wipe ? "Nullvane erase report" : "Nullvane audit report",
      [&](QPdfWriter&, QPainter& painter) {
        drawPage(painter, wipe ? "Erase report" : "Audit of unused space", reportRows(report));
      },
      error);
}

bool writeBatchReportPdf(const BatchReport& report, const std::string& path, std::string* error) {
  std::vector<std::pair<std::string, std::string>> summary;
  size_t erased = 0;
  for (const BatchDrive& drive : report.drives) erased += drive.result == "erased";
  summary.emplace_back("Program", "nullvane-cli " + programVersion());
  summary.emplace_back("Host", thisHost());
  summary.emplace_back("Started (UTC)", report.started);
  summary.emplace_back("Ended (UTC)", report.ended);
  summary.emplace_back("Drives erased", std::to_string(erased) + " of " + std::to_string(report.drives.size()));
  for (const BatchDrive& drive : report.drives) {
    // The drive's letter beside, its path and result in the wide column,
    // where a long path is cut in its middle rather than lost.
    summary.emplace_back(drive.letter ? std::string(1, drive.letter) + ":" : std::string("-"),
                         drive.source + "  " + drive.result + (drive.reason.empty() ? "" : ": " + drive.reason));
  }
  return writePdf(
      path, "Nullvane erase report",
      [&](QPdfWriter& writer, QPainter& painter) {
        drawPage(painter, QString("Erase report of %1 drives").arg(report.drives.size()), summary);
        for (const BatchDrive& drive : report.drives) {
          writer.newPage();
          auto rows = jsonRows(drive.recordJson);
          if (!rows || rows->empty()) {
            rows = std::vector<std::pair<std::string, std::string>>{{"Device or image", drive.source},
                                                                    {"Result", drive.result},
                                                                    {"Reason", drive.reason}};
          }
          drawPage(painter, QString("Drive %1:").arg(QChar(drive.letter ? drive.letter : '?')), *rows);
        }
      },
      error);
}

}  // namespace nullvane
