// Output feed that connects to a remote receiver (outConnect).
#include "feeds/feed_sessions.h"

#include "shell/log.h"

namespace ovx {

TcpOutputClientFeed::TcpOutputClientFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : BaseOutputFeed(feedDisplayName(spec), spec.format),
      TcpClientCycle(*io, true),
      io_(*io),
      host_(spec.host),
      port_(spec.port) {}

void TcpOutputClientFeed::start() {
  // checkedPort throws before beginCycle is called, so a bad port starts no resolve and no timer.
  beginCycle(displayName_, host_, checkedPort(port_), timings_, random_);
}

// The session is built outside the lock and only the pointer swap is locked, so dispatching
// threads calling session() see either the old session or the new one.
tcp::socket& TcpOutputClientFeed::newSessionSocket() {
  auto session = std::make_shared<TcpOutputClientSession>(tcp::socket(io_), displayName_, dataType_,
                                                          timings_.writeQueueLimit);
  std::lock_guard<std::mutex> lock(sessionMutex_);
  session_ = std::move(session);
  return session_->socket();
}

void TcpOutputClientFeed::connected() {
  auto s = session();
  // Until the first connection, message() returns without locking to look up a session.
  connectedOnce_ = true;
  if (!s->running()) {
    s->setRunning(true);
    s->start();
  }
}

// After a drop, session() may return the next attempt's unconnected session; it is not running, so
// messages are dropped until it connects.
void TcpOutputClientFeed::message(const Message& m) {
  if (!connectedOnce_) return;
  auto s = session();
  if (s && s->running()) s->message(m);
}

std::shared_ptr<TcpOutputClientSession> TcpOutputClientFeed::session() const {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return session_;
}

void TcpOutputClientFeed::stop() {
  // The cycle is cancelled first, so no new session replaces the one being closed.
  cancelCycle();
  auto s = session();
  if (s && s->running()) {
    s->setRunning(false);
    s->close();
  }
}

}  // namespace ovx
