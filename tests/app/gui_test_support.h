#pragma once
// Helpers for driving windows in tests: waiting on the event loop, and acting on a modal box
// or a popup menu once the code under test has opened it (its exec() blocks the test).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <ostream>

// Lets test failures print Qt strings as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace velmar::test {

// Runs the event loop until the condition holds or the time is up; the condition's result.
inline bool ProcessUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Calls act with the first modal window (or popup menu) other than `besides` that comes up
// within the time. If none does, act gets nullptr.
inline void WhenModalAppears(const QWidget* besides, std::function<void(QWidget*)> act,
                             bool popup = false, int timeoutMs = 5000) {
  auto* poll = new QTimer(qApp);  // deletes itself below
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(poll, &QTimer::timeout, poll, [=] {
    QWidget* shown = popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    if (shown == besides) shown = nullptr;
    if (shown == nullptr && clock->elapsed() < timeoutMs) return;
    poll->stop();
    poll->deleteLater();
    act(shown);
  });
  poll->start(10);
}

}  // namespace velmar::test
