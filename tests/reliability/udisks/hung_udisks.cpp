// A udisks2 that holds its bus name and does not answer, for the tests that
// show every command ends when the daemon hangs. On the bus that
// DBUS_SYSTEM_BUS_ADDRESS names:
//   hung_udisks silent     takes the name, says "ready" and stops itself
//                          (SIGSTOP): not even a ping is answered;
//   hung_udisks ping-only  answers pings (libdbus does that for every peer)
//                          and swallows every other call without a reply.

#include <csignal>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

namespace {

class Swallower final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "silent") != 0 && std::strcmp(argv[1], "ping-only") != 0)) {
    std::fputs("usage: hung_udisks silent|ping-only\n", stderr);
    return 2;
  }
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::systemBus();
  Swallower swallower;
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
