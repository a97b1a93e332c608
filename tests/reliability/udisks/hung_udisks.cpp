// A udisks2 that holds its bus name and does not answer, for the tests that
// show every command ends when the daemon hangs. On the bus that
// DBUS_SYSTEM_BUS_ADDRESS names:
//   hung_udisks silent     takes the name, says "ready" and stops itself
//                          (SIGSTOP): not even a ping is answered;
//   hung_udisks ping-only  answers pings (libdbus does that for every peer)
//                          and swallows every other call without a reply;
//   hung_udisks asks DEVICE  knows DEVICE, hands over a read-only
//                          descriptor of it, and keeps every other call
//                          waiting as a password prompt nobody answers would.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

namespace {

class Swallower final : public QDBusVirtualObject {
 public:
  explicit Swallower(const char* device) : device_(device) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (!device_) return true;  // no reply, ever
    QDBusConnection bus(connection);
    const QString member = message.member();
    if (member == QLatin1String("ResolveDevice")) {
      const QList<QDBusObjectPath> objects{QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/x"))};
      bus.send(message.createReply(QVariant::fromValue(objects)));
    } else if (member == QLatin1String("Get")) {
      bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                        QStringLiteral("no such property here")));
    } else if (member == QLatin1String("OpenDevice") && !message.arguments().isEmpty() &&
               message.arguments().at(0).toString() == QLatin1String("r")) {
      const int fd = ::open(device_, O_RDONLY | O_CLOEXEC);
      bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
      if (fd >= 0) ::close(fd);
    }
    return true;  // anything else waits
  }

 private:
  const char* device_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool asks = argc == 3 && std::strcmp(argv[1], "asks") == 0;
  if (!asks && (argc != 2 || (std::strcmp(argv[1], "silent") != 0 && std::strcmp(argv[1], "ping-only") != 0))) {
    std::fputs("usage: hung_udisks silent|ping-only|asks DEVICE\n", stderr);
    return 2;
  }
  const char* device = asks ? argv[2] : nullptr;
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::systemBus();
  Swallower swallower(device);
  if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/"), &swallower,
                                                       QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.UDisks2"))) {
    std::fprintf(stderr, "cannot take the name: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  if (std::strcmp(argv[1], "silent") == 0) std::raise(SIGSTOP);
  return app.exec();
}
