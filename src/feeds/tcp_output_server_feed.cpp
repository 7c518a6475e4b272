// Output feed that serves every connected peer on a TCP port (outServer).
#include "feeds/feed_sessions.h"

#include "shell/log.h"

namespace ovx {

TcpOutputServerFeed::TcpOutputServerFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : BaseOutputFeed(feedDisplayName(spec), spec.format), io_(*io), port_(spec.port), acceptor_(*io) {}

void TcpOutputServerFeed::start() {
  // The acceptor listens on every IPv4 address. The reuse_address option is set between open() and
  // bind(), because that is where it takes effect.
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), checkedPort(port_));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(128);
  logInfo(displayName_ + " started");
  doAccept();
}

// If the acceptor is not open, local_endpoint() reports the error through ec and returns a default
// endpoint, so the port read back is 0.
std::uint16_t TcpOutputServerFeed::localPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void TcpOutputServerFeed::doAccept() {
  auto self = shared_from_this();
  acceptor_.async_accept([this, self](const boost::system::error_code& ec, tcp::socket socket) {
    // Closing the acceptor in stop() completes the pending accept with operation_aborted.
    // Returning here without calling doAccept() again ends the accept chain.
    if (ec == boost::asio::error::operation_aborted || !running_) return;
    if (ec) {
      logError(displayName_ + " accept error " + ec.message());
      return;
    }
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    const std::string name = displayName_ + " " + endpointText(peer.address(), peer.port());
    auto session =
        std::make_shared<TcpOutputServerSession>(std::move(socket), name, dataType_, timings_.writeQueueLimit);
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      // Sessions that have stopped running are pruned only here, when a new peer arrives. This
      // runs under the same mutex that message() holds while it writes.
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!(*it)->running()) it = sessions_.erase(it);
        else ++it;
      }
      sessions_.insert(session);
    }
    session->setRunning(true);
    session->start();
    logInfo(name + " accepted");
    doAccept();
  });
}

void TcpOutputServerFeed::message(const Message& m) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // Each message fans out to every running session while the mutex is held, so the set cannot
  // change during the loop.
  for (auto& s : sessions_)
    if (s->running()) s->message(m);
}

std::vector<std::shared_ptr<TcpOutputServerSession>> TcpOutputServerFeed::sessions() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // Returns a copy of the set, so callers can walk the sessions without holding the mutex.
  return {sessions_.begin(), sessions_.end()};
}

void TcpOutputServerFeed::stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::set<std::shared_ptr<TcpOutputServerSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // The swap empties the member set under the lock, and the sessions are closed outside it. Any
    // message() that runs meanwhile finds no sessions.
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) {
    if (!s->running()) continue;
    s->setRunning(false);
    s->close();
  }
  logInfo(displayName_ + " stopped");
}

}  // namespace ovx
