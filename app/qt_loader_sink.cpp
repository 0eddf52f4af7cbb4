#include "app/qt_loader_sink.h"

#include <QMetaObject>
#include <utility>

namespace velmar {

CQtLoaderSink::CQtLoaderSink(QObject& receiver, ReplyHandler onReply, NoReplyHandler onNoReply)
    : receiver_(&receiver), onReply_(std::move(onReply)), onNoReply_(std::move(onNoReply)) {}

// The handlers are copied into each call: a queued call must not reach back into the sink,
// which may be gone by the time the receiver's thread runs it.
void CQtLoaderSink::PostReply(uint8_t code, std::vector<uint8_t> replyCopy) {
  QObject* receiver = receiver_.data();
  if (receiver == nullptr) return;
  QMetaObject::invokeMethod(
      receiver, [handler = onReply_, code, copy = std::move(replyCopy)] { handler(code, copy); },
      Qt::QueuedConnection);
}

void CQtLoaderSink::PostNoReply(uint8_t code) {
  QObject* receiver = receiver_.data();
  if (receiver == nullptr) return;
  QMetaObject::invokeMethod(
      receiver, [handler = onNoReply_, code] { handler(code); }, Qt::QueuedConnection);
}

}  // namespace velmar
