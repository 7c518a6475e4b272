// Input feed that accepts senders on a TCP port (inServer, inServerId).
#include "feeds/feed_sessions.h"

#include "shell/log.h"

namespace ovx {

TcpInputServerFeed::TcpInputServerFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : BaseInputFeed(spec, io), acceptor_(*io) {}

void TcpInputServerFeed::start() {
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), checkedPort(port_));
  // Each throwing call names its step in the error ("bind: Address already in use").
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(128);
  running_ = true;
  logInfo(displayName_ + " started");
  doAccept();
}

std::uint16_t TcpInputServerFeed::localPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void TcpInputServerFeed::doAccept() {
  auto self = shared_from_this();
  acceptor_.async_accept([this, self](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == boost::asio::error::operation_aborted || !running_) return;
    if (ec) {
      logError(displayName_ + " accept error " + ec.message());
      return;
    }
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    const std::string name = displayName_ + " " + endpointText(peer.address(), peer.port());
    auto session =
        std::make_shared<TcpInputServerSession>(std::move(socket), name, dispatcher_, dataType_, named_, id_, clock_);
    // Closed sessions are forgotten here, so a long run does not collect dead peers.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!(*it)->running()) it = sessions_.erase(it);
      else ++it;
    }
    sessions_.insert(session);
    session->setRunning(true);
    session->start();
    logInfo(name + " accepted");
    doAccept();
  });
}

void TcpInputServerFeed::stop() {
  running_ = false;
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& s : sessions_) {
    if (!s->running()) continue;
    s->setRunning(false);
    s->close();
  }
  sessions_.clear();
  logInfo(displayName_ + " terminated");
}

}  // namespace ovx
