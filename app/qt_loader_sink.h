#pragma once
// Brings the engine's notifications from its worker thread to the UI thread: each one is
// posted as a queued call on the receiver, so they are handled in the order they were posted
// and never while the worker waits. Calls still queued when the receiver dies are dropped.
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/loader_sink.h"

namespace velmar {

class CQtLoaderSink final : public ILoaderSink {
 public:
  using ReplyHandler = std::function<void(uint8_t code, const std::vector<uint8_t>& replyCopy)>;
  using NoReplyHandler = std::function<void(uint8_t code)>;

  // The handlers run on the receiver's thread, only while the receiver lives.
  CQtLoaderSink(QObject& receiver, ReplyHandler onReply, NoReplyHandler onNoReply);

  void PostReply(uint8_t code, std::vector<uint8_t> replyCopy) override;
  void PostNoReply(uint8_t code) override;

 private:
  const QPointer<QObject> receiver_;
  const ReplyHandler onReply_;
  const NoReplyHandler onNoReply_;
};

}  // namespace velmar
