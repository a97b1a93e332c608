#pragma once
// The main window over the process's drive table, started on a fill the way
// a user starts one: FAT, quick format, a chosen pattern, every wizard page
// skipped, the drive clicked in the list, "Wipe Disk" pressed and the
// question answered with Yes. Shared by the window's load test and the
// event-loop latency benchmark, so both measure the same window.

#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <QTimer>

#include "platform/system/system_platform.h"
#include "ui/dialogs/about_u.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/system_drive_source.h"
#include "ui/toolkit/drive_list.h"

namespace nullvane::test {

// The windows as the program makes them (the hive is the process's own,
// under its XDG_CONFIG_HOME).
struct FillWindows {
  explicit FillWindows(DriveTable& table)
      : source(table), volumes(table), main(source), wizard(systemHive(), &main), settings(systemHive(), &main),
        about(&main) {
    main.attachWindows(&wizard, nullptr, &settings, &about);
    main.attachJobServices(volumes, systemHive());
  }
  SystemDriveSource source;
  SystemVolumeAccess volumes;
  TfrmMain main;
  TfrmWizard wizard;
  TfrmSettings settings;
  TfrmAbout about;
};

// Answers "Are you sure ...?" with Yes once it shows.
class ConfirmYes : public QObject {
 public:
  ConfirmYes() {
    connect(&FTimer, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible() || FDone) return;
      FDone = true;
      FText = box->text();
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    FTimer.start(20);
  }
  bool done() const { return FDone; }
  QString text() const { return FText; }

 private:
  QTimer FTimer;
  bool FDone = false;
  QString FText;
};

// Empty once the fill of `letter` runs, else what went wrong. The waits are
// bounds for a hang, generous for a loaded machine, not expectations.
inline QString startFill(FillWindows& ws, char letter, int patternIndex) {
  ws.settings.cFileSystem->setChecked(true);
  ws.settings.cErasingPattern->setChecked(true);
  ws.settings.cConfirmation->setChecked(true);
  ws.settings.eVolumeLabel->setText(QStringLiteral("Blank Disk"));
  ws.wizard.FileSystem->setItemIndex(1);
  ws.wizard.cmbAlg->setItemIndex(patternIndex);
  ws.wizard.OptQuickFmt->setChecked(true);
  ws.main.show();
  if (!QTest::qWaitForWindowExposed(&ws.main)) return QStringLiteral("the window was never shown");
  const int row = ws.main.JvDriveList1->rowOfDrive(letter);
  if (row < 0) return QStringLiteral("drive %1: is not in the drive list").arg(QLatin1Char(letter));
  QTest::mouseClick(ws.main.JvDriveList1->viewport(), Qt::LeftButton, {},
                    ws.main.JvDriveList1->visualItemRect(ws.main.JvDriveList1->item(row)).center());
  if (ws.main.JvDriveList1->Drive() != letter) return QStringLiteral("clicking the drive did not select it");
  ConfirmYes confirm;
  QTest::mouseClick(ws.main.bStartWipe, Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return confirm.done(); }, 60000)) return QStringLiteral("no question was asked");
  if (!confirm.text().startsWith(QStringLiteral("Are you sure to format and secure erase drive ")))
    return QStringLiteral("the question was: ") + confirm.text();
  if (!QTest::qWaitFor([&] { return ws.main.WipeRunning(); }, 120000)) return QStringLiteral("the fill never started");
  return {};
}

}  // namespace nullvane::test
