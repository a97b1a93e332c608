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
#include <memory>

#include "platform/core/printable_text.h"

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

bool writeReportPdf(const EraseReport& report, const std::string& path, std::string* error) {
  std::unique_ptr<QCoreApplication> ownApplication;
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "nullvane";
    static char* argv[] = {name, nullptr};
    ownApplication = makeReportApplication(argc, argv);
  } else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    if (error) *error = "a PDF needs fonts, and this program has no GUI application to provide them";
    return false;
  }
  const QString temporary = QString::fromStdString(path + ".part");
  {
    QPdfWriter writer(temporary);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
    writer.setResolution(300);
    writer.setTitle(report.kind == EraseReport::Kind::Wipe ? "Nullvane erase report" : "Nullvane audit report");
    writer.setCreator(QString::fromStdString("nullvane " + programVersion()));
    QPainter painter;
    if (!painter.begin(&writer)) {
      if (error) *error = "cannot write " + path;
      QFile::remove(temporary);
      return false;
    }
    const int width = painter.viewport().width();
    const int height = painter.viewport().height();
    // Metrics in the writer's own units (dots at its resolution): a font's
    // metrics without a device are in screen pixels, a few times smaller,
    // and the rows would be drawn over each other.
    QFont title("Sans Serif", 16, QFont::Bold);
    painter.setFont(title);
    int top = painter.fontMetrics().ascent();
    painter.drawText(0, top,
                     report.kind == EraseReport::Kind::Wipe ? "Erase report" : "Audit of unused space");
    top += painter.fontMetrics().height();
    QFont body("Sans Serif", 9);
    painter.setFont(body);
    const int line = painter.fontMetrics().lineSpacing();
    const int captionWidth = width / 3;
    const auto rows = reportRows(report);
    for (size_t i = 0; i < rows.size(); ++i) {
      top += line;
      if (top > height - line && i + 1 < rows.size()) {
        painter.drawText(0, top, QString("… %1 more lines in the JSON report").arg(rows.size() - i));
        break;
      }
      drawRow(painter, top, captionWidth, width, QString::fromStdString(printableText(rows[i].first)),
              QString::fromStdString(printableText(rows[i].second)));
    }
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

}  // namespace nullvane
