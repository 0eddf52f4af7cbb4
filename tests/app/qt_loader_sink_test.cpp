/*
 * Posts notifications to the sink from a worker thread and checks that the callbacks run later, on
 * the receiver's thread, in posting order, or not at all once the receiver is destroyed. Recorder
 * turns each callback into a Delivery, and the tests run the event loop by hand, so they can
 * compare the record before and after.
 */
#include "app/qt_loader_sink.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <thread>
#include <vector>

namespace velmar {
namespace {

struct Delivery {
  bool reply;
  uint8_t code;
  std::vector<uint8_t> copy;
  std::thread::id thread;
  // The comparison covers the thread id too, so one vector equality checks content, order and
  // thread together.
  bool operator==(const Delivery&) const = default;
};

struct Recorder {
  std::vector<Delivery> deliveries;
  CQtLoaderSink Sink(QObject& receiver) {
    return CQtLoaderSink(
        receiver,
        [this](uint8_t code, const std::vector<uint8_t>& copy) {
          deliveries.push_back({true, code, copy, std::this_thread::get_id()});
        },
        [this](uint8_t code) {
          deliveries.push_back({false, code, {}, std::this_thread::get_id()});
        });
  }
};

void PostFromWorker(ILoaderSink& sink) {
  std::thread worker([&sink] {
    sink.PostReply(1, {1, 4, 0xAA, 0xBB});
    sink.PostNoReply(2);
    sink.PostReply(4, {0x34, 0x12, 0, 0});
  });
  // Joined before returning, so everything is posted by the time a test looks: an empty record
  // then means deferred delivery, not a slow worker.
  worker.join();
}

TEST(QtLoaderSink, DeliversWorkerNotificationsInOrderOnTheReceiversThread) {
  QObject receiver;
  Recorder recorder;
  CQtLoaderSink sink = recorder.Sink(receiver);
  PostFromWorker(sink);
  EXPECT_TRUE(recorder.deliveries.empty()) << "handled only when the UI thread's loop runs";

  QCoreApplication::processEvents();
  const auto ui = std::this_thread::get_id();
  const std::vector<Delivery> expected = {
      {true, 1, {1, 4, 0xAA, 0xBB}, ui},
      {false, 2, {}, ui},
      {true, 4, {0x34, 0x12, 0, 0}, ui},
  };
  EXPECT_EQ(recorder.deliveries, expected);
}

TEST(QtLoaderSink, DropsNotificationsWhenTheReceiverIsGone) {
  auto receiver = std::make_unique<QObject>();
  Recorder recorder;
  CQtLoaderSink sink = recorder.Sink(*receiver);
  PostFromWorker(sink);  // queued, not yet handled
  receiver.reset();
  PostFromWorker(sink);  // posted after the receiver died
  QCoreApplication::processEvents();
  EXPECT_TRUE(recorder.deliveries.empty());
}

}  // namespace
}  // namespace velmar
