// The task log's context menu: copy the log, save it as text, and save the
// report of the last job (JSON, or a one-page PDF) once that job has ended.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTableWidget>
#include <QTextStream>

#include "format/fmtchkdsk.h"
#include "proof/report_pdf.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/drive_source.h"
#include "ui/toolkit/pictures.h"

namespace nullvane {

void TfrmMain::connectTaskLogMenu() {
  ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
  // The position comes in the viewport's coordinates, as for other scroll areas; mapped by the
  // table itself it would be off by the frame and header.
  connect(ListView1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { taskLogMenu()->popup(ListView1->viewport()->mapToGlobal(at)); });
}

// Built at the first call and kept: later calls return the same menu, which the window owns as its
// parent.
QMenu* TfrmMain::taskLogMenu() {
  if (FTaskLogMenu == nullptr) {
    FTaskLogMenu = new QMenu(this);
    FTaskLogMenu->setObjectName(QStringLiteral("TaskLogMenu"));
    QAction* copy = FTaskLogMenu->addAction(QStringLiteral("&Copy"), this, &TfrmMain::CopyTaskLog);
    copy->setObjectName(QStringLiteral("CopyTaskLog"));
    QAction* saveLog = FTaskLogMenu->addAction(QStringLiteral("Save &Log…"), this, &TfrmMain::SaveTaskLog);
    saveLog->setObjectName(QStringLiteral("SaveTaskLog"));
    QAction* saveReport = FTaskLogMenu->addAction(QStringLiteral("Save &Report…"), this, &TfrmMain::SaveReport);
    saveReport->setObjectName(QStringLiteral("SaveReport"));
    // The menu outlives jobs and log lines, so its entries are enabled afresh each time it is
    // about to open.
    connect(FTaskLogMenu, &QMenu::aboutToShow, this, [this, copy, saveLog, saveReport] {
      copy->setEnabled(ListView1->rowCount() > 0);
      saveLog->setEnabled(ListView1->rowCount() > 0);
      saveReport->setEnabled(reportReady());
    });
  }
  return FTaskLogMenu;
}

// Gives one line per row that has an item, top to bottom. Even a blank row adds its newline, so an
// empty result means that no row matched, which CopyTaskLog relies on.
QString TfrmMain::taskLogText(bool selected) const {
  QString text;
  for (int row = 0; row < ListView1->rowCount(); ++row) {
    const QTableWidgetItem* item = ListView1->item(row, 0);
    if (item == nullptr || (selected && !item->isSelected())) continue;
    text += item->text().trimmed() + QLatin1Char('\n');
  }
  return text;
}

void TfrmMain::CopyTaskLog() {
  // The selected lines, or the whole log when none is selected.
  QString text = taskLogText(true);
  if (text.isEmpty()) text = taskLogText(false);
  QApplication::clipboard()->setText(text);
}

bool TfrmMain::writeTaskLog(const QString& path, QString* error) const {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    *error = file.errorString();
    return false;
  }
  const QByteArray bytes = taskLogText(false).toUtf8();
  // QFile buffers what it is given, so a full disk may show only at the flush.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    *error = file.errorString();
    return false;
  }
  return true;
}

void TfrmMain::SaveTaskLog() {
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Log"), QStringLiteral("nullvane-log.txt"),
                                                    QStringLiteral("Text files (*.txt);;All files (*)"));
  if (path.isEmpty()) return;
  QString error;
  if (!writeTaskLog(path, &error)) {
    QMessageBox::warning(this, QStringLiteral("Nullvane"), QStringLiteral("The log was not saved: ") + error);
  }
}

bool TfrmMain::reportReady() const { return FJob->reportReady(); }

// Writes PDF or JSON as the path decides. The reportReady test must come first because the report
// is dereferenced below. On failure the reason goes to error, which must not be null; on success
// error is left alone.
bool TfrmMain::writeJobReport(const QString& path, QString* error) const {
  if (!reportReady()) {
    *error = QStringLiteral("no job has ended yet");
    return false;
  }
  std::string why;
  const std::string target = path.toStdString();
  const bool ok = isPdfPath(target) ? writeReportPdf(*FJob->report(), target, &why)
                                    : writeFileAtomically(target, reportJson(*FJob->report()), &why);
  if (!ok) *error = QString::fromStdString(why);
  return ok;
}

void TfrmMain::SaveReport() {
  if (!reportReady()) return;
  QString filter;
  const QString path =
      QFileDialog::getSaveFileName(this, QStringLiteral("Save Report"), QStringLiteral("nullvane-report.json"),
                                   QStringLiteral("JSON report (*.json);;PDF report (*.pdf)"), &filter);
  if (path.isEmpty()) return;
  QString error;
  if (!writeJobReport(path, &error)) {
    QMessageBox::warning(this, QStringLiteral("Nullvane"), QStringLiteral("The report was not saved: ") + error);
  }
}

// StartWipe calls this after the confirmation and before the format, so the volume's serial and
// file system are read while the old volume is still there. Facts that cannot be had stay at the
// report's defaults.
void TfrmMain::beginJobReport(char drive) {
  EraseReport report;
  report.kind = EraseReport::Kind::Wipe;
  report.program = "nullvane";
  report.started = utcNow();
  report.drive.letter = drive;
  // The drive list's last scan knows the device or image behind the letter;
  // the window asks nothing of the device itself.
  if (const ui::DriveListEntry* entry = JvDriveList1->entryAt(JvDriveList1->rowOfDrive(drive))) {
    report.drive.source = entry->source;
    report.drive.sizeBytes = entry->sizeBytes;
    report.drive.model = entry->model;
    report.drive.serial = entry->deviceSerial;
  }
  if (auto info = FDrives.volumeInformation(drive)) {
    report.drive.volumeSerialBefore = info->serial;
    report.drive.fileSystemBefore = info->fileSystemName;
  }
  if (FWizard != nullptr) {
    report.fileSystem = FWizard->FileSystem->itemText().toStdString();
    report.quick = FWizard->OptQuickFmt->isChecked();
  }
  FJob->beginReport(std::move(report));
  // Marks where this job's log lines begin. With 12 rows in the log now, endJobReport looks for
  // warnings from row 12 on and passes over rows 0 to 11, which holds as long as new rows go to
  // the bottom.
  FJobLogStart = ListView1->rowCount();
}

// Completes what beginJobReport began: gathers the warnings logged since then and hands them over
// with the volume's present information. After a wipe, jobEnded refreshes the drives before it
// calls this. With no report begun, nothing happens.
void TfrmMain::endJobReport(bool formatted) {
  const std::optional<EraseReport>& report = FJob->report();
  if (!report) return;
  std::vector<std::string> warnings;
  for (int row = FJobLogStart; row < ListView1->rowCount(); ++row) {
    const QTableWidgetItem* item = ListView1->item(row, 0);
    if (item != nullptr && item->data(Qt::UserRole).toInt() == ui::kTaskLogWarning) {
      warnings.push_back(item->text().trimmed().toStdString());
    }
  }
  FJob->endReport(formatted, FDrives.volumeInformation(report->drive.letter), std::move(warnings));
  // What a job could still change after it let the window go (a failure
  // in its last step) is in the hint too.
  if (formatted && FJob->outcome()) {
    // setWipeRunning set this flag when the job let the window go; the result read now replaces
    // it. Without an outcome the earlier value stands.
    FJobIncomplete = FJob->result() != WipeResult::Erased;
    refreshTrayHint();
  }
}

}  // namespace nullvane
