/*
 * Keeps a window's placement and selected control properties as text values under one registry
 * key, driven by the window's own events. Showing the window restores, closing it or finishing the
 * dialog saves, and destruction saves once more unless savedSinceRestore_ says that a save has
 * followed the last restore. Placement is stored as the outer rectangle, frame included; since the
 * frame may be unknown when restoring, a timer finishes the positioning once its margins are
 * declared. Failures to reach the key and refused writes go to report(), while a single unreadable
 * value is skipped.
 */
#include "ui/toolkit/form_storage.h"

#include "ui/toolkit/outer_size.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStringList>
#include <QVariant>
#include <QWindow>

#include <exception>
#include <limits>

#include "ui/core/option_text.h"

namespace nullvane {
namespace {

// currentText reads through these names and applyStored writes the same names as literals, so the
// two must be changed together.
const char* qtPropertyName(StoredProperty property) {
  switch (property) {
    case StoredProperty::ItemIndex: return "itemIndex";
    case StoredProperty::Checked: return "checked";
    case StoredProperty::Text: return "text";
  }
  return "";
}

// The suffix becomes part of the stored value's name; changing it would cut existing users off
// from their saved options.
QString valueSuffix(StoredProperty property) {
  switch (property) {
    case StoredProperty::ItemIndex: return QStringLiteral("ItemIndex");
    case StoredProperty::Checked: return QStringLiteral("Checked");
    case StoredProperty::Text: return QStringLiteral("Text");
  }
  return {};
}

// MinMaxPos has no meaning for a Linux window manager; these are the
// "not set" positions of the layout.
constexpr options::FourIntegers kNoMinMaxPositions{-1, -1, -1, -1};
// WINDOWPLACEMENT's "restore to maximised" flag.
constexpr int kRestoreToMaximized = 2;

// The part of a window the user needs to reach to move it back.
bool titleAreaOnAScreen(const QRect& rect) {
  const QRect band(rect.left(), rect.top(), rect.width(), qMin(rect.height(), 30));
  // A window narrower than 50 pixels has to show its full width. On a screen 1920 wide, a window
  // 800 wide at x = 1900 shares just 20 pixels and counts as out of reach.
  const int minimumWidth = qMin(rect.width(), 50);
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect shared = band & screen->availableGeometry();
    if (!shared.isEmpty() && shared.width() >= minimumWidth) return true;
  }
  return false;
}

// Measures from the centre of `rect` to the closest edge of each screen's area, 0 on an axis where
// the centre lies within it. On a tie the earlier screen stays; without screens the result is an
// empty rectangle.
QRect nearestAvailableArea(const QRect& rect) {
  const QPoint centre = rect.center();
  QRect best;
  long long bestDistance = std::numeric_limits<long long>::max();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    // Wide integers keep the squares below from overflowing. A centre at x = 2100 beside an area
    // ending at 1919 gives dx = 181, and with dy = 0 a distance of 32761.
    const long long dx = centre.x() < area.left() ? area.left() - centre.x()
                         : centre.x() > area.right() ? centre.x() - area.right() : 0;
    const long long dy = centre.y() < area.top() ? area.top() - centre.y()
                         : centre.y() > area.bottom() ? centre.y() - area.bottom() : 0;
    const long long distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = area;
    }
  }
  return best;
}

// Returns the rectangle unchanged while its title area can be reached, even if the rest hangs off
// the screen. A window that cannot be resized is moved but not shrunk.
QRect bringOnScreen(QRect rect, bool resizable) {
  if (titleAreaOnAScreen(rect)) return rect;
  const QRect area = nearestAvailableArea(rect);
  if (area.isEmpty()) return rect;
  if (resizable) {
    rect.setWidth(qMin(rect.width(), area.width()));
    rect.setHeight(qMin(rect.height(), area.height()));
  }
  // A window as wide as the area or wider is aligned to its left edge, as qBound would otherwise
  // get a maximum below its minimum. With an area of 0 to 1920, a window 800 wide at x = 1900
  // moves to 1920 - 800 = 1120. The vertical case works the same way.
  const int x = rect.width() >= area.width() ? area.left()
                                              : qBound(area.left(), rect.left(), area.left() + area.width() - rect.width());
  const int y = rect.height() >= area.height() ? area.top()
                                                : qBound(area.top(), rect.top(), area.top() + area.height() - rect.height());
  rect.moveTo(x, y);
  return rect;
}

std::string utf8(const QString& text) { return text.toStdString(); }

// Brings its own leading colon, so that messages can append the result directly and read well when
// there is no detail.
QString detailOf(const std::exception& e) {
  const QString what = QString::fromLocal8Bit(e.what());
  return what.isEmpty() ? QString() : QStringLiteral(": ") + what;
}

}  // namespace

// Keeps references to the window and the registry, so both must still exist when the destructor
// runs its final save.
FormStorage::FormStorage(QWidget& form, Registry& hive, QString iniFileName, QString iniSection)
    : QObject(nullptr), form_(form), hive_(hive), iniFileName_(std::move(iniFileName)), iniSection_(std::move(iniSection)) {
  form_.installEventFilter(this);
  // Connected once here; the timer itself is started by restorePlacement when the frame is still
  // unknown.
  connect(&frameWatch_, &QTimer::timeout, this, &FormStorage::placeFrameCorner);
  if (auto* dialog = qobject_cast<QDialog*>(&form_)) {
    // done() hides a dialog without a close event; finished() comes with
    // every ending: OK, Cancel, Escape and the close box.
    connect(dialog, &QDialog::finished, this, [this](int) { doSave(false); });
  }
}

FormStorage::~FormStorage() {
  // As a member of its window this runs before the window's children go,
  // so the final save still sees the controls.
  formDestroying();
}

QString FormStorage::key() const { return iniFileName_ + QLatin1Char('\\') + iniSection_; }

void FormStorage::addStoredProperty(QObject& control, StoredProperty property) {
  // The object name is the first half of the value name, for example "Edit1_Text", so a nameless
  // control would have no distinct value to go to.
  if (control.objectName().isEmpty()) {
    qWarning("FormStorage: a stored control needs an object name; it is not stored");
    return;
  }
  // The value name is fixed at this moment; renaming the control later does not change where its
  // value is stored.
  stored_.push_back({&control, property, control.objectName() + QLatin1Char('_') + valueSuffix(property)});
}

QStringList FormStorage::storedValueNames() const {
  QStringList names;
  for (const Stored& s : stored_) names.append(s.valueName);
  return names;
}

// Applies the placement as well, unlike the restore that runs when the window is shown again.
bool FormStorage::restore() { return doRestore(true); }

bool FormStorage::save() { return doSave(false); }

// The flag makes a second call harmless, and it also silences eventFilter. Saving is skipped when
// a save has succeeded at least in part since the last restore, so an ordinary close followed by
// deletion writes once.
void FormStorage::formDestroying() {
  if (destroyed_) return;
  destroyed_ = true;
  form_.removeEventFilter(this);
  if (!savedSinceRestore_) doSave(true);
}

QSize FormStorage::currentScreenSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->size() : QSize(0, 0);
}

int FormStorage::currentPixelsPerInch() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // 96 stands in when there is no screen to ask.
  return screen ? qRound(screen->logicalDotsPerInch()) : 96;
}

// Runs on each tick of frameWatch_ until the frame's margins are known or the wait is given up;
// both endings clear the pending corner and stop the timer.
void FormStorage::placeFrameCorner() {
  if (!pendingFrameCorner_) {
    frameWatch_.stop();
    return;
  }
  const auto margins = ui::OuterSize::declaredFrameMargins(&form_);
  // A window manager that declares no frame (or takes its time beyond a
  // minute) leaves the client where it was put.
  if (!margins) {
    // At one check every 50 ms, 1200 checks make 60 seconds; a window that is not visible is given
    // up after about one second.
    if (++frameChecks_ > 1200 || (!form_.isVisible() && frameChecks_ > 20)) {
      pendingFrameCorner_.reset();
      frameWatch_.stop();
    }
    return;
  }
  // With the frame's corner wanted at (100, 100) and margins of 4 on the left and 30 on top, the
  // client belongs at (104, 130).
  const QPoint client = *pendingFrameCorner_ + QPoint(margins->left(), margins->top());
  pendingFrameCorner_.reset();
  frameWatch_.stop();
  if (form_.geometry().topLeft() != client) form_.setGeometry(QRect(client, form_.size()));
}

bool FormStorage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &form_ || destroyed_) return false;
  // Spontaneous show events come from the window system, for instance when a minimised window
  // returns; restoring then would overwrite what the user has entered since.
  if (event->type() == QEvent::Show && !event->spontaneous()) {
    // The placement is applied at the first show only. Later shows reload the control values and
    // leave the window where the user put it.
    doRestore(!shownOnce_);
    shownOnce_ = true;
  } else if (event->type() == QEvent::Close && !qobject_cast<QDialog*>(&form_)) {
    // Let the window's own close check decide first; save only when it
    // lets the close go ahead.
    QObject& target = form_;
    // Called through QObject because event() is protected in QWidget; the virtual call still
    // reaches the window's own handler. Calling it directly does not pass through this filter
    // again, and returning true below prevents a second delivery.
    target.event(event);
    if (event->isAccepted()) doSave(false);
    return true;
  }
  return false;
}

std::optional<QString> FormStorage::readText(const QString& name) {
  try {
    const auto value = hive_.readValue(utf8(key()), utf8(name));
    // A value of another registry type is treated like a missing one.
    if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
    return QString::fromStdString(std::get<std::string>(*value));
  } catch (...) {
    return std::nullopt;  // one unreadable value is skipped
  }
}

bool FormStorage::doRestore(bool withPlacement) {
  // Cleared before the first read, so that destruction attempts a save even if this restore fails.
  savedSinceRestore_ = false;
  std::optional<RegistryValue> version;
  try {
    // Read directly and not through readText, which swallows exceptions: this first access is
    // where an unreadable key gets reported.
    version = hive_.readValue(utf8(key()), "FormVersion");
  } catch (const std::exception& e) {
    report(tr("The options could not be read from the registry key HKEY_CURRENT_USER\\%1%2.").arg(key(), detailOf(e)));
    return false;
  } catch (...) {
    report(tr("The options could not be read from the registry key HKEY_CURRENT_USER\\%1.").arg(key()));
    return false;
  }
  // A missing or non-text version counts as 0 and lets the restore go on.
  int formVersion = 0;
  if (version && std::holds_alternative<std::string>(*version)) {
    formVersion = options::parseOptionInteger(options::trimmedOptionText(QString::fromStdString(std::get<std::string>(*version))));
  }
  // A negative version means that nothing is applied, yet the call still counts as successful.
  if (formVersion < 0) return true;

  if (withPlacement && storePlacement_) restorePlacement();
  for (const Stored& s : stored_) {
    if (s.control.isNull()) continue;
    const std::optional<QString> text = readText(s.valueName);
    // A control without a stored value keeps what it shows now.
    if (!text) continue;
    applyStored(s, options::trimmedOptionText(*text));
  }
  return true;
}

void FormStorage::applyStored(const Stored& stored, const QString& text) {
  try {
    QObject* control = stored.control.data();
    switch (stored.property) {
      case StoredProperty::ItemIndex:
        control->setProperty("itemIndex", options::parseOptionInteger(text));
        break;
      case StoredProperty::Checked:
        // Text that does not parse as a boolean leaves the check state as it is.
        if (const auto value = options::parseOptionBoolean(text)) control->setProperty("checked", *value);
        break;
      case StoredProperty::Text:
        control->setProperty("text", text);
        break;
    }
  } catch (...) {
    // A control that refuses a value keeps its own; the others still get theirs.
  }
}

// An empty result makes doSave leave the value out, so whatever the registry already holds for it
// stays. This covers a control that has gone and one without the property.
std::optional<QString> FormStorage::currentText(const Stored& stored) const {
  if (stored.control.isNull()) return std::nullopt;
  const QVariant value = stored.control->property(qtPropertyName(stored.property));
  if (!value.isValid()) return std::nullopt;
  switch (stored.property) {
    case StoredProperty::ItemIndex: return QString::number(value.toInt());
    case StoredProperty::Checked: return options::booleanOptionText(value.toBool());
    case StoredProperty::Text: return value.toString();
  }
  return std::nullopt;
}

void FormStorage::restorePlacement() {
  const QSize screenSize = currentScreenSize();
  // Prefers the value saved for the present screen size and falls back to the plain one; a blank
  // text counts as missing in both.
  const auto readSizedOrPlain = [&](const QString& name) -> std::optional<QString> {
    const auto sized = readText(options::sizedValueName(name, screenSize));
    if (sized && !options::trimmedOptionText(*sized).isEmpty()) return sized;
    const auto plain = readText(name);
    if (plain && !options::trimmedOptionText(*plain).isEmpty()) return plain;
    return std::nullopt;
  };
  const std::optional<QString> minMaxPos = readSizedOrPlain(QStringLiteral("MinMaxPos"));
  const std::optional<QString> normPos = readSizedOrPlain(QStringLiteral("NormPos"));
  const std::optional<QString> ppiText = readText(QStringLiteral("PixelsPerInch"));
  // Without a stored density the current one is assumed, so the check below passes.
  const int storedPpi = ppiText ? options::parseOptionInteger(options::trimmedOptionText(*ppiText)) : currentPixelsPerInch();

  // Pixel positions from another density are not applied, but the show state further down still
  // is.
  if ((minMaxPos || normPos) && storedPpi == currentPixelsPerInch()) {
    QRect current = form_.normalGeometry();
    if (!current.isValid()) current = form_.geometry();
    // The four numbers are left, top, right and bottom, with right as left + width. QRect::right()
    // would be one less: a window at 100 that is 800 wide gives 900 here, not 899. appendPlacement
    // writes the same form.
    const options::FourIntegers fallback{current.left(), current.top(), current.left() + current.width(),
                                         current.top() + current.height()};
    const options::FourIntegers r =
        normPos ? options::parseFourIntegers(options::trimmedOptionText(*normPos), fallback) : fallback;
    // A rectangle without positive width is ignored altogether, whereas a bad height is replaced
    // below by the current one plus the frame.
    if (r[0] < r[2]) {
      // NormPos is the outer rectangle, frame and title bar included, as a
      // window manager places it: the frame's corner goes where it was, and
      // the title bar is kept on a screen.
      const bool resizable = form_.minimumSize() != form_.maximumSize();
      const QSize frame = ui::OuterSize::frameExtent(&form_);
      QRect rect(r[0], r[1], r[2] - r[0], r[3] > r[1] ? r[3] - r[1] : current.height() + frame.height());
      if (!resizable) rect.setSize(form_.size() + frame);
      rect = bringOnScreen(rect, resizable);
      // The stored size includes the frame, the resize call wants the client: 808 x 634 with a
      // frame of 8 x 34 gives 800 x 600. The window's minimum size still holds.
      if (resizable) form_.resize((rect.size() - frame).expandedTo(form_.minimumSize()));
      // The frame's position, not the client's. The frame is known only
      // once the window manager has framed the window: until then the
      // client goes where the frame will be, and beside the frame's corner
      // as soon as the manager declares it.
      const auto margins = ui::OuterSize::declaredFrameMargins(&form_);
      form_.move(rect.topLeft() + (margins ? QPoint(margins->left(), margins->top()) : QPoint()));
      if (!margins) {
        pendingFrameCorner_ = rect.topLeft();
        // The count starts afresh, so each restore gets the full waiting time in placeFrameCorner.
        frameChecks_ = 0;
        frameWatch_.start(50);
      }
      placementRestored_ = true;
    }
  }

  const std::optional<QString> showText = readText(QStringLiteral("ShowCmd"));
  const int showCmd = showText ? options::parseOptionInteger(options::trimmedOptionText(*showText)) : 0;
  // Other state flags, such as the active one, are carried over.
  const Qt::WindowStates normal =
      form_.windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen);
  switch (options::showStateFromShowCmd(showCmd)) {
    case options::ShowState::Normal:
      form_.setWindowState(normal);
      break;
    case options::ShowState::Maximized:
      form_.setWindowState(normal | Qt::WindowMaximized);
      break;
    case options::ShowState::Minimized:
      // Comes back normal when the user brings the application back.
      form_.setWindowState(normal);
      form_.setWindowState(normal | Qt::WindowMinimized);
      break;
  }
}

void FormStorage::appendPlacement(Values& values, bool destroying) const {
  // normalGeometry is the rectangle outside the maximised or minimised state, so that is what gets
  // saved for such a window.
  QRect normal = form_.normalGeometry();
  if (!normal.isValid()) normal = form_.geometry();
  // The outer rectangle: the client's less the frame around it, as the
  // window manager drew it last.
  const QPoint frameCorner = form_.geometry().topLeft() - form_.frameGeometry().topLeft();
  normal = QRect(normal.topLeft() - frameCorner, normal.size() + ui::OuterSize::frameExtent(&form_));
  const Qt::WindowStates state = form_.windowState();
  const bool minimized = state.testFlag(Qt::WindowMinimized);
  const bool maximized = state.testFlag(Qt::WindowMaximized);
  const int flags = minimized && maximized ? kRestoreToMaximized : 0;
  // Minimised is tested first, so a window that is both is stored as minimised and the maximised
  // part survives in the flags.
  const options::ShowState show =
      minimized ? options::ShowState::Minimized : maximized ? options::ShowState::Maximized : options::ShowState::Normal;
  const QSize screenSize = currentScreenSize();
  const QString minMax = options::formatFourIntegers(kNoMinMaxPositions);
  const QString norm = options::formatFourIntegers(
      {normal.left(), normal.top(), normal.left() + normal.width(), normal.top() + normal.height()});

  const auto add = [&values](const QString& name, const QString& text) {
    values.emplace_back(utf8(name), RegistryValue{utf8(text)});
  };
  add(QStringLiteral("Flags"), QString::number(flags));
  add(QStringLiteral("ShowCmd"), QString::number(options::showCmdFor(show)));
  add(QStringLiteral("PixelsPerInch"), QString::number(currentPixelsPerInch()));
  // Stored twice: under a name carrying the screen size, which wins when that size is in use
  // again, and under the plain name as the fallback for other sizes.
  add(options::sizedValueName(QStringLiteral("MinMaxPos"), screenSize), minMax);
  add(QStringLiteral("MinMaxPos"), minMax);
  add(options::sizedValueName(QStringLiteral("NormPos"), screenSize), norm);
  add(QStringLiteral("NormPos"), norm);
  add(QStringLiteral("Visible"), destroying ? QStringLiteral("1") : QStringLiteral("0"));
}

namespace {

// What the user calls the option a stored control holds: a check box's or
// radio group's caption, or the title of the frame around an edit box.
QString optionCaption(const QObject* control, const QString& valueName) {
  QString caption;
  // Buttons and group boxes are widgets too, so they have to be tested before the general case.
  if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
    caption = button->text();
  } else if (const auto* group = qobject_cast<const QGroupBox*>(control)) {
    caption = group->title();
  } else if (const auto* widget = qobject_cast<const QWidget*>(control)) {
    // Climbs from parent to parent until a group box with a title is found, looking no further
    // than the enclosing window.
    for (const QWidget* w = widget->parentWidget(); w != nullptr && caption.isEmpty(); w = w->parentWidget()) {
      if (const auto* frame = qobject_cast<const QGroupBox*>(w)) caption = frame->title();
      if (w->isWindow()) break;
    }
  }
  // The ampersand marks the shortcut letter in Qt captions: "&Text" becomes "Text".
  caption = caption.trimmed().remove(QLatin1Char('&'));
  return caption.isEmpty() ? valueName : caption;
}

}  // namespace

// Tries one write of the whole batch, then falls back to writing value by value. True means that
// the batch went through; false can still mean that part of the options was kept.
bool FormStorage::doSave(bool destroying) {
  Values values;
  std::vector<QString> captions;  // beside `values`: what the user calls each one
  values.emplace_back("FormVersion", RegistryValue{std::string("0")});
  captions.emplace_back(QStringLiteral("FormVersion"));
  if (storePlacement_) {
    // The placement values share one caption, and the captions are padded to the length of
    // `values` because the fallback loop uses one index for both.
    appendPlacement(values, destroying);
    while (captions.size() < values.size()) captions.emplace_back(tr("window placement"));
  }
  for (const Stored& s : stored_) {
    const std::optional<QString> text = currentText(s);
    if (!text) continue;
    values.emplace_back(utf8(s.valueName), RegistryValue{utf8(options::trimmedOptionText(*text))});
    captions.push_back(optionCaption(s.control.data(), s.valueName));
  }
  // A refusal and an exception both come back as false; the detail is filled in only for a
  // standard exception.
  const auto write = [this](const Values& batch, QString* detail) {
    try {
      return hive_.writeValues(utf8(key()), batch);
    } catch (const std::exception& e) {
      *detail = detailOf(e);
    } catch (...) {
    }
    return false;
  };
  QString detail;
  if (write(values, &detail)) {
    savedSinceRestore_ = true;
    return true;
  }
  // One value the hive refuses must not take the others with it: write them
  // one at a time and name the ones that could not be kept.
  QStringList failed;
  bool anySaved = false;
  for (size_t i = 0; i < values.size(); ++i) {
    QString oneDetail;
    if (write(Values{values[i]}, &oneDetail)) {
      anySaved = true;
    } else if (!failed.contains(captions[i])) {
      failed << captions[i];
      if (detail.isEmpty()) detail = oneDetail;
    }
  }
  // savedSinceRestore_ is not set here, so destruction will try the save again.
  if (!anySaved) {
    report(tr("The options could not be saved to the registry key HKEY_CURRENT_USER\\%1%2.").arg(key(), detail));
    return false;
  }
  report(tr("These options could not be saved to the registry key HKEY_CURRENT_USER\\%1%2: %3. "
            "The other options were saved.")
             .arg(key(), detail, failed.join(QStringLiteral(", "))));
  // Marked as saved despite the losses; otherwise destruction would repeat the attempt and could
  // report the same options a second time.
  savedSinceRestore_ = true;
  return false;
}

// A handler in reportError_ takes the place of the message box. The box itself blocks until the
// user answers it.
void FormStorage::report(const QString& message) {
  if (reportError_) {
    reportError_(message);
    return;
  }
  // A message box needs a QApplication; with a lesser application object, or none, the message
  // goes to the log.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), message, QMessageBox::Ok,
                    form_.isVisible() ? &form_ : nullptr);
    box.setTextFormat(Qt::PlainText);  // paths and values are the user's text
    box.exec();
  } else {
    // The message is passed as an argument because a percent sign in it would be read as a format
    // directive.
    qWarning("%s", qPrintable(message));
  }
}

}  // namespace nullvane
