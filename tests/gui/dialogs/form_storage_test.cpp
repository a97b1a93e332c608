// The option storage on small windows of its own: what a stored text means,
// what saving writes, when it runs by itself, and the window placement.
// One file, past the usual size: the cases are slots of one QtTest object,
// which runs as one program and one ctest entry.

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <memory>

#include "tests/gui/dialogs/memory_registry.h"
#include "ui/toolkit/form_storage.h"
#include "ui/toolkit/outer_size.h"
#include "ui/toolkit/radio_group.h"

using nullvane::FormStorage;
using nullvane::RadioGroup;
using nullvane::StoredProperty;
using nullvane::test::MemoryRegistry;

namespace {

// A window with one control of each stored kind.
template <typename Base>
class OptionsForm : public Base {
 public:
  // The controls are children of the window, which deletes them. The storage works on the hive
  // passed in, and the destructor may still write to it, so the hive has to outlive the form; the
  // tests declare it first.
  explicit OptionsForm(MemoryRegistry& hive)
      : list(new RadioGroup(QStringLiteral(" List "), this)),
        box(new QCheckBox(QStringLiteral("Box"), this)),
        edit(new QLineEdit(QStringLiteral("design"), this)),
        storage(*this, hive) {
    // The object name is the first half of the stored name: "List" with ItemIndex is kept as
    // "List_ItemIndex". Renaming a control here breaks the names the tests put and read.
    list->setObjectName(QStringLiteral("List"));
    list->setItems({"a", "b", "c", "d", "e", "f"});
    // Index 2, an unchecked box and the text "design" are the starting values. Tests that expect
    // nothing to be restored compare against them, so stored test values should differ from these.
    list->setItemIndex(2);
    box->setObjectName(QStringLiteral("Box"));
    edit->setObjectName(QStringLiteral("Edit"));
    storage.addStoredProperty(*list, StoredProperty::ItemIndex);
    storage.addStoredProperty(*box, StoredProperty::Checked);
    storage.addStoredProperty(*edit, StoredProperty::Text);
    storage.setErrorReporter([this](const QString& m) { errors.append(m); });
  }
  // Has to run in the destructor body. Here the controls can still be read for a last save, and
  // the error reporter can still append to errors, which as a later member is destroyed before
  // storage.
  ~OptionsForm() override { storage.formDestroying(); }

  RadioGroup* list;
  QCheckBox* box;
  QLineEdit* edit;
  FormStorage storage;
  QStringList errors;
  // What the controls held when the window's own show handler ran.
  int indexAtShow = -100;

 protected:
  void showEvent(QShowEvent* e) override {
    // Taken before the base class handles the event, so it shows the restored index only if the
    // restore ran before the event reached the window. The initial -100 can't be mistaken for an
    // index, not even for -1, "nothing selected".
    indexAtShow = list->itemIndex();
    Base::showEvent(e);
  }
};

// A main window: placement, no controls, a close check that may refuse.
class PlacementWindow : public QWidget {
 public:
  // No property is registered, so what this window saves is the form version and the placement
  // values. The minimum size stays below the rectangles the tests store, so that it does not
  // change them.
  explicit PlacementWindow(MemoryRegistry& hive) : storage(*this, hive) {
    storage.setStorePlacement(true);
    storage.setErrorReporter([this](const QString& m) { errors.append(m); });
    setMinimumSize(300, 200);
    resize(400, 300);
  }
  ~PlacementWindow() override { storage.formDestroying(); }
  FormStorage storage;
  QStringList errors;
  bool refuseClose = false;

 protected:
  void closeEvent(QCloseEvent* e) override {
    // An ignored close event makes close() return false and leaves the window visible, which is
    // how a test plays a window that refuses to close.
    if (refuseClose) {
      e->ignore();
    } else {
      e->accept();
    }
  }
};

// On a 1920x1080 screen this gives "(1920x1080)", the suffix of placement names that belong to one
// screen size.
QString screenTag() {
  const QSize s = FormStorage::currentScreenSize();
  return QStringLiteral("(%1x%2)").arg(s.width()).arg(s.height());
}

std::string sized(const char* name) { return (QString::fromLatin1(name) + screenTag()).toStdString(); }

}  // namespace

// QtTest runs each _data slot before the slot of the same name, then runs that slot once for each
// row. Each case builds its own MemoryRegistry, so no stored value passes from one case to
// another.
class FormStorageTest : public QObject {
  Q_OBJECT

 private slots:
  void itemIndexTexts_data();
  void itemIndexTexts();
  void checkedTexts_data();
  void checkedTexts();
  void textTexts_data();
  void textTexts();
  void savesExactTextsInOrder();
  void formVersion_data();
  void formVersion();
  void unreadableValueIsSkippedOthersApplied();
  void unreadableHiveIsReportedAndChangesNothing();
  void refusedWriteIsReportedAndRetriedAtTheEnd();
  void windowsShareTheSectionWithoutOverwriting();
  void restoresOnEveryShowBeforeTheShowHandler();
  void dialogSavesOnEveryEnding_data();
  void dialogSavesOnEveryEnding();
  void windowSavesOnlyWhenTheCloseIsAllowed();
  void destructionSavesOnlyWhenNothingWasSaved();
  void placementRoundTrip();
  void placementSizedNameFirst_data();
  void placementSizedNameFirst();
  void placementPixelsPerInch_data();
  void placementPixelsPerInch();
  void placementOffEveryScreenComesBack_data();
  void placementOffEveryScreenComesBack();
  void placementWithLeftNotBeforeRightIsIgnored();
  void fixedSizeWindowTakesOnlyThePosition();
  void showCmd_data();
  void showCmd();
  void savedShowCmdFollowsTheState();
  void placementOnlyAtTheFirstShow();
};

// The text is trimmed and read as a decimal number, 0 if that fails, and the result is held
// between -1 and the last index. With six items "9" becomes 5 and "-7" becomes -1.
void FormStorageTest::itemIndexTexts_data() {
  QTest::addColumn<bool>("present");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<int>("expected");
  QTest::newRow("decimal") << true << "4" << 4;
  QTest::newRow("first") << true << "0" << 0;
  QTest::newRow("padded") << true << " \t5\r\n" << 5;
  QTest::newRow("not a number reads as 0") << true << "abc" << 0;
  QTest::newRow("empty reads as 0") << true << "" << 0;
  QTest::newRow("hex reads as 0") << true << "0x3" << 0;
  QTest::newRow("past the last selects the last") << true << "9" << 5;
  // Too large for a 32-bit int, so the reading itself fails and gives 0. It is not cut down to the
  // last item as "9" is.
  QTest::newRow("overflow reads as 0") << true << "99999999999" << 0;
  QTest::newRow("minus one selects nothing") << true << "-1" << -1;
  QTest::newRow("below minus one selects nothing") << true << "-7" << -1;
  // A missing value is not an empty one: empty text selects item 0, while a missing name leaves
  // the starting index 2.
  QTest::newRow("missing keeps the index") << false << "" << 2;
}

void FormStorageTest::itemIndexTexts() {
  QFETCH(bool, present);
  QFETCH(QString, stored);
  QFETCH(int, expected);
  MemoryRegistry hive;
  if (present) hive.put("List_ItemIndex", stored.toStdString());
  OptionsForm<QWidget> form(hive);
  // Malformed or missing text is no failure: restore() still returns true and nothing is reported.
  QVERIFY(form.storage.restore());
  QCOMPARE(form.list->itemIndex(), expected);
  QVERIFY(form.errors.isEmpty());
}

// Only "true" and "false", trimmed and in either case, set the box. Other text leaves it as it
// was, so "yes" is tried from both starting states; one state alone could not tell "left alone"
// from "set to a default".
void FormStorageTest::checkedTexts_data() {
  QTest::addColumn<bool>("before");
  QTest::addColumn<bool>("present");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<bool>("expected");
  QTest::newRow("True") << false << true << "True" << true;
  QTest::newRow("lower-case true") << false << true << "true" << true;
  QTest::newRow("upper-case FALSE") << true << true << "FALSE" << false;
  QTest::newRow("padded true") << false << true << "  tRUE\t" << true;
  QTest::newRow("yes leaves unchecked") << false << true << "yes" << false;
  QTest::newRow("yes leaves checked") << true << true << "yes" << true;
  QTest::newRow("1 leaves unchecked") << false << true << "1" << false;
  QTest::newRow("empty leaves checked") << true << true << "" << true;
  QTest::newRow("missing leaves checked") << true << false << "" << true;
}

void FormStorageTest::checkedTexts() {
  QFETCH(bool, before);
  QFETCH(bool, present);
  QFETCH(QString, stored);
  QFETCH(bool, expected);
  MemoryRegistry hive;
  if (present) hive.put("Box_Checked", stored.toStdString());
  OptionsForm<QWidget> form(hive);
  // Has to come before restore(), or it would overwrite the result under test.
  form.box->setChecked(before);
  form.storage.restore();
  QCOMPARE(form.box->isChecked(), expected);
}

// Trimming takes only the ends. An empty stored text does clear the edit, unlike the check box,
// where empty changes nothing; only a missing name keeps "design".
void FormStorageTest::textTexts_data() {
  QTest::addColumn<bool>("present");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<QString>("expected");
  QTest::newRow("plain") << true << "Backup" << "Backup";
  QTest::newRow("trimmed") << true << "   Backup Disk \t" << "Backup Disk";
  QTest::newRow("empty") << true << "" << "";
  QTest::newRow("unicode") << true << QString::fromUtf16(u"Sauvegarde \u00e9t\u00e9") << QString::fromUtf16(u"Sauvegarde \u00e9t\u00e9");
  QTest::newRow("missing keeps the text") << false << "" << "design";
}

void FormStorageTest::textTexts() {
  QFETCH(bool, present);
  QFETCH(QString, stored);
  QFETCH(QString, expected);
  MemoryRegistry hive;
  if (present) hive.put("Edit_Text", stored.toStdString());
  OptionsForm<QWidget> form(hive);
  form.storage.restore();
  QCOMPARE(form.edit->text(), expected);
}

void FormStorageTest::savesExactTextsInOrder() {
  MemoryRegistry hive;
  OptionsForm<QWidget> form(hive);
  form.list->setItemIndex(-1);
  form.box->setChecked(true);
  // Saving trims the ends as restoring does, but keeps the two spaces between the words.
  form.edit->setText(QStringLiteral("  two  words \t"));
  QVERIFY(form.storage.save());
  // The whole section is compared, so a name too many fails as well as a wrong text. FormVersion
  // is written although the form never set one.
  const MemoryRegistry::Values expected{{"FormVersion", std::string("0")},
                                        {"List_ItemIndex", std::string("-1")},
                                        {"Box_Checked", std::string("True")},
                                        {"Edit_Text", std::string("two  words")}};
  QVERIFY(hive.values(MemoryRegistry::kOptions) == expected);
  QCOMPARE(hive.writeCount, 1);  // one write for the whole window

  form.box->setChecked(false);
  form.list->setItemIndex(5);
  QVERIFY(form.storage.save());
  QCOMPARE(hive.text("Box_Checked"), std::optional<std::string>("False"));
  QCOMPARE(hive.text("List_ItemIndex"), std::optional<std::string>("5"));
  // The second save replaces the same four names and adds none.
  QCOMPARE(hive.names().size(), size_t{4});
}

// The version is read like an item index, trimmed and 0 when it is no number. Only a negative one
// stops the restore, so " -3 " blocks while "abc" does not.
void FormStorageTest::formVersion_data() {
  QTest::addColumn<bool>("present");
  QTest::addColumn<QString>("version");
  QTest::addColumn<bool>("restores");
  QTest::newRow("missing") << false << "" << true;
  QTest::newRow("0") << true << "0" << true;
  QTest::newRow("5") << true << "5" << true;
  QTest::newRow("not a number counts as 0") << true << "abc" << true;
  QTest::newRow("-1 blocks") << true << "-1" << false;
  QTest::newRow("padded -3 blocks") << true << " -3 " << false;
}

void FormStorageTest::formVersion() {
  QFETCH(bool, present);
  QFETCH(QString, version);
  QFETCH(bool, restores);
  MemoryRegistry hive;
  if (present) hive.put("FormVersion", version.toStdString());
  hive.put("List_ItemIndex", "4");
  hive.put("Box_Checked", "True");
  hive.put("Edit_Text", "stored");
  OptionsForm<QWidget> form(hive);
  // A blocked restore still counts as a success. What shows the block is that all three controls
  // keep their starting values, each of which differs from the stored one.
  QVERIFY(form.storage.restore());
  QCOMPARE(form.list->itemIndex(), restores ? 4 : 2);
  QCOMPARE(form.box->isChecked(), restores);
  QCOMPARE(form.edit->text(), restores ? QStringLiteral("stored") : QStringLiteral("design"));
}

void FormStorageTest::unreadableValueIsSkippedOthersApplied() {
  MemoryRegistry hive;
  hive.put("List_ItemIndex", "4");
  hive.put("Box_Checked", "True");
  hive.put("Edit_Text", "stored");
  // One value that can't be read costs only itself: the other two are applied, restore() returns
  // true and no error is reported. A hive that can't be read at all is handled differently, as the
  // next test shows.
  hive.unreadableNames = {"List_ItemIndex"};
  OptionsForm<QWidget> form(hive);
  QVERIFY(form.storage.restore());
  QCOMPARE(form.list->itemIndex(), 2);
  QVERIFY(form.box->isChecked());
  QCOMPARE(form.edit->text(), QStringLiteral("stored"));
  QVERIFY(form.errors.isEmpty());
}

void FormStorageTest::unreadableHiveIsReportedAndChangesNothing() {
  MemoryRegistry hive;
  hive.put("List_ItemIndex", "4");
  hive.throwOnRead = true;
  OptionsForm<QWidget> form(hive);
  // With the whole read failing, restore() returns false, applies nothing and reports once, with
  // the section's path and the reason in the message.
  QVERIFY(!form.storage.restore());
  QCOMPARE(form.list->itemIndex(), 2);
  QCOMPARE(form.errors.size(), 1);
  QVERIFY(form.errors.first().contains(QStringLiteral("HKEY_CURRENT_USER\\Software\\Nullvane\\Options")));
  QVERIFY(form.errors.first().contains(QStringLiteral("not readable")));
}

void FormStorageTest::refusedWriteIsReportedAndRetriedAtTheEnd() {
  MemoryRegistry hive;
  int attempts = 0;
  {
    OptionsForm<QWidget> form(hive);
    form.storage.restore();
    hive.refuseWrites = true;
    QVERIFY(!form.storage.save());
    QCOMPARE(form.errors.size(), 1);
    QVERIFY(form.errors.first().startsWith(QStringLiteral("The options could not be saved")));
    // A failed save stays pending, and that is what makes the destructor try again.
    QVERIFY(form.storage.savePending());
    hive.refuseWrites = false;
    // Read after the refused save, so the check below counts only the write made at destruction,
    // whether or not the refused one was counted.
    attempts = hive.writeCount;
    // Changed after the failed save: finding "True" at the end proves that the last save reads the
    // controls afresh and does not repeat the earlier values.
    form.box->setChecked(true);
  }  // destruction saves what the failed save could not
  QCOMPARE(hive.writeCount, attempts + 1);
  QCOMPARE(hive.text("Box_Checked"), std::optional<std::string>("True"));
}

void FormStorageTest::windowsShareTheSectionWithoutOverwriting() {
  MemoryRegistry hive;
  {
    OptionsForm<QWidget> first(hive);
    first.box->setChecked(true);
    first.storage.save();
    // Both windows write to the same section. The second save must replace FormVersion, not add
    // another, and must leave Box_Checked alone although this window knows no such control.
    PlacementWindow second(hive);
    second.storage.save();
  }
  const auto names = hive.names();
  QCOMPARE(std::count(names.begin(), names.end(), std::string("FormVersion")), 1);
  QCOMPARE(hive.text("Box_Checked"), std::optional<std::string>("True"));
  QVERIFY(hive.text("NormPos").has_value());
}

void FormStorageTest::restoresOnEveryShowBeforeTheShowHandler() {
  MemoryRegistry hive;
  hive.put("List_ItemIndex", "1");
  OptionsForm<QWidget> form(hive);
  // No call to restore() here: showing the window is enough to start it.
  form.show();
  QCOMPARE(form.indexAtShow, 1);
  form.hide();
  // Changed while the window is hidden, so the second show has to read the hive again; values kept
  // from the first show would give 1.
  hive.put("List_ItemIndex", "3");
  form.show();
  QCOMPARE(form.indexAtShow, 3);
  QCOMPARE(form.list->itemIndex(), 3);
}

void FormStorageTest::dialogSavesOnEveryEnding_data() {
  QTest::addColumn<QString>("ending");
  QTest::newRow("accept") << "accept";
  QTest::newRow("reject") << "reject";
  QTest::newRow("Escape") << "escape";
  QTest::newRow("close box") << "close";
}

void FormStorageTest::dialogSavesOnEveryEnding() {
  QFETCH(QString, ending);
  MemoryRegistry hive;
  OptionsForm<QDialog> dialog(hive);
  dialog.show();
  dialog.box->setChecked(true);
  // Taken after the show and the change, so that the difference is exactly what the ending writes.
  const int before = hive.writeCount;
  if (ending == "accept") dialog.accept();
  if (ending == "reject") dialog.reject();
  if (ending == "escape") QTest::keyClick(&dialog, Qt::Key_Escape);
  if (ending == "close") dialog.close();
  QVERIFY(!dialog.isVisible());
  // One write, not two. Escape and the close box also reach QDialog's reject(), so a save tied to
  // more than one of these paths would show up here.
  QCOMPARE(hive.writeCount, before + 1);
  QCOMPARE(hive.text("Box_Checked"), std::optional<std::string>("True"));
  QVERIFY(!dialog.storage.savePending());
}

void FormStorageTest::windowSavesOnlyWhenTheCloseIsAllowed() {
  MemoryRegistry hive;
  PlacementWindow window(hive);
  window.show();
  window.refuseClose = true;
  // The refused close must not save. Neither must hiding, so the count stays 0 until a close goes
  // through.
  QVERIFY(!window.close());
  QVERIFY(window.isVisible());
  QCOMPARE(hive.writeCount, 0);
  window.hide();  // hiding, as to the tray, is no close
  QCOMPARE(hive.writeCount, 0);
  window.show();
  window.refuseClose = false;
  QVERIFY(window.close());
  QCOMPARE(hive.writeCount, 1);
  // The save made by the close records the window as no longer visible, although it was on screen
  // when close() was called.
  QCOMPARE(hive.text("Visible"), std::optional<std::string>("0"));
}

void FormStorageTest::destructionSavesOnlyWhenNothingWasSaved() {
  {  // restored, never saved: saved at the end, marked as such
    MemoryRegistry hive;
    { PlacementWindow window(hive); window.show(); }
    QCOMPARE(hive.writeCount, 1);
    QCOMPARE(hive.text("Visible"), std::optional<std::string>("1"));
  }
  {  // saved after the last restore: nothing more at the end
    MemoryRegistry hive;
    {
      PlacementWindow window(hive);
      window.show();
      // The close has saved already and nothing was restored since, so destruction adds no second
      // write and Visible stays "0".
      window.close();
    }
    QCOMPARE(hive.writeCount, 1);
    QCOMPARE(hive.text("Visible"), std::optional<std::string>("0"));
  }
  {  // restored again after the save: saved once more
    MemoryRegistry hive;
    {
      OptionsForm<QDialog> dialog(hive);
      dialog.show();
      dialog.accept();
      // Showing the dialog again restores again, which makes a save due once more. accept() gives
      // the first write and destruction the second, so the count is 2.
      dialog.show();
      dialog.box->setChecked(true);
      dialog.hide();  // no ending of the dialog, so no save
    }
    QCOMPARE(hive.writeCount, 2);
    QCOMPARE(hive.text("Box_Checked"), std::optional<std::string>("True"));
  }
}

void FormStorageTest::placementRoundTrip() {
  MemoryRegistry hive;
  QRect outer;  // NormPos is the outer rectangle, frame included
  {
    PlacementWindow window(hive);
    window.setGeometry(50, 60, 400, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Read once the window is exposed, when the frame around it is known, and before the close
    // takes it off the screen.
    outer = window.frameGeometry();
    QVERIFY(window.close());
  }
  // Right and bottom are stored one past the last pixel, so they are built from left plus width.
  // QRect::right() would be one short: left 50 and width 400 give 450, not 449.
  const std::string norm = QStringLiteral("%1,%2,%3,%4")
                               .arg(outer.left())
                               .arg(outer.top())
                               .arg(outer.left() + outer.width())
                               .arg(outer.top() + outer.height())
                               .toStdString();
  const std::string ppi = std::to_string(FormStorage::currentPixelsPerInch());
  // Each position is stored twice with the same text, under the name for this screen size and
  // under the plain one. MinMaxPos is -1 throughout for a window that was never minimised or
  // maximised.
  const MemoryRegistry::Values expected{
      {"FormVersion", std::string("0")},        {"Flags", std::string("0")},
      {"ShowCmd", std::string("1")},            {"PixelsPerInch", ppi},
      {sized("MinMaxPos"), std::string("-1,-1,-1,-1")}, {"MinMaxPos", std::string("-1,-1,-1,-1")},
      {sized("NormPos"), norm}, {"NormPos", norm},
      {"Visible", std::string("0")}};
  QVERIFY(hive.values(MemoryRegistry::kOptions) == expected);

  PlacementWindow again(hive);
  QVERIFY(!again.storage.placementRestored());
  again.show();
  QVERIFY(again.storage.placementRestored());
  QVERIFY(QTest::qWaitForWindowExposed(&again));
  // The window manager may move the window some time after the show, so the comparison is retried.
  // The client rectangle checked next would be off if the frame were counted twice or left out.
  QTRY_COMPARE(again.frameGeometry(), outer);
  QCOMPARE(again.geometry(), QRect(50, 60, 400, 300));
  QVERIFY(again.errors.isEmpty());
}

// Stored texts are left, top, right, bottom, while QRect takes a width and height: "10,20,410,320"
// is 400x300 at 10,20.
void FormStorageTest::placementSizedNameFirst_data() {
  QTest::addColumn<QString>("sizedName");
  QTest::addColumn<QString>("sizedText");
  QTest::addColumn<QRect>("expected");
  QTest::newRow("this screen's size wins") << "NormPos" + screenTag() << "10,20,410,320" << QRect(10, 20, 400, 300);
  QTest::newRow("another screen's size is not used") << QStringLiteral("NormPos(1x1)") << "10,20,410,320" << QRect(30, 40, 500, 350);
  QTest::newRow("an empty sized value falls back") << "NormPos" + screenTag() << "" << QRect(30, 40, 500, 350);
}

void FormStorageTest::placementSizedNameFirst() {
  QFETCH(QString, sizedName);
  QFETCH(QString, sizedText);
  QFETCH(QRect, expected);
  MemoryRegistry hive;
  hive.put(sizedName.toStdString(), sizedText.toStdString());
  // The plain value is always there, so each row shows which of the two names was used: 500x350
  // means the plain one.
  hive.put("NormPos", "30,40,530,390");
  PlacementWindow window(hive);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTRY_COMPARE(window.frameGeometry(), expected);  // the stored rectangle is the outer one
}

void FormStorageTest::placementPixelsPerInch_data() {
  QTest::addColumn<QString>("ppi");
  QTest::addColumn<bool>("applied");
  const int current = FormStorage::currentPixelsPerInch();
  QTest::newRow("same density") << QString::number(current) << true;
  // The null string marks "do not store it", as the test asks isNull(), not isEmpty(). A missing
  // density counts as the current one, but text that is no number makes the placement be dropped.
  QTest::newRow("missing counts as the same") << QString() << true;
  // Switches to 96 when the screen itself is at 120, so that the stored density differs from the
  // current one on any screen.
  QTest::newRow("saved at 120 on this screen") << QString::number(current == 120 ? 96 : 120) << false;
  QTest::newRow("not a number") << "abc" << false;
}

void FormStorageTest::placementPixelsPerInch() {
  QFETCH(QString, ppi);
  QFETCH(bool, applied);
  MemoryRegistry hive;
  hive.put("NormPos", "15,25,415,325");
  if (!ppi.isNull()) hive.put("PixelsPerInch", ppi.toStdString());
  PlacementWindow window(hive);
  // Set before the show and unlike the stored rectangle, so a dropped placement can be seen by
  // this one staying.
  window.setGeometry(100, 110, 350, 250);
  window.show();
  QCOMPARE(window.storage.placementRestored(), applied);
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  if (applied) {
    QTRY_COMPARE(window.frameGeometry(), QRect(15, 25, 400, 300));  // the outer rectangle
  } else {
    QCOMPARE(window.geometry(), QRect(100, 110, 350, 250));
  }
}

void FormStorageTest::placementOffEveryScreenComesBack_data() {
  QTest::addColumn<QString>("normPos");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last pixel inside, so one is added to get the edge: 1919 becomes 1920 on
  // a screen that wide. The rows are built from these edges to be off the screen whatever its
  // size.
  const int r = area.right() + 1;
  const int b = area.bottom() + 1;
  QTest::newRow("far right and below") << QStringLiteral("%1,%2,%3,%4").arg(r + 2000).arg(b + 2000).arg(r + 2400).arg(b + 2300);
  QTest::newRow("far left and above") << "-3000,-2500,-2600,-2200";
  QTest::newRow("only a corner showing") << QStringLiteral("%1,%2,%3,%4").arg(r - 10).arg(b - 10).arg(r + 390).arg(b + 290);
  // With r at 1920 this runs from 2020 to 5960, a width of 3940, so moving it back is not enough;
  // it has to shrink too.
  QTest::newRow("larger than the screen") << QStringLiteral("%1,%2,%3,%4").arg(r + 100).arg(10).arg(r + 200 + 2 * r).arg(10 + 2 * b);
}

void FormStorageTest::placementOffEveryScreenComesBack() {
  QFETCH(QString, normPos);
  MemoryRegistry hive;
  hive.put("NormPos", normPos.toStdString());
  PlacementWindow window(hive);
  window.show();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect g = window.geometry();
  // The window manager may shift a window that fills the screen by its frame.
  const bool onScreen = area.contains(g.topLeft()) && g.width() <= area.width() && g.height() <= area.height() &&
                        (g.size() == area.size() || area.contains(g));
  QVERIFY2(onScreen, qPrintable(QStringLiteral("%1,%2 %3x%4 not in %5,%6 %7x%8")
                                            .arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())
                                            .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())));
}

void FormStorageTest::placementWithLeftNotBeforeRightIsIgnored() {
  MemoryRegistry hive;
  // Left 500 lies past right 400, which would be a width of -100. The whole placement is refused
  // and the window keeps the geometry set below.
  hive.put("NormPos", "500,10,400,300");
  PlacementWindow window(hive);
  window.setGeometry(20, 30, 320, 240);
  window.show();
  QVERIFY(!window.storage.placementRestored());
  QCOMPARE(window.geometry(), QRect(20, 30, 320, 240));
}

void FormStorageTest::fixedSizeWindowTakesOnlyThePosition() {
  MemoryRegistry hive;
  // Stored as 660x450, but a fixed-size window takes only the corner 40,50 and stays at 320x240.
  hive.put("NormPos", "40,50,700,500");
  PlacementWindow window(hive);
  window.setFixedSize(320, 240);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTRY_COMPARE(window.frameGeometry().topLeft(), QPoint(40, 50));
  QCOMPARE(window.size(), QSize(320, 240));
}

// 3 maximises, and 2, 6 and 7 minimise. Any other number here, and text that is no number, shows
// the window normally.
void FormStorageTest::showCmd_data() {
  QTest::addColumn<QString>("showCmd");
  QTest::addColumn<int>("state");
  QTest::newRow("1 normal") << "1" << int(Qt::WindowNoState);
  QTest::newRow("5 normal") << "5" << int(Qt::WindowNoState);
  QTest::newRow("9 normal") << "9" << int(Qt::WindowNoState);
  QTest::newRow("4 other") << "4" << int(Qt::WindowNoState);
  QTest::newRow("junk") << "max" << int(Qt::WindowNoState);
  QTest::newRow("3 maximised") << "3" << int(Qt::WindowMaximized);
  QTest::newRow("2 minimised") << "2" << int(Qt::WindowMinimized);
  QTest::newRow("6 minimised") << "6" << int(Qt::WindowMinimized);
  QTest::newRow("7 minimised") << "7" << int(Qt::WindowMinimized);
}

void FormStorageTest::showCmd() {
  QFETCH(QString, showCmd);
  QFETCH(int, state);
  MemoryRegistry hive;
  hive.put("ShowCmd", showCmd.toStdString());
  hive.put("NormPos", "60,70,460,370");
  PlacementWindow window(hive);
  window.show();
  // The mask leaves out other state flags, such as the active one, which may be set or not at this
  // moment.
  QCOMPARE(int(window.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)), state);
  // Coming back from minimised or maximised goes to the stored normal
  // rectangle (stored with the frame, restored as the client inside it).
  const QSize frame = nullvane::ui::OuterSize::frameExtent(&window);
  // If the frame adds 2x30, the normal client size has to be 398x270 for the sum to be the stored
  // 400x300.
  QCOMPARE(window.normalGeometry().size() + frame, QSize(400, 300));
}

void FormStorageTest::savedShowCmdFollowsTheState() {
  struct Case {
    Qt::WindowStates state;
    const char* showCmd;
    const char* flags;
  };
  // Minimised wins over maximised in ShowCmd. Flags "2" is then what tells a minimised window that
  // was maximised from one that was not.
  const Case cases[] = {{Qt::WindowNoState, "1", "0"},
                        {Qt::WindowMaximized, "3", "0"},
                        {Qt::WindowMinimized, "2", "0"},
                        {Qt::WindowMinimized | Qt::WindowMaximized, "2", "2"}};
  for (const Case& c : cases) {
    MemoryRegistry hive;
    PlacementWindow window(hive);
    window.setGeometry(70, 80, 400, 300);
    window.show();
    // Comes after the normal geometry is set: the saved NormPos must still be that rectangle and
    // not the maximised or minimised one.
    window.setWindowState(c.state);
    QVERIFY(window.storage.save());
    QCOMPARE(hive.text("ShowCmd"), std::optional<std::string>(c.showCmd));
    QCOMPARE(hive.text("Flags"), std::optional<std::string>(c.flags));
    // The normal rectangle with the frame around it.
    const QPoint corner = window.geometry().topLeft() - window.frameGeometry().topLeft();
    const QSize frame = nullvane::ui::OuterSize::frameExtent(&window);
    // With a frame of 1 at the left, 29 on top and 2x30 in all, the client at 70,80 gives an outer
    // corner of 69,51 and a size of 402x330, stored as "69,51,471,381".
    const QRect outer(QPoint(70, 80) - corner, QSize(400, 300) + frame);
    QCOMPARE(hive.text("NormPos"), std::optional<std::string>(QStringLiteral("%1,%2,%3,%4")
                                                                  .arg(outer.left())
                                                                  .arg(outer.top())
                                                                  .arg(outer.left() + outer.width())
                                                                  .arg(outer.top() + outer.height())
                                                                  .toStdString()));
  }
}

void FormStorageTest::placementOnlyAtTheFirstShow() {
  MemoryRegistry hive;
  hive.put("NormPos", "10,20,410,320");
  PlacementWindow window(hive);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Waits until the stored position has taken effect, so that a late move can't overrun the
  // geometry set next.
  QTRY_COMPARE(window.frameGeometry().topLeft(), QPoint(10, 20));
  window.setGeometry(200, 150, 420, 310);
  window.hide();  // to the tray and back
  window.show();
  // The controls are restored at each show, but the placement only at the first. Otherwise a
  // window brought back from the tray would jump to 10,20.
  QCOMPARE(window.geometry(), QRect(200, 150, 420, 310));
}

// QTEST_MAIN creates the application object before any slot runs; the data slots need it too, as
// they ask for the screen's size and density.
QTEST_MAIN(FormStorageTest)
#include "form_storage_test.moc"
