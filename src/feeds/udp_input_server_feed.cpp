// Input feed that takes datagrams from any sender on a UDP port (inServerUdp).
#include "feeds/feed_sessions.h"

#include "shell/log.h"

namespace ovx {

UdpInputServerFeed::UdpInputServerFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : BaseInputFeed(spec, io), socket_(*io), cleanTimer_(*io) {}

void UdpInputServerFeed::start() {
  const udp::endpoint endpoint(boost::asio::ip::address_v4::any(), checkedPort(port_));
  socket_.open(endpoint.protocol());
  socket_.set_option(udp::socket::reuse_address(true));
  socket_.bind(endpoint);
  // running_ must be true before the first receive is posted, because every handler returns at
  // once while it is false.
  running_ = true;
  logInfo(displayName_ + " started");
  doReceive();
  armCleanTimer();
}

void UdpInputServerFeed::doReceive() {
  auto self = shared_from_this();
  // datagram_ and sender_ are shared by all receives. Only one receive is outstanding at a time,
  // since the next is posted at the end of this handler, so neither is overwritten before it is
  // used.
  socket_.async_receive_from(
      boost::asio::buffer(datagram_), sender_, [this, self](const boost::system::error_code& ec, std::size_t n) {
        if (ec == boost::asio::error::operation_aborted || !running_) return;
        if (ec) {
          logError(displayName_ + " receive error " + ec.message());
        } else {
          // operator[] inserts a null pointer for an unknown address and port pair. As a result, a
          // session is created once per sender and then reused for that sender's later datagrams.
          auto& session = sessions_[sender_];
          if (!session) {
            const std::string name = displayName_ + " " + sender_.address().to_string() + ":" +
                                     std::to_string(sender_.port());
            session = std::make_shared<UdpInputServerSession>(name, dispatcher_, dataType_, false, std::string(),
                                                              clock_);
            session->setRunning(true);
            session->start();
            logInfo(name + " accepted");
          }
          session->lastSeen = clock_();
          session->consume(datagram_.data(), n);
        }
        // After a logged receive error the loop still posts the next receive. Only an abort or
        // stop ends it.
        doReceive();
      });
}

void UdpInputServerFeed::armCleanTimer() {
  cleanTimer_.expires_after(timings_.udpCleanInterval);
  auto self = shared_from_this();
  cleanTimer_.async_wait([this, self](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || !running_) return;
    if (ec) {
      logError(displayName_ + " clean timer error " + ec.message());
      return;
    }
    const std::uint32_t now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // The unsigned subtraction stays right across a wrap of the clock. With lastSeen 4294967290
      // and now 5, the difference is 11.
      if (now - it->second->lastSeen >= kUdpSessionExpiry) it = sessions_.erase(it);
      else ++it;
    }
    armCleanTimer();
  });
}

void UdpInputServerFeed::stop() {
  // running_ is cleared first, so the handlers that the cancel and close complete return without
  // re-arming.
  running_ = false;
  cleanTimer_.cancel();
  for (auto& entry : sessions_) {
    if (!entry.second->running()) continue;
    entry.second->setRunning(false);
    entry.second->close();
  }
  // Clearing the map drops its references to the sessions. A handler that holds self can still
  // keep the feed alive until it runs.
  sessions_.clear();
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec) logError(displayName_ + " unable to close socket");
  logInfo(displayName_ + " stopped");
}

}  // namespace ovx
