// What screen readers and keyboard users get from the dialogs and the
// toolkit, read in the process through Qt's accessibility interfaces (the
// AT-SPI side is tested in tests/gui/a11y): mnemonics that never clash within
// a window, values that read as shown, the hex view's text, the route map's
// steps, open menus among the window's children, presses that come after the
// answer, and Shift+F10 as the context-menu key.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "tests/gui/dialogs/memory_registry.h"
#include "ui/dialogs/about_u.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/toolkit/accessibility.h"
#include "ui/toolkit/cluster_spin_edit.h"
#include "ui/toolkit/hex_view.h"
#include "ui/toolkit/radio_group.h"

using nullvane::RadioGroup;
using nullvane::TfrmSettings;
using nullvane::TfrmWizard;
using nullvane::test::MemoryRegistry;

namespace {

// Every mnemonic a user can press in `window` as it is shown now, with the
// text that carries it.
QMultiMap<QString, QString> mnemonicsInSight(QWidget* window) {
  QMultiMap<QString, QString> found;
  const auto add = [&](const QString& text) {
    const QKeySequence key = QKeySequence::mnemonic(text);
    if (!key.isEmpty()) found.insert(key.toString(), text);
  };
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
    if (auto* group = qobject_cast<QGroupBox*>(w)) add(group->title());
  }
  return found;
}

QStringList clashes(const QMultiMap<QString, QString>& mnemonics) {
  QStringList problems;
  for (const QString& key : mnemonics.uniqueKeys())
    if (mnemonics.count(key) > 1) problems << key + ": " + QStringList(mnemonics.values(key)).join(QStringLiteral(", "));
  return problems;
}

}  // namespace

class AccessibilityTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { nullvane::ui::installAccessibility(*qApp); }

  void mnemonicsForItems_data() {
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("taken");
    QTest::addColumn<QStringList>("marked");
    QTest::newRow("word starts first") << QStringList{"One Pass Zeros", "One Pass Random"} << QString()
                                       << QStringList{"&One Pass Zeros", "One &Pass Random"};
    QTest::newRow("then any letter or digit, taken ones passed over")
        << QStringList{"NTFS", "FAT", "FAT32"} << QStringLiteral("BNFQ") << QStringList{"N&TFS", "F&AT", "FAT&32"};
    QTest::newRow("case does not matter") << QStringList{"Idle", "Higher", "Higest"} << QStringLiteral("h")
                                          << QStringList{"&Idle", "Hi&gher", "Hig&est"};
    QTest::newRow("an ampersand stays text") << QStringList{"R&D"} << QString() << QStringList{"&R&&D"};
    QTest::newRow("nothing left: unmarked") << QStringList{"ab", "ba"} << QStringLiteral("b")
                                             << QStringList{"&ab", "ba"};
  }
  void mnemonicsForItems() {
    QFETCH(QStringList, items);
    QFETCH(QString, taken);
    QFETCH(QStringList, marked);
    QCOMPARE(RadioGroup::withMnemonics(items, taken), marked);
    for (int i = 0; i < items.size(); ++i) QCOMPARE(nullvane::ui::withoutMnemonic(marked.at(i)), items.at(i));
  }

  // The choices keep their plain texts for everything that reads them.
  void radioItemsReadWithoutMarks() {
    RadioGroup group(QStringLiteral("Pick"));
    group.setItems(RadioGroup::withMnemonics({"NTFS", "FAT"}, QString()));
    group.setItemIndex(1);
    QCOMPARE(group.items(), (QStringList{"NTFS", "FAT"}));
    QCOMPARE(group.itemText(), QStringLiteral("FAT"));
    QCOMPARE(group.itemButton(1)->text(), QStringLiteral("&FAT"));
  }

  void noMnemonicClashInSettings() {
    MemoryRegistry hive;
    TfrmSettings settings(hive);
    const auto mnemonics = mnemonicsInSight(&settings);
    QVERIFY2(clashes(mnemonics).isEmpty(), qPrintable(clashes(mnemonics).join('\n')));
    // Every check box and choice has one.
    for (QAbstractButton* b : settings.findChildren<QAbstractButton*>())
      if (b != settings.btnOk) QVERIFY2(!QKeySequence::mnemonic(b->text()).isEmpty(), qPrintable(b->text()));
  }

  void noMnemonicClashOnAnyWizardPage() {
    MemoryRegistry hive;
    TfrmWizard wizard(hive);
    QVERIFY(wizard.preparePages(false, false, false));
    for (nullvane::WizardPage* page : wizard.JvWizard1->pages()) {
      wizard.JvWizard1->setActivePage(page);
      const auto mnemonics = mnemonicsInSight(&wizard);
      QVERIFY2(clashes(mnemonics).isEmpty(), qPrintable(page->title() + ": " + clashes(mnemonics).join('\n')));
      for (QRadioButton* choice : page->findChildren<QRadioButton*>())
        QVERIFY2(!QKeySequence::mnemonic(choice->text()).isEmpty(), qPrintable(choice->text()));
    }
  }

  // The number reads as the box shows it, inside the bounds that hold it.
  void clusterNumberReadsAsShown() {
    nullvane::ui::ClusterSpinEdit spin;
    spin.setValue(2);  // equal bounds: any number stands
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&spin);
    QVERIFY(iface != nullptr && iface->valueInterface() != nullptr);
    QCOMPARE(iface->valueInterface()->currentValue().toInt(), 2);
    QVERIFY(iface->valueInterface()->minimumValue().toInt() <= 2);
    QVERIFY(iface->valueInterface()->maximumValue().toInt() >= 2);
    spin.setMinValue(0);
    spin.setMaxValue(10);
    spin.setValue(7);
    QCOMPARE(iface->valueInterface()->currentValue().toInt(), 7);
    QCOMPARE(iface->valueInterface()->minimumValue().toInt(), 0);
    QCOMPARE(iface->valueInterface()->maximumValue().toInt(), 10);
    iface->valueInterface()->setCurrentValue(4);
    QCOMPARE(spin.value(), 4);
  }

  // The hex view reads as the rows in sight, the caret where it is drawn.
  void hexViewExposesTheRowsInSight() {
    nullvane::ui::HexView view;
    view.resize(600, 200);
    QByteArray bytes(4096, '\0');
    bytes[0] = 'N';
    bytes[17] = 'V';
    view.loadFromBuffer(bytes);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(iface != nullptr);
    QAccessibleTextInterface* text = iface->textInterface();
    QVERIFY(text != nullptr);
    QVERIFY(iface->state().readOnly);
    const QString all = text->text(0, text->characterCount());
    const QStringList rows = all.split('\n');
    QCOMPARE(rows.size(), view.visibleRowCount());
    QVERIFY(view.visibleRowCount() > 1 && view.visibleRowCount() < view.rowCount());
    QCOMPARE(rows.at(0), view.rowText(0));
    QCOMPARE(rows.at(1), view.rowText(1));
    QVERIFY(rows.at(0).startsWith(QStringLiteral("0x000  4E 00")));
    view.setCaretPosition(17);
    QCOMPARE(all.mid(text->cursorPosition(), 2), QStringLiteral("56"));
    // Scrolled, the text is the rows now in sight.
    view.setCaretPosition(4095);
    QCOMPARE(text->text(0, text->characterCount()).split('\n').last(), view.rowText(view.rowCount() - 1));
  }

  void routeMapListsTheStepsInUse() {
    MemoryRegistry hive;
    TfrmWizard wizard(hive);
    QVERIFY(wizard.preparePages(false, true, false));
    QAccessibleInterface* map = QAccessible::queryAccessibleInterface(wizard.JvWizardRouteMapNodes1);
    QVERIFY(map != nullptr);
    QCOMPARE(map->role(), QAccessible::List);
    QCOMPARE(map->childCount(), 2);
    QCOMPARE(map->child(0)->text(QAccessible::Name), QStringLiteral("File System"));
    QCOMPARE(map->child(1)->text(QAccessible::Name), QStringLiteral("Finish"));
    QVERIFY(map->child(0)->state().selected);
    QVERIFY(!map->child(1)->state().selected);
    QCOMPARE(map->indexOfChild(map->child(1)), 1);
    wizard.JvWizard1->setActivePage(wizard.JvWizardInteriorPage3);
    QVERIFY(!map->child(0)->state().selected);
    QVERIFY(map->child(1)->state().selected);
    QCOMPARE(map->text(QAccessible::Description), QStringLiteral("Step 2 of 2: Finish"));
  }

  // An AT-SPI press is answered before the button acts: a dialog it opens
  // must not hold the answer back.
  void pressComesAfterTheAnswer() {
    MemoryRegistry hive;
    TfrmSettings settings(hive);
    QSignalSpy clicked(settings.btnOk, &QPushButton::clicked);
    QAccessibleInterface* ok = QAccessible::queryAccessibleInterface(settings.btnOk);
    QVERIFY(ok != nullptr && ok->actionInterface() != nullptr);
    QCOMPARE(ok->text(QAccessible::Name), QStringLiteral("OK"));
    ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicked.count(), 0);
    QTRY_COMPARE(clicked.count(), 1);
  }

  // An open popup menu is a child of the window that opened it, its items
  // named without their marks; closed, it is gone again.
  void openMenuIsAChildOfItsWindow() {
    MemoryRegistry hive;
    TfrmSettings settings(hive);
    settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&settings);
    const int before = window->childCount();
    QMenu menu(&settings);
    menu.addAction(QStringLiteral("&Copy"));
    menu.popup(settings.mapToGlobal(QPoint(10, 10)));
    QTRY_VERIFY(menu.isVisible());
    QCOMPARE(window->childCount(), before + 1);
    QAccessibleInterface* shown = window->child(before);
    QVERIFY(shown != nullptr);
    QCOMPARE(shown->object(), &menu);
    QCOMPARE(shown->parent()->object(), &settings);
    QCOMPARE(window->indexOfChild(shown), before);
    QCOMPARE(shown->childCount(), 1);
    QCOMPARE(shown->child(0)->text(QAccessible::Name), QStringLiteral("Copy"));
    QCOMPARE(shown->child(0)->role(), QAccessible::MenuItem);
    menu.hide();
    QCOMPARE(window->childCount(), before);
  }

  // Tab leaves the licence text, and the links are in the round.
  void tabLeavesTheLicenceText() {
    nullvane::TfrmAbout about;
    about.PrepareLicenceView();
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    about.activateWindow();
    about.Memo1->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(about.Memo1));
    QTest::keyClick(about.Memo1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(about.Label5));
    QCOMPARE(about.Memo1->toPlainText().contains(QLatin1Char('\t')), false);
    QTest::keyClick(about.Label5, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(about.Label8));
    QVERIFY(about.Label8->font().underline());  // the focused link shows it
    QVERIFY(!about.Label5->font().underline());
  }

  void shiftF10OpensTheContextMenu() {
    MemoryRegistry hive;
    TfrmSettings settings(hive);
    settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    settings.activateWindow();
    settings.eVolumeLabel->setContextMenuPolicy(Qt::CustomContextMenu);
    settings.eVolumeLabel->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(settings.eVolumeLabel));
    QSignalSpy asked(settings.eVolumeLabel, &QWidget::customContextMenuRequested);
    QTest::keyClick(settings.eVolumeLabel, Qt::Key_F10, Qt::ShiftModifier);
    QCOMPARE(asked.count(), 1);
    QTest::keyClick(settings.eVolumeLabel, Qt::Key_F10);  // F10 alone is no context-menu key
    QCOMPARE(asked.count(), 1);
  }
};

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
