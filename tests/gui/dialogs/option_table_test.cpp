// The wizard and Settings show every row of the wipe options' table: its
// control, caption, items and default; they keep each row under the
// table's value name; and what they keep there reads back through the hive
// file into the next run's controls.

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "platform/hive/hive.h"
#include "request/wipe_options.h"
#include "tests/gui/dialogs/memory_registry.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/toolkit/radio_group.h"

using nullvane::HiveRegistry;
using nullvane::RadioGroup;
using nullvane::TfrmSettings;
using nullvane::TfrmWizard;
using nullvane::WipeOption;
using nullvane::WipeOptionForm;
using nullvane::WipeOptionKind;
using nullvane::wipeOptions;

namespace {

// A string_view need not end in a null character, so the length is passed along with the pointer.
QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const std::string kOptionsKey = "Software\\Nullvane\\Options";

// Both windows of the table, on one hive.
struct Dialogs {
  // Both windows keep using the registry passed in, so it must outlive this object. Members are
  // built in the order they are declared: settings, then wizard.
  explicit Dialogs(nullvane::Registry& hive) : settings(hive), wizard(hive) {}
  // The cast gives both branches the common type QWidget&, because the two windows are of
  // different classes.
  QWidget& of(const WipeOption& option) {
    return option.form == WipeOptionForm::Settings ? static_cast<QWidget&>(settings) : wizard;
  }
  // Looks the control up by its object name, which has to equal the name in the table. The result
  // is null when no child has that name. The first test checks for this; the other tests use the
  // pointer directly.
  QObject* control(const WipeOption& option) { return of(option).findChild<QObject*>(fromView(option.control)); }
  TfrmSettings settings;
  TfrmWizard wizard;
};

// A value other than the row's default, as the control takes it and as the
// hive keeps it.
struct OtherValue {
  QVariant control;
  std::string stored;
};
// Gives a value that cannot be mistaken for the default. A choice with default 3 gives 0, stored
// as "0", and one with default 0 gives 1, stored as "1", so such a row needs at least two items. A
// flag that is on by default gives false, stored as "False". A text row must not have "OTHER NAME"
// as its default.
OtherValue otherValue(const WipeOption& option) {
  switch (option.kind) {
    case WipeOptionKind::Choice: {
      const int other = option.defaultIndex == 0 ? 1 : 0;
      return {other, std::to_string(other)};
    }
    case WipeOptionKind::Flag: return {!option.defaultChecked, option.defaultChecked ? "False" : "True"};
    case WipeOptionKind::Text: break;
  }
  return {QStringLiteral("OTHER NAME"), "OTHER NAME"};
}

// Returns an int, a bool or a string, the same types otherValue() puts in its control field, so
// the two can be compared directly. The casts rely on the control being of the class that goes
// with the row's kind.
QVariant controlValue(QObject& control, const WipeOption& option) {
  switch (option.kind) {
    case WipeOptionKind::Choice: return qobject_cast<RadioGroup*>(&control)->itemIndex();
    case WipeOptionKind::Flag: return qobject_cast<QCheckBox*>(&control)->isChecked();
    case WipeOptionKind::Text: break;
  }
  return qobject_cast<QLineEdit*>(&control)->text();
}

// The counterpart of controlValue(): a new kind of option needs a case in both, and in
// otherValue().
void setControlValue(QObject& control, const WipeOption& option, const QVariant& value) {
  switch (option.kind) {
    case WipeOptionKind::Choice: qobject_cast<RadioGroup*>(&control)->setItemIndex(value.toInt()); return;
    case WipeOptionKind::Flag: qobject_cast<QCheckBox*>(&control)->setChecked(value.toBool()); return;
    case WipeOptionKind::Text: break;
  }
  qobject_cast<QLineEdit*>(&control)->setText(value.toString());
}

}  // namespace

class OptionTableTest : public QObject {
  Q_OBJECT

 private slots:
  void everyRowHasItsControlCaptionItemsAndDefault();
  void eachWindowKeepsItsRowsUnderTheTablesNames();
  void everyRowRoundTripsThroughTheHiveFile();
  void showingTheWindowsAgainReadsTheHiveFileOnce();
};

void OptionTableTest::everyRowHasItsControlCaptionItemsAndDefault() {
  // An empty registry has nothing to restore, so the controls still show their design values,
  // which must equal the table's defaults.
  nullvane::test::MemoryRegistry hive;
  Dialogs dialogs(hive);
  for (const WipeOption& option : wipeOptions()) {
    // The row's name is the failure message of the checks below, so a failing run tells which row
    // is wrong.
    const QByteArray row = QByteArray(option.control.data(), static_cast<qsizetype>(option.control.size()));
    QObject* control = dialogs.control(option);
    QVERIFY2(control != nullptr, row.constData());
    switch (option.kind) {
      case WipeOptionKind::Choice: {
        auto* group = qobject_cast<RadioGroup*>(control);
        QVERIFY2(group != nullptr, row.constData());
        QCOMPARE(group->title(), fromView(option.caption));
        QStringList items;
        for (std::string_view item : nullvane::wipeOptionChoices(option)) items << fromView(item);
        // The order counts as well as the texts, because the hive stores a choice as its position
        // in this list.
        QCOMPARE(group->items(), items);
        QCOMPARE(group->itemIndex(), option.defaultIndex);
        break;
      }
      case WipeOptionKind::Flag: {
        auto* box = qobject_cast<QCheckBox*>(control);
        QVERIFY2(box != nullptr, row.constData());
        QCOMPARE(box->text(), fromView(option.caption));
        QCOMPARE(box->isChecked(), option.defaultChecked);
        break;
      }
      case WipeOptionKind::Text: {
        auto* edit = qobject_cast<QLineEdit*>(control);
        QVERIFY2(edit != nullptr, row.constData());
        // A line of text is captioned by the box around it.
        auto* box = qobject_cast<QGroupBox*>(edit->parentWidget());
        QVERIFY2(box != nullptr, row.constData());
        QCOMPARE(box->title(), fromView(option.caption));
        QCOMPARE(edit->text(), fromView(option.defaultText));
        break;
      }
    }
  }
}

void OptionTableTest::eachWindowKeepsItsRowsUnderTheTablesNames() {
  nullvane::test::MemoryRegistry hive;
  Dialogs dialogs(hive);
  QStringList settingsNames;
  QStringList wizardNames;
  // Splits the table between the windows but keeps its row order, since the lists compared below
  // are ordered.
  for (const WipeOption& option : wipeOptions()) {
    (option.form == WipeOptionForm::Settings ? settingsNames : wizardNames)
        << QString::fromStdString(nullvane::storedValueName(option));
  }
  QCOMPARE(dialogs.settings.FormStorage1.storedValueNames(), settingsNames);
  QCOMPARE(dialogs.wizard.FormStorage1.storedValueNames(), wizardNames);
  // The names users' hives hold: these never change.
  QCOMPARE(wizardNames, QStringList({"FileSystem_ItemIndex", "OptQuickFmt_Checked", "cmbAlg_ItemIndex"}));
  // The names are spelled out here as well because the comparison with the table would still pass
  // if a name changed in the table and the window together, and values saved earlier would then no
  // longer be found.
  QCOMPARE(settingsNames, QStringList({"cConfirmation_Checked", "cErasingPattern_Checked", "cFileSystem_Checked",
                                       "ThreadPriority_ItemIndex", "eVolumeLabel_Text", "cVerifyLastPass_Checked",
                                       "cDiscardFreeSpace_Checked", "cFreshRandom_Checked"}));
}

void OptionTableTest::everyRowRoundTripsThroughTheHiveFile() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const std::string path = dir.filePath(QStringLiteral("registry.reg")).toStdString();
  {
    HiveRegistry hive(path);
    Dialogs dialogs(hive);
    // Every row gets a value other than its default. With a default, a row that was never saved
    // would still look right in the next run.
    for (const WipeOption& option : wipeOptions()) setControlValue(*dialogs.control(option), option, otherValue(option).control);
    QVERIFY(dialogs.settings.FormStorage1.save());
    // Both windows write to one key. The checks below also show that this second save keeps what
    // the first one wrote.
    QVERIFY(dialogs.wizard.FormStorage1.save());
  }
  HiveRegistry written(path);
  for (const WipeOption& option : wipeOptions()) {
    const std::string name = nullvane::storedValueName(option);
    // The placeholder sets an absent value apart from one stored as empty text.
    QCOMPARE(written.readString(kOptionsKey, name).value_or("<none>"), otherValue(option).stored);
  }
  Dialogs nextRun(written);
  for (const WipeOption& option : wipeOptions()) {
    QCOMPARE(controlValue(*nextRun.control(option), option), otherValue(option).control);
  }
}

// Each showing restores every row and each closing saves them: from the
// hive's copy, with the file read once, until someone else changes it.
void OptionTableTest::showingTheWindowsAgainReadsTheHiveFileOnce() {
  // Counts the file reads of one registry object while two windows are shown and closed
  // repeatedly.
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const std::string path = dir.filePath(QStringLiteral("registry.reg")).toStdString();
  HiveRegistry hive(path);
  Dialogs dialogs(hive);
  for (int round = 0; round < 3; ++round) {
    for (QDialog* dialog : {static_cast<QDialog*>(&dialogs.settings), static_cast<QDialog*>(&dialogs.wizard)}) {
      dialog->show();
      dialog->reject();
    }
    // Checks the box after rounds 0 and 2 and clears it after round 1, so the control does not
    // simply stay as it was between showings.
    dialogs.settings.cVerifyLastPass->setChecked(round % 2 == 0);
  }
  // One read serves the construction of both windows and all six showings. The registry's own
  // saves must not count as a change from outside.
  QCOMPARE(hive.fileReads(), size_t{1});
  {
    // A second registry on the same path plays the other program. The first one learns of the
    // change only through the file.
    HiveRegistry other(path);
    QVERIFY(other.writeString(kOptionsKey, "cFreshRandom_Checked", "True"));
  }
  dialogs.settings.show();
  // This box is off by default, so it is checked here only if the file was read again.
  QVERIFY(dialogs.settings.cFreshRandom->isChecked());
  dialogs.settings.reject();
  // Exactly one more read: closing the window after the outside change does not cause another.
  QCOMPARE(hive.fileReads(), size_t{2});
}

QTEST_MAIN(OptionTableTest)
#include "option_table_test.moc"
