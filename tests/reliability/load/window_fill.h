#pragma once
// The main window over the process's drive table, started on a fill the way
// a user starts one: FAT, quick format, a chosen pattern, every wizard page
// skipped, the drive clicked in the list, "Wipe Disk" pressed and the
// question answered with Yes. Shared by the window's load test and the
// event-loop latency benchmark, so both measure the same window.

#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "tests/support/modal_script.h"
#include "tests/support/program_windows.h"

namespace nullvane::test {

// Empty once the fill of `letter` runs, else what went wrong. The waits are
// bounds for a hang, generous for a loaded machine, not expectations.
inline QString startFill(ProgramWindows& ws, char letter, int patternIndex) {
  ws.settings.cFileSystem->setChecked(true);
  ws.settings.cErasingPattern->setChecked(true);
  ws.settings.cConfirmation->setChecked(true);
  ws.settings.eVolumeLabel->setText(QStringLiteral("Blank Disk"));
  ws.wizard.FileSystem->setItemIndex(1);
  ws.wizard.cmbAlg->setItemIndex(patternIndex);
  ws.wizard.OptQuickFmt->setChecked(true);
  if (const QString failed = ws.showAndSelect(letter); !failed.isEmpty()) return failed;
  ModalScript confirm;
  confirm.then([](QWidget* modal) { press(modal, QMessageBox::Yes); });
  QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return confirm.done(); }, 60000)) return QStringLiteral("no question was asked");
  const QString question = confirm.boxTexts.value(0);
  if (!question.startsWith(QStringLiteral("Are you sure to format and secure erase drive ")))
    return QStringLiteral("the question was: ") + question;
  if (!QTest::qWaitFor([&] { return ws.main.WipeRunning(); }, 120000)) return QStringLiteral("the fill never started");
  return {};
}

}  // namespace nullvane::test
