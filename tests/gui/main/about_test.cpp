// The About dialog in its two shapes, the licence text, its keys and links.

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include "tests/support/window_controls.h"

#include "gui_test_support.h"
#include "ui/core/help_addresses.h"
#include "ui/dialogs/about_u.h"
#include "ui/main/Nullvaner_u.h"

using nullvane::test::control;
using nullvane::TfrmAbout;
using nullvane::test::OpenedUrls;


// TfrmAbout is one dialog with two shapes. The Prepare methods set a shape without showing
// anything, which is enough for the checks of texts and sizes; the Show methods also run it as a
// modal dialog.
class AboutTest : public QObject {
  Q_OBJECT

 private slots:
  void licenceTextIsTheFilledInAppendix() {
    const QStringList lines = nullvane::ui::licenceLines();
    // Guards the fixed indexes below: a failed QVERIFY leaves the slot, so a text that is too
    // short is not read past its end.
    QVERIFY(lines.size() > 40);
    QCOMPARE(lines[0], QStringLiteral("    Nullvane v1.5 - makes the data on a drive unrecoverable"));
    QCOMPARE(lines[1], QStringLiteral("    Copyright (C) 2026  The Nullvane developers"));
    QCOMPARE(lines[2], QString());
    QCOMPARE(lines[3], QStringLiteral(
        "    This program is free software: you can redistribute it and/or modify"));
    QVERIFY(lines.contains(
        QStringLiteral("    Nullvane  Copyright (C) 2026  The Nullvane developers")));
    // The notice is filled in, so neither the placeholders for name and year nor the advice to
    // authors of new programs may be left in it.
    QVERIFY(!lines.join('\n').contains(QLatin1Char('<') + QStringLiteral("program>")));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("<year>")));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("If you develop a new program")));
    QCOMPARE(lines.last(), QStringLiteral("<https://www.gnu.org/licenses/why-not-lgpl.html>."));
    // Paragraphs of the notice are indented by four blanks and separated by empty lines.
    QCOMPARE(lines[7], QString());
    QVERIFY(lines[8].startsWith(QStringLiteral("    This program is distributed")));
  }

  void aboutShape() {
    TfrmAbout dialog;
    dialog.PrepareAboutBox();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
    QCOMPARE(dialog.size(), QSize(393, 269));
    QVERIFY(dialog.fixedFrame());
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
    // The dialog has not been shown, so isVisible() would be false for every child. isHidden()
    // tells whether the memo was put away on purpose.
    QVERIFY(dialog.Memo1->isHidden());
    QCOMPARE(dialog.Label6->text(), QStringLiteral("Nullvane v1.5"));
    QCOMPARE(dialog.Label6->pos(), QPoint(108, 9));
    QCOMPARE(dialog.Label5->text(), QStringLiteral("https://github.com/nullvane/nullvane"));
    QCOMPARE(dialog.Label8->text(), QStringLiteral("nullvane@users.noreply.github.com"));
    QCOMPARE(dialog.Label3->geometry(), QRect(127, 74, 132, 39));
    QCOMPARE(dialog.Label3->text().count(QLatin1Char('\n')), 2);
    QCOMPARE(dialog.Image1->geometry(), QRect(8, 64, 97, 105));
    QCOMPARE(dialog.Image2->geometry(), QRect(272, 56, 113, 113));
    QCOMPARE(dialog.Image3->geometry(), QRect(160, 128, 73, 33));
    QCOMPARE(dialog.Shape1->geometry(), QRect(0, 0, 393, 269));
    // OK stays centred near its design place, at the same distance from the bottom.
    QCOMPARE(dialog.btnOk->y(), 269 - (232 - 191));
  }

  void licenceShapeThenAboutAgain() {
    TfrmAbout dialog;
    dialog.PrepareLicenceView();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Licence"));
    QCOMPARE(dialog.size(), QSize(600, 500));
    QVERIFY(!dialog.fixedFrame());
    QVERIFY(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(!dialog.Memo1->isHidden());
    // The memo fills the full width and leaves a strip of 63 at the bottom for the rule and OK, so
    // it is 437 high here and 637 after the resize below.
    QCOMPARE(dialog.Memo1->geometry(), QRect(0, 0, 600, 500 - 63));
    QCOMPARE(dialog.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(dialog.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(dialog.Memo1->isReadOnly());
    QVERIFY(dialog.Memo1->toPlainText().startsWith(QStringLiteral("    Nullvane v1.5")));
    // OK and the rule stay centred below the memo as the window grows.
    const int centreOffset = dialog.btnOk->x() + dialog.btnOk->width() / 2 - dialog.width() / 2;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.resize(900, 700);
    // Resizing a window that is already on screen goes through the window system and may take
    // effect later, so the size is polled before the positions are read.
    QTRY_COMPARE(dialog.size(), QSize(900, 700));
    QCOMPARE(dialog.Memo1->geometry(), QRect(0, 0, 900, 700 - 63));
    QCOMPARE(dialog.btnOk->x() + dialog.btnOk->width() / 2 - dialog.width() / 2, centreOffset);
    // OK keeps the distance from the bottom that it has in the design, 232 - 191 = 41, and so sits
    // at 659. The rule keeps 232 - 176 = 56 and sits at 644.
    QCOMPARE(dialog.btnOk->y(), 700 - (232 - 191));
    QCOMPARE(dialog.Bevel1->y(), 700 - (232 - 176));

    // A maximised licence view opens maximised again...
    dialog.showMaximized();
    dialog.hide();
    dialog.PrepareLicenceView();
    QVERIFY(dialog.windowState() & Qt::WindowMaximized);
    // ...unless the About box came in between.
    dialog.PrepareAboutBox();
    // The About box has a fixed size, so preparing it has to drop the maximised state that the
    // licence view left on the same dialog.
    QCOMPARE(dialog.windowState(), Qt::WindowNoState);
    // Once shown, the window system's frame is known and is part of the size.
    QCOMPARE(dialog.frameGeometry().size(), QSize(393, 269));
    QVERIFY(dialog.Memo1->isHidden());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
  }

  void keysAndModalShowing() {
    TfrmAbout dialog;
    bool checked = false;
    // ShowAboutBox() blocks in its own event loop, so the steps are queued beforehand and run once
    // the dialog is up.
    QTimer::singleShot(0, &dialog, [&] {
      QVERIFY(dialog.isVisible());
      QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
      // A focus widget of null is accepted too, for a window that has not been made active by
      // then.
      QVERIFY(dialog.btnOk->hasFocus() || QApplication::focusWidget() == nullptr);
      // Escape does not close it.
      QTest::keyClick(&dialog, Qt::Key_Escape);
      QVERIFY(dialog.isVisible());
      // A QVERIFY that fails inside the lambda leaves the lambda alone, not the slot. The flag
      // shows that the checks above it were all passed.
      checked = true;
      // Space on OK does.
      dialog.btnOk->setFocus();
      QTest::keyClick(dialog.btnOk, Qt::Key_Space);
    });
    // If no key closes the dialog, this ends it after 20 seconds with 99. The case then fails on
    // the result instead of hanging.
    QTimer::singleShot(20000, &dialog, [&] { dialog.done(99); });
    dialog.ShowAboutBox();
    QVERIFY(checked);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    QTimer::singleShot(0, &dialog, [&] {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("Licence"));
      QTest::keyClick(dialog.btnOk, Qt::Key_Return);
    });
    QTimer::singleShot(20000, &dialog, [&] { dialog.done(99); });
    dialog.ShowLicenceView();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }

  // Help opens the guide installed beside the program (share/doc/nullvane
  // from its bin folder) when it is there, the online guide when not.
  void userGuideIsTheInstalledFileWhenThereIsOne() {
    // A temporary folder plays the installation, so the case itself decides whether a guide is
    // there.
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QString bin = prefix.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QCOMPARE(nullvane::ui::userGuideAddressFor(bin),
             QStringLiteral("https://github.com/nullvane/nullvane/blob/main/docs/user-guide.md"));
    QCOMPARE(nullvane::ui::userGuideAddressFor(bin), nullvane::ui::onlineUserGuideAddress());
    const QString docs = prefix.filePath(QStringLiteral("share/doc/nullvane"));
    // mkpath() makes a folder with the name of the guide. It has to be removed again below before
    // a file of that name can be created.
    QVERIFY(QDir().mkpath(docs + QStringLiteral("/user-guide.html")));
    QCOMPARE(nullvane::ui::userGuideAddressFor(bin), nullvane::ui::onlineUserGuideAddress());  // a folder is no guide
    QVERIFY(QDir().rmdir(docs + QStringLiteral("/user-guide.html")));
    QFile guide(docs + QStringLiteral("/user-guide.html"));
    // The file stays empty: it is enough that it exists, since its content is not looked at when
    // the address is chosen.
    QVERIFY(guide.open(QIODevice::WriteOnly));
    guide.close();
    QCOMPARE(nullvane::ui::userGuideAddressFor(bin),
             QUrl::fromLocalFile(docs + QStringLiteral("/user-guide.html")).toString());
  }

  // From the build tree (as this test runs), Help opens the guide built in
  // the tree when the build made one, else the online guide.
  void userGuideFromTheBuildTreeIsTheBuiltOne() {
    // A build may or may not have made the guide, so the expected address is worked out from what
    // is on the disk, and both outcomes are right.
    const QString built = nullvane::ui::builtUserGuidePath();
    const QString expected = QFileInfo(built).isFile() ? QUrl::fromLocalFile(built).toString()
                                                       : nullvane::ui::onlineUserGuideAddress();
    QCOMPARE(nullvane::ui::userGuideAddress(), expected);
    // A folder outside the tree never takes it.
    QTemporaryDir elsewhere;
    QCOMPARE(nullvane::ui::userGuideAddressFor(elsewhere.path()), nullvane::ui::onlineUserGuideAddress());
    // The comparisons above hold with or without a built guide. Only the check below needs one, so
    // the skip comes this late.
    if (!QFileInfo(built).isFile()) QSKIP("this build wrote no guide (no markdown tool)");
    QVERIFY(nullvane::ui::userGuideAddress().startsWith(QStringLiteral("file:")));
  }

  void linksOpenTheHomePageAndAMail() {
    // Collects the addresses that the clicks open, so it has to exist before the first click.
    OpenedUrls opened;
    TfrmAbout dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(dialog.Label5, Qt::LeftButton);
    QTest::mouseClick(dialog.Label8, Qt::LeftButton);
    // Label8 shows the bare mail address; the click puts "mailto:" in front of it, so that a mail
    // program opens.
    QCOMPARE(opened.urls, (QStringList{"https://github.com/nullvane/nullvane", "mailto:nullvane@users.noreply.github.com"}));
    QCOMPARE(dialog.Label5->cursor().shape(), Qt::PointingHandCursor);
  }

  void menuEntriesShowTheDialog() {
    nullvane::test::FakeDriveSource drives;
    nullvane::TfrmMain w(drives);
    TfrmAbout about(&w);
    // The two menu entries tested here need only the About window, so the other three windows are
    // passed as null.
    w.attachWindows(nullptr, nullptr, nullptr, &about);
    QString seen;
    // trigger() does not return while the modal dialog is open. The title is therefore read, and
    // OK clicked, from a timer set beforehand, and the second entry needs a new one because a
    // single shot fires once.
    QTimer::singleShot(0, &about, [&] {
      seen = about.windowTitle();
      about.btnOk->click();
    });
    control<QAction>(w, "GNUGENERALPUBLICLICENSE1")->trigger();
    QCOMPARE(seen, QStringLiteral("Licence"));
    QTimer::singleShot(0, &about, [&] {
      seen = about.windowTitle();
      about.btnOk->click();
    });
    control<QAction>(w, "About1")->trigger();
    QCOMPARE(seen, QStringLiteral("About"));
  }

  void screenshots() {
    TfrmAbout dialog;
    dialog.PrepareAboutBox();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    nullvane::test::saveScreenshot(dialog, QStringLiteral("about_box"));
    // The same dialog is used for both pictures, so it is hidden before it gets its other shape.
    // The pictures are saved for looking at and are not compared with anything.
    dialog.hide();
    dialog.PrepareLicenceView();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    nullvane::test::saveScreenshot(dialog, QStringLiteral("about_licence"));
  }
};

NULLVANE_GUI_TEST_MAIN(AboutTest)
#include "about_test.moc"
