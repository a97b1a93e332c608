// Pictures of the settings dialog and of each wizard page, written into the
// build tree's screenshots/ folder for a person to look at.

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "tests/gui/dialogs/memory_registry.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"

using nullvane::TfrmSettings;
using nullvane::TfrmWizard;
using nullvane::WizardButton;
using nullvane::test::MemoryRegistry;

namespace {

// Saves the window and checks the picture is the window and not blank.
void writePicture(QWidget& window, const QString& name) {
  // QVERIFY returns only from this helper when it fails, so the calling slot carries on with its
  // next step. mkpath also succeeds when the folder already exists.
  QVERIFY(QDir().mkpath(QStringLiteral(NULLVANE_SCREENSHOT_DIR)));
  const QImage image = window.grab().toImage();
  // The grab is in device pixels: at a ratio of 2, a 400x300 window must give an 800x600 image.
  QCOMPARE(image.size(), window.size() * image.devicePixelRatio());
  QSet<QRgb> colours;
  // One pixel in nine is enough to tell a drawn window from a flat one, which would give a single
  // colour.
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  }
  QVERIFY2(colours.size() > 8, qPrintable(name + QStringLiteral(" looks blank")));
  const QString path = QStringLiteral(NULLVANE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  QVERIFY2(image.save(path), qPrintable(path));
}

}  // namespace

class DialogScreenshots : public QObject {
  Q_OBJECT

 private slots:
  void settingsDialog() {
    MemoryRegistry hive;
    TfrmSettings settings(hive);
    settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&settings));
    writePicture(settings, QStringLiteral("settings"));
  }

  void wizardPages() {
    MemoryRegistry hive;
    // Declared before the wizard, which is given its address, so that it is destroyed after it.
    QLabel labDiskname(QStringLiteral("STICK  (E:)"));
    TfrmWizard wizard(hive);
    wizard.setDriveCaptionLabel(&labDiskname);
    wizard.setDriveFacts({QStringLiteral("/dev/sdc1, 16 GiB"), QStringLiteral("FAT32"), QStringLiteral("STICK")});
    QVERIFY(wizard.preparePages(false, false, false));
    wizard.open();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    wizard.cmbAlg->setItemIndex(4);
    writePicture(wizard, QStringLiteral("wizard_1_file_system"));
    wizard.JvWizard1->clickButton(WizardButton::Next);
    writePicture(wizard, QStringLiteral("wizard_2_erasing_pattern"));
    wizard.JvWizard1->clickButton(WizardButton::Next);
    // Typed only once the third page is reached and before its picture, so the picture shows the
    // field filled in.
    QTest::keyClicks(wizard.edConfirm, QStringLiteral("ERASE ALL"));
    writePicture(wizard, QStringLiteral("wizard_3_finish"));
    // The pictures are all that is wanted, so the wizard ends without being accepted.
    wizard.reject();
  }
};

QTEST_MAIN(DialogScreenshots)
#include "dialog_screenshots_test.moc"
