#pragma once
// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, Ctrl-C) reach the
// window as requests, never as the end of the process: a wipe stopped by a
// signal must still take its fill files and the policy value away. The
// handler only writes the signal's number to a pipe, which is safe in a
// handler; a socket notifier reads it on the window's thread, where the
// real work is done.

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace nullvane {

class StopSignals final : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers for the life of the object (one at a time in a
  // process); the handlers that were there before come back afterwards.
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the pipe could not be made: the signals keep their defaults.
  bool installed() const { return FNotifier != nullptr; }

 signals:
  // On the thread the object lives in, once per signal received.
  void received(int signal);

 private:
  void readSignals();

  std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace nullvane
