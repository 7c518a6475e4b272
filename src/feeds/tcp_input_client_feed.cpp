// Input feed that connects to a remote sender (inConnect, inConnectId).
#include "feeds/feed_sessions.h"

#include "shell/log.h"

namespace ovx {

TcpInputClientFeed::TcpInputClientFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : BaseInputFeed(spec, io), TcpClientCycle(*io, false) {}

void TcpInputClientFeed::start() {
  const std::uint16_t port = checkedPort(port_);
  // Handlers check the running flag, which ensureStarted sets only after start returns.
  running_ = true;
  beginCycle(displayName_, host_, port, timings_, random_);
}

tcp::socket& TcpInputClientFeed::newSessionSocket() {
  session_ = std::make_shared<TcpInputClientSession>(tcp::socket(io_), displayName_, dispatcher_, dataType_, named_,
                                                     id_, clock_);
  return session_->socket();
}

void TcpInputClientFeed::connected() {
  if (!session_->running()) {
    session_->setRunning(true);
    session_->start();
  }
  logInfo(displayName_ + " connected");
}

void TcpInputClientFeed::stop() {
  cancelCycle();
  if (session_ && session_->running()) {
    session_->setRunning(false);
    session_->close();
  }
}

}  // namespace ovx
