// TfrmSettings on its own hive: design values, what the stored texts
// restore to, Escape, OK and the close box all keeping and saving the choices.

#include <QTest>

#include <memory>

#include "tests/gui/dialogs/choice_click.h"
#include "tests/gui/dialogs/memory_registry.h"
#include "ui/dialogs/settings_u.h"

using nullvane::TfrmSettings;
using nullvane::test::clickChoice;
using nullvane::test::MemoryRegistry;

namespace {

// The caller must declare the hive and the error list before the dialog, because the dialog can
// save and report until it is destroyed. Returning a pointer lets a test choose that moment.
std::unique_ptr<TfrmSettings> makeSettings(MemoryRegistry& hive, QStringList* errors) {
  // The first restore runs in the constructor; a broken hive must not
  // open a message box in a test, so reads are checked by the storage test.
  auto dialog = std::make_unique<TfrmSettings>(hive);
  dialog->FormStorage1.setErrorReporter([errors](const QString& m) { errors->append(m); });
  return dialog;
}

}  // namespace

// Each test fills a registry in memory of its own, so no file is involved. A slot ending in _data
// supplies the rows for the test of the same name, which runs once for each row.
class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void designValuesOnTheFirstRun();
  void firstRunLeavesEveryValueInTheHive();
  void storedTexts_data();
  void storedTexts();
  void formVersionBelowZeroRestoresNothing();
  void labelTypedWithBlanksIsStoredTrimmed();
  void escapeKeepsTheChangeAndSavesIt_data();
  void escapeKeepsTheChangeAndSavesIt();
  void everyEndingSaves_data();
  void everyEndingSaves();
  void savedValuesInOrder();
  void priorityForEveryItem();
};

void SettingsTest::designValuesOnTheFirstRun() {
  MemoryRegistry hive;
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  QCOMPARE(d->windowTitle(), QStringLiteral("Settings"));
  QCOMPARE(d->size(), QSize(432, 298));
  // Equal minimum and maximum sizes mean the user cannot resize the window.
  QCOMPARE(d->minimumSize(), d->maximumSize());
  QCOMPARE(d->SkipWizard->title(), QStringLiteral(" Skip Wizard Pages "));
  // The check boxes for the pages are controls of their own and are not counted as items of this
  // group.
  QCOMPARE(d->SkipWizard->count(), 0);
  QCOMPARE(d->cFileSystem->text(), QStringLiteral("File System"));
  QCOMPARE(d->cErasingPattern->text(), QStringLiteral("Erasing Pattern"));
  QCOMPARE(d->cConfirmation->text(), QStringLiteral("Confirmation"));
  QCOMPARE(d->cVerifyLastPass->text(), QStringLiteral("Verify the last pass"));
  QVERIFY(!d->cVerifyLastPass->isChecked());
  QCOMPARE(d->cDiscardFreeSpace->text(), QStringLiteral("Discard the free space after erasing"));
  // The one check box of the six that starts checked.
  QVERIFY(d->cDiscardFreeSpace->isChecked());
  QCOMPARE(d->cFreshRandom->text(), QStringLiteral("Fresh random data for every block"));
  QVERIFY(!d->cFreshRandom->isChecked());
  QVERIFY(!d->cFileSystem->isChecked());
  QVERIFY(!d->cErasingPattern->isChecked());
  QVERIFY(!d->cConfirmation->isChecked());
  // Captions are compared with their padding: one blank before and two after.
  QCOMPARE(d->ThreadPriority->title(), QStringLiteral(" Thread Priority  "));
  QCOMPARE(d->ThreadPriority->items(), (QStringList{"Idle", "Lowest", "Lower", "Normal", "Higher", "Higest"}));
  QCOMPARE(d->ThreadPriority->itemIndex(), 3);
  QCOMPARE(d->GroupBox1->title(), QStringLiteral(" Volume Label "));
  QCOMPARE(d->eVolumeLabel->text(), QStringLiteral("Blank Disk"));
  QCOMPARE(d->btnOk->text(), QStringLiteral("OK"));
  // Object names matter beyond this test: findChild() looks controls up by them, and the stored
  // names, such as cFileSystem_Checked, begin with them.
  for (const char* name : {"SkipWizard", "cFileSystem", "cErasingPattern", "cConfirmation", "ThreadPriority",
                           "GroupBox1", "eVolumeLabel", "Bevel1", "btnOk"}) {
    QVERIFY2(d->findChild<QWidget*>(QString::fromLatin1(name)), name);
  }
  QVERIFY(errors.isEmpty());
}

void SettingsTest::firstRunLeavesEveryValueInTheHive() {
  MemoryRegistry hive;
  QStringList errors;
  // The temporary pointer is reset on the spot, so the dialog is gone before the first check. Its
  // construction and destruction alone must fill the hive, with flags as "False", the index as
  // decimal digits and the version as "0".
  makeSettings(hive, &errors).reset();  // created and destroyed, never shown
  QCOMPARE(hive.text("cConfirmation_Checked"), std::optional<std::string>("False"));
  QCOMPARE(hive.text("cErasingPattern_Checked"), std::optional<std::string>("False"));
  QCOMPARE(hive.text("cFileSystem_Checked"), std::optional<std::string>("False"));
  QCOMPARE(hive.text("ThreadPriority_ItemIndex"), std::optional<std::string>("3"));
  QCOMPARE(hive.text("eVolumeLabel_Text"), std::optional<std::string>("Blank Disk"));
  QCOMPARE(hive.text("FormVersion"), std::optional<std::string>("0"));
}

// Each row stores one text and looks at one control. The type of the expected value matters too,
// because the test chooses the property to read by it.
void SettingsTest::storedTexts_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<QString>("control");
  QTest::addColumn<QVariant>("expected");
  QTest::newRow("lower-case true checks") << "cFileSystem_Checked" << "true" << "cFileSystem" << QVariant(true);
  // Only the word true counts, in whatever case and with blanks around it. Another word such as
  // "yes" leaves the box unchecked.
  QTest::newRow("yes leaves unchecked") << "cFileSystem_Checked" << "yes" << "cFileSystem" << QVariant(false);
  QTest::newRow("True checks") << "cConfirmation_Checked" << "True" << "cConfirmation" << QVariant(true);
  QTest::newRow("padded TRUE checks") << "cErasingPattern_Checked" << " TRUE " << "cErasingPattern" << QVariant(true);
  // Text that is not a number gives index 0, not the design value 3.
  QTest::newRow("abc is Idle") << "ThreadPriority_ItemIndex" << "abc" << "ThreadPriority" << QVariant(0);
  // An index past the end is brought back to the last item: with six items, 9 becomes 5.
  QTest::newRow("9 is Higest") << "ThreadPriority_ItemIndex" << "9" << "ThreadPriority" << QVariant(5);
  QTest::newRow("1 is Lowest") << "ThreadPriority_ItemIndex" << "1" << "ThreadPriority" << QVariant(1);
  // A stored -1 is not brought into range like 9. It stays as the state in which no item is
  // selected.
  QTest::newRow("-1 selects nothing") << "ThreadPriority_ItemIndex" << "-1" << "ThreadPriority" << QVariant(-1);
  QTest::newRow("True verifies") << "cVerifyLastPass_Checked" << "True" << "cVerifyLastPass" << QVariant(true);
  // A hive from before the value existed holds other values only.
  QTest::newRow("absent does not verify") << "cConfirmation_Checked" << "True" << "cVerifyLastPass" << QVariant(false);
  // An absent value leaves the design state, which for this box is checked. Together with the row
  // above, this shows that absent does not simply mean False.
  QTest::newRow("absent discards") << "cConfirmation_Checked" << "True" << "cDiscardFreeSpace" << QVariant(true);
  QTest::newRow("False does not discard") << "cDiscardFreeSpace_Checked" << "False" << "cDiscardFreeSpace"
                                          << QVariant(false);
  QTest::newRow("True draws fresh random") << "cFreshRandom_Checked" << "True" << "cFreshRandom" << QVariant(true);
  // Blanks and tabs are also trimmed on reading, so a label stored with padding is shown without
  // it.
  QTest::newRow("label trimmed") << "eVolumeLabel_Text" << "\t Backup  " << "eVolumeLabel" << QVariant("Backup");
  // A stored empty text is a value in its own right. It does not bring back "Blank Disk" as an
  // absent one would.
  QTest::newRow("empty label") << "eVolumeLabel_Text" << "" << "eVolumeLabel" << QVariant("");
  QTest::newRow("names ignore case") << "CFILESYSTEM_CHECKED" << "True" << "cFileSystem" << QVariant(true);
}

void SettingsTest::storedTexts() {
  QFETCH(QString, name);
  QFETCH(QString, stored);
  QFETCH(QString, control);
  QFETCH(QVariant, expected);
  MemoryRegistry hive;
  // Stored before the dialog is made, because the restore under test happens in the constructor.
  hive.put(name.toStdString(), stored.toStdString());
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  QObject* c = d->findChild<QObject*>(control);
  QVERIFY(c);
  // A bool reads "checked", an int reads "itemIndex" and anything else reads "text". For the row
  // "9 is Higest", QVariant(5) therefore compares the group's itemIndex with 5.
  const char* property = expected.typeId() == QMetaType::Bool  ? "checked"
                         : expected.typeId() == QMetaType::Int ? "itemIndex"
                                                               : "text";
  QCOMPARE(c->property(property), expected);
}

// A negative version turns off the whole restore. All three stored values differ from the design
// values, so one that slipped through would show up in the checks.
void SettingsTest::formVersionBelowZeroRestoresNothing() {
  MemoryRegistry hive;
  hive.put("FormVersion", "-1");
  hive.put("cConfirmation_Checked", "True");
  hive.put("ThreadPriority_ItemIndex", "0");
  hive.put("eVolumeLabel_Text", "Stored");
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  QVERIFY(!d->cConfirmation->isChecked());
  QCOMPARE(d->ThreadPriority->itemIndex(), 3);
  QCOMPARE(d->eVolumeLabel->text(), QStringLiteral("Blank Disk"));
}

void SettingsTest::labelTypedWithBlanksIsStoredTrimmed() {
  MemoryRegistry hive;
  QStringList errors;
  {
    auto d = makeSettings(hive, &errors);
    d->show();
    d->eVolumeLabel->clear();
    // Typed key by key, so the edit box has to accept blanks; the trimming is seen in the stored
    // text.
    QTest::keyClicks(d->eVolumeLabel, QStringLiteral("  My Label  "));
    QTest::mouseClick(d->btnOk, Qt::LeftButton);
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Accepted));
  }
  QCOMPARE(hive.text("eVolumeLabel_Text"), std::optional<std::string>("My Label"));
  // A second dialog on the same registry shows that the trimmed text is also what the next opening
  // displays.
  auto next = makeSettings(hive, &errors);
  QCOMPARE(next->eVolumeLabel->text(), QStringLiteral("My Label"));
  QVERIFY(errors.isEmpty());
}

// Escape has to close the window wherever the focus is, including in an edit box or on a button,
// which handle keys themselves.
void SettingsTest::escapeKeepsTheChangeAndSavesIt_data() {
  QTest::addColumn<QString>("focus");
  QTest::newRow("focus in the label") << "eVolumeLabel";
  QTest::newRow("focus on the box") << "cConfirmation";
  QTest::newRow("focus on OK") << "btnOk";
}

// Escape is not a cancel here. The hive starts with "True", the user clears the box, and after
// Escape the hive must hold "False".
void SettingsTest::escapeKeepsTheChangeAndSavesIt() {
  QFETCH(QString, focus);
  MemoryRegistry hive;
  hive.put("cConfirmation_Checked", "True");
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  d->show();
  // The focus set below takes effect only in an active window.
  QVERIFY(QTest::qWaitForWindowActive(d.get()));
  QVERIFY(d->cConfirmation->isChecked());
  clickChoice(d->cConfirmation);
  QVERIFY(!d->cConfirmation->isChecked());
  QWidget* target = d->findChild<QWidget*>(focus);
  target->setFocus();
  QTest::keyClick(target, Qt::Key_Escape);
  QVERIFY(!d->isVisible());
  QVERIFY(!d->cConfirmation->isChecked());
  // The dialog still exists at this point, so the value was saved by Escape and not by the
  // destructor.
  QCOMPARE(hive.text("cConfirmation_Checked"), std::optional<std::string>("False"));
  // And the next opening shows it so.
  d->show();
  // Showing the window again must not bring back the "True" that was stored at the start.
  QVERIFY(!d->cConfirmation->isChecked());
}

void SettingsTest::everyEndingSaves_data() {
  QTest::addColumn<QString>("ending");
  QTest::newRow("OK") << "ok";
  QTest::newRow("Enter") << "enter";
  QTest::newRow("close box") << "close";
}

// Picks item 1, ends the dialog in the way the row names and looks in the hive while the dialog
// object is still alive, so the ending itself must have saved.
void SettingsTest::everyEndingSaves() {
  QFETCH(QString, ending);
  MemoryRegistry hive;
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  d->show();
  clickChoice(d->ThreadPriority->itemButton(1));
  QCOMPARE(d->ThreadPriority->itemIndex(), 1);
  // Exactly one of these three lines acts for each row. An ending that none of them knows would
  // leave the window open and fail the visibility check.
  if (ending == "ok") QTest::mouseClick(d->btnOk, Qt::LeftButton);
  // The key goes to the edit box, not to the button: Enter in the label has to end the dialog just
  // as OK does.
  if (ending == "enter") QTest::keyClick(d->eVolumeLabel, Qt::Key_Return);
  if (ending == "close") d->close();
  QVERIFY(!d->isVisible());
  QCOMPARE(hive.text("ThreadPriority_ItemIndex"), std::optional<std::string>("1"));
}

void SettingsTest::savedValuesInOrder() {
  MemoryRegistry hive;
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  d->cFileSystem->setChecked(true);
  d->ThreadPriority->setItemIndex(0);
  d->eVolumeLabel->setText(QStringLiteral(" Spare\t"));
  // Saves without the window ever being shown, so the result depends only on the state of the
  // controls.
  QVERIFY(d->FormStorage1.save());
  // The whole content is compared, so an extra value fails as well as a missing one. Three
  // controls were changed: the box gives "True", the index gives "0" and " Spare\t" is trimmed to
  // "Spare". The other options appear with their design values, because a save writes them whether
  // or not they changed.
  const MemoryRegistry::Values expected{{"FormVersion", std::string("0")},
                                        {"cConfirmation_Checked", std::string("False")},
                                        {"cErasingPattern_Checked", std::string("False")},
                                        {"cFileSystem_Checked", std::string("True")},
                                        {"ThreadPriority_ItemIndex", std::string("0")},
                                        {"eVolumeLabel_Text", std::string("Spare")},
                                        {"cVerifyLastPass_Checked", std::string("False")},
                                        {"cDiscardFreeSpace_Checked", std::string("True")},
                                        {"cFreshRandom_Checked", std::string("False")}};
  QVERIFY(hive.values(MemoryRegistry::kOptions) == expected);
}

void SettingsTest::priorityForEveryItem() {
  using P = nullvane::ThreadPriority;
  // The item texts and the priorities differ in wording: index 2, "Lower", is BelowNormal and
  // index 4, "Higher", is AboveNormal. The last two pairs lie just outside the range 0 to 5 on
  // either side and give no priority.
  const std::pair<int, std::optional<P>> cases[] = {
      {0, P::Idle},        {1, P::Lowest},  {2, P::BelowNormal}, {3, P::Normal},
      {4, P::AboveNormal}, {5, P::Highest}, {-1, std::nullopt},   {6, std::nullopt}};
  for (const auto& [index, priority] : cases) QVERIFY(TfrmSettings::threadPriorityForIndex(index) == priority);
  MemoryRegistry hive;
  QStringList errors;
  auto d = makeSettings(hive, &errors);
  QVERIFY(d->selectedThreadPriority() == P::Normal);
  // With no item selected there is no priority to return, rather than a fallback to Normal, so a
  // caller has to handle the empty result.
  d->ThreadPriority->setItemIndex(-1);
  QVERIFY(!d->selectedThreadPriority().has_value());
}

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
