// The dialogs over the real hive file in a temporary directory: what the
// file holds after a run, the next run reading it back, and a hive file
// that is damaged or cannot be read at all.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "platform/hive/hive.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"

using nullvane::HiveRegistry;
using nullvane::TfrmSettings;
using nullvane::TfrmWizard;

namespace {

// Returns the raw bytes of the whole file, or an empty array when it cannot be opened, so a file
// that was never written fails at the first content check instead of stopping the helper.
QByteArray fileText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Qt Test runs each private slot as one test. Every test makes its own temporary directory, so no
// hive file carries over from one to another.
class HiveFileTest : public QObject {
  Q_OBJECT

 private slots:
  void oneRunWritesEveryValueAndTheNextRunReadsThem();
  void damagedHiveStartsFromTheDesignValues();
  void unreadableHiveIsReportedAndNothingIsLost();
  void pastedLineBreakIsTakenOutAndEveryValueSaved();
  void aValueTheHiveRefusesKeepsTheOthersAndIsNamed();
};

void HiveFileTest::oneRunWritesEveryValueAndTheNextRunReadsThem() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("registry.reg"));
  {
    // Declared ahead of both windows so that it is destroyed after them: a window may still save
    // while it is being destroyed.
    HiveRegistry hive(path.toStdString());
    // The start-up order: wizard before settings.
    TfrmWizard wizard(hive);
    TfrmSettings settings(hive);
    wizard.setSettings(&settings);
    settings.show();
    settings.cConfirmation->setChecked(true);
    // The blanks around the label must not reach the file; the list below expects "Spare Disk".
    settings.eVolumeLabel->setText(QStringLiteral("  Spare Disk  "));
    settings.close();
    QVERIFY(wizard.preparePages(false, false, true));
    wizard.open();
    wizard.FileSystem->setItemIndex(2);
    wizard.cmbAlg->setItemIndex(5);
    wizard.JvWizard1->clickButton(nullvane::WizardButton::Next);
    wizard.JvWizard1->clickButton(nullvane::WizardButton::Next);  // the last page in use: OK
    QCOMPARE(wizard.result(), int(QDialog::Accepted));
  }
  const QByteArray text = fileText(path);
  // The doubled backslashes are C++ escapes. The file holds single ones.
  const QByteArray section = "[HKEY_CURRENT_USER\\Software\\Nullvane\\Options]";
  QVERIFY2(text.contains(section), text.constData());
  // Settings closed first, so its values come first; FormVersion is shared.
  const QList<QByteArray> expected{"\"FormVersion\"=\"0\"",
                                   "\"cConfirmation_Checked\"=\"True\"",
                                   "\"cErasingPattern_Checked\"=\"False\"",
                                   "\"cFileSystem_Checked\"=\"False\"",
                                   "\"ThreadPriority_ItemIndex\"=\"3\"",
                                   "\"eVolumeLabel_Text\"=\"Spare Disk\"",
                                   "\"FileSystem_ItemIndex\"=\"2\"",
                                   "\"OptQuickFmt_Checked\"=\"True\"",
                                   "\"cmbAlg_ItemIndex\"=\"5\""};
  // Each search starts at the previous match, so this checks the order as well as the presence of
  // the lines. Values that are not in the list may stand between two that are. A missing line
  // gives -1, which can never be greater than the position reached so far. The opening quote in
  // each entry keeps "FileSystem_ItemIndex" from matching inside a longer name.
  qsizetype at = text.indexOf(section);
  for (const QByteArray& line : expected) {
    const qsizetype next = text.indexOf(line, at);
    QVERIFY2(next > at, (line + " in\n" + text).constData());
    at = next;
  }
  // Both windows save under the same key, so the second one to save has to replace this value
  // rather than add another line.
  QCOMPARE(text.count("FormVersion"), 1);

  // A new registry object on the same path shares no memory with the first, so what the controls
  // show now can only come from the file.
  HiveRegistry again(path.toStdString());
  TfrmWizard wizard(again);
  TfrmSettings settings(again);
  QVERIFY(settings.cConfirmation->isChecked());
  QCOMPARE(settings.eVolumeLabel->text(), QStringLiteral("Spare Disk"));
  QCOMPARE(wizard.FileSystem->itemIndex(), 2);
  QCOMPARE(wizard.cmbAlg->itemIndex(), 5);
  QVERIFY(!again.takeLoadError().has_value());
}

// Damage is not a save failure: it leaves the window's error reporter silent and is kept in the
// hive until takeLoadError() collects it.
void HiveFileTest::damagedHiveStartsFromTheDesignValues() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("registry.reg"));
  {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The last line is a well-formed value that would check the box if it were picked out of the
    // damage. The check for an unchecked cConfirmation shows that it is not restored. The
    // enclosing block closes the file before the hive opens it.
    f.write("\x01\x02 this is not a hive [[[\n\"cConfirmation_Checked\"=\"True\"\n");
  }
  HiveRegistry hive(path.toStdString());
  QStringList errors;
  {
    TfrmSettings settings(hive);
    settings.FormStorage1.setErrorReporter([&](const QString& m) { errors.append(m); });
    QVERIFY(!settings.cConfirmation->isChecked());
    QCOMPARE(settings.eVolumeLabel->text(), QStringLiteral("Blank Disk"));
    settings.show();
    settings.close();
  }
  QVERIFY(errors.isEmpty());
  QVERIFY(hive.takeLoadError().has_value());  // the application shows this one
  // Closing the window saved the design values, so the hive can be used again after the damage.
  QCOMPARE(hive.readString("Software\\Nullvane\\Options", "eVolumeLabel_Text"), std::optional<std::string>("Blank Disk"));
}

void HiveFileTest::unreadableHiveIsReportedAndNothingIsLost() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A directory where the file should be: readable by nobody, root included.
  const QString path = dir.filePath(QStringLiteral("registry.reg"));
  QVERIFY(QDir().mkpath(path));
  HiveRegistry hive(path.toStdString());
  // Declared before the window because the reporter holds a reference to it and is called once
  // more while the window is being destroyed.
  QStringList errors;
  {
    TfrmSettings settings(hive);
    settings.FormStorage1.setErrorReporter([&](const QString& m) { errors.append(m); });
    QCOMPARE(settings.ThreadPriority->itemIndex(), 3);
    settings.show();
    settings.cFileSystem->setChecked(true);
    settings.close();
    // One failed close gives one report, not one for each value.
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().contains(QStringLiteral("could not be saved")));
    QVERIFY(settings.cFileSystem->isChecked());  // the window keeps its state
    // The save stays pending after the failure, and this is what leads to the second attempt when
    // the window is destroyed at the end of the block.
    QVERIFY(settings.FormStorage1.savePending());
  }
  QCOMPARE(errors.size(), 2);  // tried once more at the end, and said so
  // Neither failed save may have put a file in place of the directory.
  QVERIFY(QFileInfo(path).isDir());
}

// The two tests below this macro run as well, since the slots are taken from the class declaration
// and not from where the bodies stand.
QTEST_MAIN(HiveFileTest)

void HiveFileTest::pastedLineBreakIsTakenOutAndEveryValueSaved() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("registry.reg"));
  QStringList errors;
  {
    HiveRegistry hive(path.toStdString());
    TfrmSettings settings(hive);
    settings.FormStorage1.setErrorReporter([&errors](const QString& m) { errors << m; });
    settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    settings.cConfirmation->setChecked(true);
    // Emptied first, so that the text compared below is the pasted text alone.
    settings.eVolumeLabel->clear();
    settings.eVolumeLabel->setFocus();
    QApplication::clipboard()->setText(QStringLiteral("Spare\nDisk\t2\r"));
    QTest::keyClick(settings.eVolumeLabel, Qt::Key_V, Qt::ControlModifier);
    // The line feed, the tab and the carriage return are dropped, not turned into blanks:
    // "Spare\nDisk\t2\r" becomes "SpareDisk2".
    QCOMPARE(settings.eVolumeLabel->text(), QStringLiteral("SpareDisk2"));
    settings.close();
  }
  // Checked after the block, so it covers both the save on closing and the destruction of the
  // window.
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join('|')));
  HiveRegistry again(path.toStdString());
  TfrmSettings next(again);
  QCOMPARE(next.eVolumeLabel->text(), QStringLiteral("SpareDisk2"));
  QVERIFY(next.cConfirmation->isChecked());
}

void HiveFileTest::aValueTheHiveRefusesKeepsTheOthersAndIsNamed() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("registry.reg"));
  QStringList errors;
  {
    HiveRegistry hive(path.toStdString());
    TfrmSettings settings(hive);
    settings.FormStorage1.setErrorReporter([&errors](const QString& m) { errors << m; });
    settings.show();
    settings.cConfirmation->setChecked(true);
    settings.ThreadPriority->setItemIndex(1);
    // A line break the edit box did not see (set in code, not typed): the
    // hive file cannot hold it.
    {
      // With its signals blocked, the edit box tells nobody about the new text, so nothing
      // connected to it can clean the text as happens after a paste. The inner block ends the
      // blocking before the window closes.
      const QSignalBlocker quiet(settings.eVolumeLabel);
      settings.eVolumeLabel->setText(QStringLiteral("Two\nLines"));
    }
    settings.close();
  }
  // Unlike the unreadable hive, a single refused value is reported once for the closing and the
  // destruction together.
  QCOMPARE(errors.size(), 1);
  // The message names the option by the caption the user sees, not by the stored name
  // eVolumeLabel_Text.
  QVERIFY2(errors.front().contains(QStringLiteral("Volume Label")), qPrintable(errors.front()));
  QVERIFY2(errors.front().contains(QStringLiteral("other options were saved")), qPrintable(errors.front()));
  HiveRegistry again(path.toStdString());
  TfrmSettings next(again);
  QVERIFY(next.cConfirmation->isChecked());
  QCOMPARE(next.ThreadPriority->itemIndex(), 1);
  // The refused text left no part of itself behind, neither "Two" nor "TwoLines": the next run
  // shows the design label.
  QCOMPARE(next.eVolumeLabel->text(), QStringLiteral("Blank Disk"));
}

#include "hive_file_test.moc"
