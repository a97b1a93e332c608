#include "platform/udisks/udisks_broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace nullvane {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManager = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Our own error for a call whose wait the user stopped.
const QString kStopped = QStringLiteral("io.github.nullvane.Error.Stopped");
// Timeout of a call that may ask polkit, and so a person, for a password:
// long enough to type one into the authentication agent's dialog.
constexpr int kAskingTimeoutMs = 10 * 60 * 1000;
// Timeout of a call that never asks anyone (which object a device is, a
// property, a ping): a daemon that answers nothing in this time is hung,
// and every list and job would otherwise hang with it.
constexpr int kQuickTimeoutMs = 5000;
// Starting udisks2 on demand (bus activation) reads every device once.
constexpr int kActivationTimeoutMs = 25000;

bool timedOut(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ErrorMessage) return false;
  const QString name = reply.errorName();
  return name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
         name == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}

std::string noAnswer(const std::string& asked, int timeoutMs) {
  return "udisks2 does not answer (" + asked + ", no reply within " + std::to_string(timeoutMs / 1000) +
         " s); restart it (systemctl restart udisks2.service) or run the program as root";
}

// One step of ours, the words the user reads for it, and the polkit actions
// udisks2 checks for it (the "-system" one for devices udisks2 counts as
// the system's: not removable, not a loop device set up by the user).
struct Step {
  // A verb phrase with %1 for the device, worded to fit after "could not", "cannot" and
  // "Permission to" in the messages built from it.
  const char* doing;
  const char* action;
  // Named in messages instead of `action` when udisks2 marks the device as a system one. It only
  // affects the wording: udisks2 itself decides which action it checks.
  const char* systemAction;
};

constexpr Step kOpenForWriting{"open %1 for writing", "org.freedesktop.udisks2.open-device",
                               "org.freedesktop.udisks2.open-device-system"};
constexpr Step kOpenForReading{"open %1 for reading", "org.freedesktop.udisks2.open-device",
                               "org.freedesktop.udisks2.open-device-system"};
constexpr Step kUnmount{"unmount %1", "org.freedesktop.udisks2.filesystem-unmount-others",
                        "org.freedesktop.udisks2.filesystem-unmount-others"};
constexpr Step kMount{"mount %1", "org.freedesktop.udisks2.filesystem-mount",
                      "org.freedesktop.udisks2.filesystem-mount-system"};
constexpr Step kRescan{"rescan %1", "org.freedesktop.udisks2.rescan", "org.freedesktop.udisks2.rescan"};
constexpr Step kLoopSetup{"attach %1 to a loop device", "org.freedesktop.udisks2.loop-setup",
                          "org.freedesktop.udisks2.loop-setup"};
constexpr Step kLoopDelete{"detach the loop device %1", "org.freedesktop.udisks2.loop-delete-others",
                           "org.freedesktop.udisks2.loop-delete-others"};

// Tells udisks2 that it may have the user asked for a password. This is the daemon's own option;
// the flag set on the message in call() says the same at the level of D-Bus.
QVariantMap interactiveOptions() {
  QVariantMap options;
  options.insert(QStringLiteral("auth.no_user_interaction"), false);
  return options;
}

class UdisksBroker final : public DeviceBroker {
 public:
  explicit UdisksBroker(QDBusConnection bus) : bus_(std::move(bus)) {}
  // Qt keeps named connections in a registry of its own, so the name has to be dropped explicitly;
  // destroying bus_ alone would leave the connection open.
  ~UdisksBroker() override { QDBusConnection::disconnectFromBus(bus_.name()); }

  int openDevice(const std::string& devicePath, int flags, BrokerFailure* failure) override {
    // O_RDONLY is 0 and cannot be tested as a bit, hence the mask. O_WRONLY and O_RDWR both count
    // as writing and ask for "rw".
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const Step& step = writing ? kOpenForWriting : kOpenForReading;
    const auto object = resolve(devicePath, step, failure);
    if (!object) return -1;
    QVariantMap options = interactiveOptions();
    // udisks2 adds O_CLOEXEC itself and accepts these few flags.
    const int passed = flags & (O_EXCL | O_DIRECT);
    // Flags outside the mask are dropped without an error: O_RDONLY | O_CLOEXEC | O_NONBLOCK
    // leaves 0, and no entry is sent at all.
    if (passed != 0) options.insert(QStringLiteral("flags"), passed);
    const QDBusMessage reply = call(*object, kBlock, QStringLiteral("OpenDevice"),
                                    {QString::fromLatin1(writing ? "rw" : "r"), options});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      fail(reply, step, devicePath, *object, failure);
      return -1;
    }
    const auto descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
    if (!descriptor.isValid()) {
      failure->kind = BrokerFailure::Kind::Failed;
      failure->message = "udisks2 handed over no descriptor for " + devicePath;
      return -1;
    }
    // The object closes its own copy; ours stays close-on-exec.
    const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    // The lower bound of 3 keeps the copy off standard input, output and error, even if one of
    // them is closed. The caller owns the returned descriptor; after a failure it is -1.
    if (fd < 0) {
      failure->kind = BrokerFailure::Kind::Failed;
      failure->message = "The descriptor udisks2 handed over for " + devicePath + " could not be kept";
    }
    return fd;
  }

  // Reports what udisks2 already has on record, without opening the device. Once the path resolves
  // there is a result, and a property that cannot be read is just an empty string in it.
  std::optional<BrokerIdentity> identify(const std::string& devicePath) override {
    BrokerFailure unknown;
    // The step only supplies words for a failure message, which is discarded here.
    const auto object = resolve(devicePath, kOpenForReading, &unknown);
    if (!object) return std::nullopt;
    BrokerIdentity identity;
    identity.type = blockProperty(*object, QStringLiteral("IdType")).toString().toStdString();
    identity.version = blockProperty(*object, QStringLiteral("IdVersion")).toString().toStdString();
    identity.label = blockProperty(*object, QStringLiteral("IdLabel")).toString().toStdString();
    identity.uuid = blockProperty(*object, QStringLiteral("IdUUID")).toString().toStdString();
    identity.usage = blockProperty(*object, QStringLiteral("IdUsage")).toString().toStdString();
    return identity;
  }

  bool unmount(const std::string& devicePath, BrokerFailure* failure) override {
    const auto object = resolve(devicePath, kUnmount, failure);
    if (!object) return false;
    // No force option is sent, so a file system still in use is refused, and fail() reports that
    // as Busy.
    return callStep(*object, kFilesystem, QStringLiteral("Unmount"), kUnmount, devicePath, failure);
  }

  std::optional<std::string> mount(const std::string& devicePath, BrokerFailure* failure) override {
    const auto object = resolve(devicePath, kMount, failure);
    if (!object) return std::nullopt;
    // Right after a rescan udisks2 may still be reading the device, and
    // shows the file system only once udev has recorded what it found; on a
    // busy system that can take a while, and a rescan again does no harm.
    QDBusMessage reply;
    // A steady clock, so that setting the system time cannot stretch or cut short the wait.
    const auto start = std::chrono::steady_clock::now();
    auto nextRescan = start + std::chrono::seconds(5);
    for (;;) {
      if (std::chrono::steady_clock::now() >= nextRescan) {
        // The reply is ignored: whether the rescan helped shows in the next Mount. The first one
        // comes after 5 seconds of failed attempts, since nextRescan starts that far ahead.
        call(*object, kBlock, QStringLiteral("Rescan"), {interactiveOptions()});
        nextRescan += std::chrono::seconds(5);
      }
      reply = call(*object, kFilesystem, QStringLiteral("Mount"), {interactiveOptions()});
      const QString name = reply.errorName();
      // An object without the Filesystem interface answers with one of these two errors. Any other
      // error ends the loop at once, so a refused or dismissed password dialog is not brought up
      // again every 100 ms.
      const bool notYet = reply.type() == QDBusMessage::ErrorMessage &&
                          (name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
                           name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface"));
      // The limit is tested after the attempt, so Mount is called at least once, and one long call
      // may run past the 30 seconds.
      if (!notYet || std::chrono::steady_clock::now() >= start + std::chrono::seconds(30)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      fail(reply, kMount, devicePath, *object, failure);
      return std::nullopt;
    }
    // The answer to Mount is the path of the new mount point.
    return reply.arguments().at(0).toString().toStdString();
  }

  bool rescan(const std::string& devicePath, BrokerFailure* failure) override {
    const auto object = resolve(devicePath, kRescan, failure);
    if (!object) return false;
    return callStep(*object, kBlock, QStringLiteral("Rescan"), kRescan, devicePath, failure);
  }

  // The image is passed as an open descriptor, so the daemon needs no path to it.
  // QDBusUnixFileDescriptor duplicates imageFd, and the caller still owns and closes its own.
  std::optional<std::string> loopSetup(int imageFd, bool readOnly, BrokerFailure* failure) override {
    QVariantMap options = interactiveOptions();
    options.insert(QStringLiteral("read-only"), readOnly);
    const QDBusMessage reply = call(kManagerPath, kManager, QStringLiteral("LoopSetup"),
                                    {QVariant::fromValue(QDBusUnixFileDescriptor(imageFd)), options});
    const std::string image = "the image file";
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      // There is no block object yet to ask for HintSystem; the empty object makes fail() name the
      // step's plain action.
      fail(reply, kLoopSetup, image, {}, failure);
      return std::nullopt;
    }
    // LoopSetup answers with an object path rather than a device node, so the node is looked up in
    // the Device property. If that lookup fails the bytes are empty, which the test on `path`
    // catches.
    const QString object = qdbus_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
    const QByteArray device = blockProperty(object, QStringLiteral("Device")).toByteArray();
    const std::string path(device.constData());  // a NUL-terminated byte string
    if (path.empty()) {
      failure->kind = BrokerFailure::Kind::Failed;
      failure->message = "udisks2 attached the image but did not say to which loop device";
      return std::nullopt;
    }
    return path;
  }

  bool releaseLoop(const std::string& devicePath, BrokerFailure* failure) override {
    BrokerFailure unknown;
    const auto object = resolve(devicePath, kLoopDelete, &unknown);
    if (!object) return false;
    const QDBusMessage owner = quickCall(*object, kProperties, QStringLiteral("Get"),
                                         {QStringLiteral("org.freedesktop.UDisks2.Loop"), QStringLiteral("SetupByUID")});
    if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().isEmpty()) return false;
    if (qdbus_cast<QDBusVariant>(owner.arguments().at(0)).variant().toUInt() != ::getuid()) return false;
    return callStep(*object, QStringLiteral("org.freedesktop.UDisks2.Loop"), QStringLiteral("Delete"), kLoopDelete,
                    devicePath, failure);
  }

 private:
  // A method whose answer is only whether it was done, asked with the
  // user's authorisation allowed; a refusal becomes the step's failure.
  bool callStep(const QString& object, const QString& interface, const QString& method, const Step& step,
                const std::string& devicePath, BrokerFailure* failure) {
    const QDBusMessage reply = call(object, interface, method, {interactiveOptions()});
    // The reply's arguments are not looked at; its type alone tells success.
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    fail(reply, step, devicePath, object, failure);
    return false;
  }

  // A call that may ask polkit: it waits as long as a person may take.
  QDBusMessage call(const QString& object, const QString& interface, const QString& method,
                    const QList<QVariant>& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, object, interface, method);
    message.setArguments(arguments);
    // Lets polkit ask the user for a password through the session's agent.
    message.setInteractiveAuthorizationAllowed(true);
    // Waited for here rather than blocked on, so that a Stop ends the wait
    // while a password prompt is open.
    const auto stopped = [] { return QDBusMessage::createError(kStopped, QStringLiteral("stopped")); };
    if (stopped_.load() || brokerWaitStopped()) return stopped();
    const QDBusPendingCall pending = bus_.asyncCall(message, kAskingTimeoutMs);
    while (!pending.isFinished()) {
      if (stopped_.load() || brokerWaitStopped()) return stopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pending.reply();
  }

 public:
  void stopWaiting() override { stopped_.store(true); }

 private:

  // A call that asks no one. Once udisks2 has let one go unanswered it is
  // taken for hung: the next ones fail at once instead of each waiting again.
  QDBusMessage quickCall(const QString& object, const QString& interface, const QString& method,
                         const QList<QVariant>& arguments) {
    if (hung_.load()) {
      return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                       QStringLiteral("it did not answer an earlier question either"));
    }
    QDBusMessage message = QDBusMessage::createMethodCall(kService, object, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus_.call(message, QDBus::Block, kQuickTimeoutMs);
    if (timedOut(reply) && !hung_.exchange(true)) {
      const std::lock_guard<std::mutex> hold(hungLock_);
      hungWhy_ = noAnswer("asked " + method.toStdString() + " of " + object.toStdString(), kQuickTimeoutMs);
    }
    return reply;
  }

 public:
  std::string unanswered() const override {
    const std::lock_guard<std::mutex> hold(hungLock_);
    return hungWhy_;
  }

 private:

  QVariant blockProperty(const QString& object, const QString& name) {
    const QDBusMessage reply = quickCall(object, kProperties, QStringLiteral("Get"), {kBlock, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qdbus_cast<QDBusVariant>(reply.arguments().at(0)).variant();
  }

  // udisks2's object for a device node (or a link to one).
  std::optional<QString> resolve(const std::string& devicePath, const Step& step, BrokerFailure* failure) {
    QVariantMap devspec;
    devspec.insert(QStringLiteral("path"), QString::fromStdString(devicePath));
    const QDBusMessage reply =
        quickCall(kManagerPath, kManager, QStringLiteral("ResolveDevice"), {devspec, QVariantMap()});
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      QList<QDBusObjectPath> objects;
      reply.arguments().at(0).value<QDBusArgument>() >> objects;
      if (!objects.isEmpty()) return objects.front().path();
    }
    failure->kind = BrokerFailure::Kind::Failed;
    if (timedOut(reply)) {
      failure->message =
          noAnswer("asked which device is " + devicePath + ", to " + doing(step, devicePath), kQuickTimeoutMs);
      return std::nullopt;
    }
    failure->message = "udisks2 does not know " + devicePath + ", so it cannot " + doing(step, devicePath) +
                       (reply.type() == QDBusMessage::ErrorMessage
                            ? " (" + reply.errorMessage().toStdString() + ")"
                            : std::string());
    return std::nullopt;
  }

  static std::string doing(const Step& step, const std::string& devicePath) {
    // "open %1 for writing" with /dev/sdb1 becomes "open /dev/sdb1 for writing".
    return QString::fromLatin1(step.doing).arg(QString::fromStdString(devicePath)).toStdString();
  }

  void fail(const QDBusMessage& reply, const Step& step, const std::string& devicePath, const QString& object,
            BrokerFailure* failure) {
    const QString name = reply.errorName();
    const std::string what = doing(step, devicePath);
    const char* action = step.action;
    if (!object.isEmpty() && step.systemAction != step.action &&
        blockProperty(object, QStringLiteral("HintSystem")).toBool()) {
      action = step.systemAction;
    }
    if (name == QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")) {
      failure->kind = BrokerFailure::Kind::NeedsAgent;
      failure->message = "Permission to " + what + " (polkit action " + action +
                         ") needs an authentication agent to ask for a password, and none is running";
      return;
    }
    if (name == QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized") ||
        name == QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed")) {
      failure->kind = BrokerFailure::Kind::Refused;
      failure->message = "The system refused to let udisks2 " + what + " (polkit action " + action + ")";
      return;
    }
    if (timedOut(reply)) {
      failure->kind = BrokerFailure::Kind::Failed;
      failure->message = noAnswer("asked to " + what, kAskingTimeoutMs);
      return;
    }
    if (name == kStopped) {
      failure->kind = BrokerFailure::Kind::Failed;
      failure->message = "Stopped while udisks2 waited for permission to " + what;
      noteBrokerWaitEnded(failure->message);
      return;
    }
    const std::string detail = reply.type() == QDBusMessage::ErrorMessage
                                   ? reply.errorMessage().toStdString()
                                   : std::string("no answer");
    const bool busy = name == QLatin1String("org.freedesktop.UDisks2.Error.DeviceBusy") ||
                      reply.errorMessage().contains(QLatin1String("busy"), Qt::CaseInsensitive);
    failure->kind = busy ? BrokerFailure::Kind::Busy : BrokerFailure::Kind::Failed;
    failure->message = "udisks2 could not " + what + ": " + detail;
  }

  QDBusConnection bus_;
  std::atomic<bool> hung_{false};
  std::atomic<bool> stopped_{false};
  mutable std::mutex hungLock_;
  std::string hungWhy_;
};

}  // namespace

std::unique_ptr<DeviceBroker> connectUdisks(BrokerAbsence* absence) {
  auto say = [&](const std::string& text, bool hung = false) -> std::unique_ptr<DeviceBroker> {
    if (absence) *absence = BrokerAbsence{hung, text};
    return nullptr;
  };
  if (::geteuid() == 0) return nullptr;  // root opens its devices directly
  QDBusConnection bus =
      QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("nullvane-device-broker"));
  if (!bus.isConnected()) {
    const std::string why = bus.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(bus.name());
    return say("udisks2 cannot be asked: there is no system bus (" + why +
               "); start the system's D-Bus (systemctl start dbus.service) or run the program as root");
  }
  // A daemon already on the bus answers a ping at once; one the bus starts
  // on demand first reads every device.
  QDBusMessage owned = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  owned.setArguments({kService});
  const QDBusMessage ownedReply = bus.call(owned, QDBus::Block, kQuickTimeoutMs);
  const bool running = ownedReply.type() == QDBusMessage::ReplyMessage && !ownedReply.arguments().isEmpty() &&
                       ownedReply.arguments().at(0).toBool();
  // Peer.Ping starts the daemon when the bus activates it on demand.
  QDBusMessage ping = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/UDisks2"),
                                                     QStringLiteral("org.freedesktop.DBus.Peer"),
                                                     QStringLiteral("Ping"));
  const QDBusMessage reply = bus.call(ping, QDBus::Block, running ? kQuickTimeoutMs : kActivationTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    QDBusConnection::disconnectFromBus(bus.name());
    if (timedOut(reply)) return say(noAnswer("pinged", running ? kQuickTimeoutMs : kActivationTimeoutMs), true);
    return say("udisks2 is not running on the system bus (" + reply.errorMessage().toStdString() +
               "); start it (systemctl start udisks2.service) or run the program as root");
  }
  return std::make_unique<UdisksBroker>(bus);
}

DeviceBroker* installUdisksBroker() {
  static std::once_flag once;
  // Never destroyed: the format library may still use it while the program
  // ends, after the Qt application object is gone.
  static DeviceBroker* broker = nullptr;
  std::call_once(once, [] {
    BrokerAbsence absence;
    broker = connectUdisks(&absence).release();
    if (broker) {
      installDeviceBroker(broker);
    } else {
      noteBrokerAbsence(absence);
    }
  });
  return broker;
}

}  // namespace nullvane
