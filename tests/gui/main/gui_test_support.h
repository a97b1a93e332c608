#pragma once
// Shared by the main window's GUI tests: a private config directory per test
// program, the application with the real skin, a drive source whose drives
// the test declares, a capture of the addresses the window asks the desktop
// to open, and screenshots into the build tree.

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <map>

#include "ui/toolkit/drive_source.h"
#include "ui/toolkit/skin.h"

namespace nullvane::test {

class FakeDriveSource final : public ui::DriveSource {
 public:
  void add(char letter, DriveType type, std::string label = {}, bool floppy = false) {
    ui::DriveListEntry entry;
    entry.letter = letter;
    entry.type = type;
    entry.label = std::move(label);
    entry.floppy = floppy;
    drives[letter] = entry;
  }
  // The drive is still in the list, but its device has gone.
  void vanish(char letter) { vanished[letter] = true; }

  std::vector<ui::DriveListEntry> scanDrives() override {
    ++scans;
    std::vector<ui::DriveListEntry> out;
    for (const auto& [letter, entry] : drives) out.push_back(entry);
    return out;
  }
  DriveType driveType(char letter) override {
    if (vanished.count(letter) != 0 || drives.count(letter) == 0) return DriveType::Unknown;
    return drives[letter].type;
  }
  std::optional<VolumeInformation> volumeInformation(char letter) override {
    if (vanished.count(letter) != 0 || drives.count(letter) == 0) return std::nullopt;
    VolumeInformation info;
    info.label = drives[letter].label;
    return info;
  }

  std::optional<FreeSpace> freeSpace(char letter) override {
    if (vanished.count(letter) != 0 || drives.count(letter) == 0 || drives[letter].sizeBytes == 0)
      return std::nullopt;
    FreeSpace space;
    space.totalBytes = static_cast<int64_t>(drives[letter].sizeBytes);
    space.totalFree = space.availableToCaller = space.totalBytes / 2;
    return space;
  }

  char attachImage(const std::string& path, ImageType type, std::string* error) override {
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
      if (drives.count(letter) != 0) continue;
      add(letter, type == ImageType::Removable ? DriveType::Removable : DriveType::Fixed, {},
          type == ImageType::Floppy);
      drives[letter].image = true;
      drives[letter].source = path;
      return letter;
    }
    if (error != nullptr) *error = "no free drive letter";
    return 0;
  }
  bool detachImage(char letter, std::string* error) override {
    if (drives.count(letter) == 0 || !drives[letter].image) {
      if (error != nullptr) *error = std::string(1, letter) + ": is not an image drive";
      return false;
    }
    drives.erase(letter);
    return true;
  }

  std::map<char, ui::DriveListEntry> drives;
  std::map<char, bool> vanished;
  int scans = 0;
};

// Records every address handed to QDesktopServices::openUrl.
class OpenedUrls : public QObject {
  Q_OBJECT

 public:
  OpenedUrls() {
    for (const char* scheme : {"http", "https", "mailto", "file"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
  }
  ~OpenedUrls() override {
    for (const char* scheme : {"http", "https", "mailto", "file"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  QStringList urls;

 public slots:
  void open(const QUrl& url) { urls << url.toString(); }
};

inline void saveScreenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(NULLVANE_SCREENSHOT_DIR));
  const QString path = QStringLiteral(NULLVANE_SCREENSHOT_DIR "/%1.png").arg(name);
  QVERIFY2(widget.grab().save(path), qPrintable(QStringLiteral("could not write ") + path));
}

}  // namespace nullvane::test

// main(): a fresh XDG_CONFIG_HOME (so the hive and drive letters of the
// user running the tests are never touched) and XDG_RUNTIME_DIR (so test
// programs running side by side share no runtime folder), then the
// application as the program sets it up.
#define NULLVANE_GUI_TEST_MAIN(TestClass)                                   \
  int main(int argc, char** argv) {                                         \
    QTemporaryDir configHome;                                               \
    QTemporaryDir runtimeDir;                                               \
    if (!configHome.isValid() || !runtimeDir.isValid()) return 2;           \
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());            \
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());            \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                     \
      qputenv("QT_QPA_PLATFORM", "offscreen");                              \
    QApplication app(argc, argv);                                           \
    QApplication::setApplicationName(QStringLiteral("Nullvane"));           \
    nullvane::ui::applySkin(app);                                           \
    TestClass test;                                                         \
    return QTest::qExec(&test, argc, argv);                                 \
  }
