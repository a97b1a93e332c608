#pragma once
// FormStorage: keeps a window's option controls and, for the main window,
// its placement in the user's hive, all windows sharing one section
// (HKEY_CURRENT_USER\Software\Nullvane\Options). Every value is a string.
//
// Use (one instance, named FormStorage1, as a member of the window):
//
//   FormStorage FormStorage1{*this, hive};          // a member, declared last
//   FormStorage1.addStoredProperty(*FileSystem, StoredProperty::ItemIndex);
//   FormStorage1.addStoredProperty(*OptQuickFmt, StoredProperty::Checked);
//   FormStorage1.restore();                         // at the end of the constructor
//   ...
//   ~TfrmX() { FormStorage1.formDestroying(); }     // first thing in the destructor
//
// formDestroying() is also run by ~FormStorage; as a member that is still
// before the window's child controls are deleted. A storage made with new
// must be given formDestroying() while the window is whole. Controls are
// found by objectName, which each stored control needs.
//
// The main window instead calls setStorePlacement(true) and stores no
// controls. From construction on the storage runs by itself:
//   - on every explicit show (not a window manager's re-show after
//     minimising) it restores before the window's own showEvent runs; the
//     placement only at the first show, so bringing the window back from
//     the tray never moves it;
//   - a QDialog is saved each time it finishes (OK, Cancel, Escape, close
//     box); any other window when a close request is accepted by its own
//     closeEvent (a refused close writes nothing, hiding to the tray neither);
//   - formDestroying() saves once more, only if nothing was saved since the
//     last restore.
// The hive must outlive the storage.
//
// Value names are the control's objectName, "_" and the property
// ("cmbAlg_ItemIndex"). Saving writes "FormVersion" = "0" first, then the
// placement, then the controls in the order they were added, all in one
// write. Restoring reads "FormVersion" (below 0: restore nothing), then
// applies each value by the rules of option_text.h; a value that is missing,
// unreadable or cannot be applied leaves its control as it is.
//
// Placement (main window): "Flags", "ShowCmd", "PixelsPerInch", then
// "MinMaxPos" and "NormPos" each under the name sized by the primary screen
// ("NormPos(800x600)") and under the plain name, then "Visible". NormPos is
// the normal (not maximised) client rectangle as left,top,right,bottom in
// screen coordinates; the window manager adds its own frame around it, so
// saving and restoring never drift. X11 and Wayland have no settable
// minimised or maximised positions: MinMaxPos is written as -1,-1,-1,-1 and
// only counts as a found position on reading; Flags records only
// WPF_RESTORETOMAXIMIZED (2). A stored placement is applied only at the same
// pixels per inch; a fixed-size window takes only the position; a rectangle
// that would leave the title area on no screen is moved onto the nearest one.
// The main window centres itself on the first start: placementRestored()
// tells it whether a stored placement was applied instead.
//
// Errors: a registry failure other than a single unreadable value is passed
// to the error reporter (by default the application's critical message box),
// and the window keeps its state. Nothing here throws.

#include <QObject>
#include <QPoint>
#include <QTimer>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/registry.h"

namespace nullvane {

enum class StoredProperty {
  ItemIndex,  // int property "itemIndex" (RadioGroup)
  Checked,    // bool property "checked" (QAbstractButton)
  Text,       // QString property "text" (QLineEdit)
};

class FormStorage : public QObject {
  Q_OBJECT

 public:
  using ErrorReporter = std::function<void(const QString& message)>;

  static constexpr const char* kDefaultIniFileName = "Software\\Nullvane";
  static constexpr const char* kDefaultIniSection = "Options";

  FormStorage(QWidget& form, Registry& hive, QString iniFileName = QString::fromLatin1(kDefaultIniFileName),
              QString iniSection = QString::fromLatin1(kDefaultIniSection));
  ~FormStorage() override;
  FormStorage(const FormStorage&) = delete;
  FormStorage& operator=(const FormStorage&) = delete;

  // The registry key below HKEY_CURRENT_USER: IniFileName + "\" + IniSection.
  QString key() const;

  void setStorePlacement(bool store) { storePlacement_ = store; }
  bool storesPlacement() const { return storePlacement_; }
  void addStoredProperty(QObject& control, StoredProperty property);
  // The value names of the stored controls, in saving order.
  QStringList storedValueNames() const;

  // Reads the window's values from the hive and applies them. False when a
  // registry error was reported.
  bool restore();
  // Writes the window's values. False when a registry error was reported.
  bool save();
  // To be called at the start of the window's destructor.
  void formDestroying();

  // True once a stored position was applied to the window.
  bool placementRestored() const { return placementRestored_; }
  // True when nothing was saved since the last restore.
  bool savePending() const { return !savedSinceRestore_; }

  void setErrorReporter(ErrorReporter reporter) { reportError_ = std::move(reporter); }

  // What the placement rules compare against; the primary screen's values.
  static QSize currentScreenSize();
  static int currentPixelsPerInch();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Stored {
    QPointer<QObject> control;
    StoredProperty property;
    QString valueName;
  };
  using Values = std::vector<std::pair<std::string, RegistryValue>>;

  bool doRestore(bool withPlacement);
  bool doSave(bool destroying);
  void restorePlacement();
  void appendPlacement(Values& values, bool destroying) const;
  std::optional<QString> readText(const QString& name);
  void applyStored(const Stored& stored, const QString& text);
  std::optional<QString> currentText(const Stored& stored) const;
  void report(const QString& message);

  QWidget& form_;
  Registry& hive_;
  QString iniFileName_;
  QString iniSection_;
  bool storePlacement_ = false;
  std::vector<Stored> stored_;
  ErrorReporter reportError_;
  bool savedSinceRestore_ = false;
  bool placementRestored_ = false;
  // Where the restored frame's corner belongs, until the window manager has
  // framed the window and the client can be put beside it.
  std::optional<QPoint> pendingFrameCorner_;
  QTimer frameWatch_;
  int frameChecks_ = 0;
  void placeFrameCorner();
  bool shownOnce_ = false;
  bool destroyed_ = false;
};

}  // namespace nullvane
