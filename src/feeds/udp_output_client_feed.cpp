// Output feed that sends every message as one datagram to a host (outConnectUdp).
#include "feeds/feed_sessions.h"

#include <boost/asio/post.hpp>

#include "shell/log.h"

namespace ovx {

UdpOutputClientFeed::UdpOutputClientFeed(const FeedSpec& spec, std::shared_ptr<boost::asio::io_context> io)
    : BaseOutputFeed(feedDisplayName(spec), spec.format),
      io_(*io),
      host_(spec.host),
      port_(spec.port),
      resolver_(*io),
      socket_(*io),
      timer_(*io) {}

void UdpOutputClientFeed::start() {
  checkedPort(port_);
  logInfo(displayName_ + " started");
  resolve();
}

void UdpOutputClientFeed::resolve() {
  // Each resolve round takes a new attempt number, and its resolver and timeout handlers share it.
  // Any later increment of attempt_ makes both handlers return without acting.
  const unsigned attempt = ++attempt_;
  auto self = shared_from_this();
  resolver_.async_resolve(
      host_, std::to_string(port_), udp::resolver::numeric_service,
      [this, self, attempt](const boost::system::error_code& ec, udp::resolver::results_type results) {
        if (attempt != attempt_ || !running_ || ec == boost::asio::error::operation_aborted) return;
        // Resolution finished in time, so the timeout wait is cancelled and its handler sees
        // operation_aborted.
        timer_.cancel();
        if (ec || results.empty()) {
          logError(displayName_ + " unable to resolve host " + host_ + " " +
                   (ec ? ec.message() : std::string("no address")));
          retryLater();
          return;
        }
        // Only the first resolved address is used. The port is the configured one.
        destination_ = udp::endpoint(results.begin()->endpoint().address(), static_cast<std::uint16_t>(port_));
        boost::system::error_code openError;
        // The socket is reopened for the protocol of the new destination. This also closes a
        // socket left open by an earlier round.
        if (socket_.is_open()) socket_.close(openError);
        socket_.open(destination_.protocol(), openError);
        if (openError) {
          logError(displayName_ + " error on write " + openError.message());
          retryLater();
          return;
        }
        // From here on, message() accepts datagrams.
        resolved_ = true;
        logInfo(displayName_ + " start sending");
      });
  timer_.expires_after(timings_.udpResolveTimeout);
  timer_.async_wait([this, self, attempt](const boost::system::error_code& ec) {
    if (attempt != attempt_ || !running_ || ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      logError(displayName_ + " reconnect timer " + ec.message());
      return;
    }
    // The increment makes a resolve completion that arrives after the timeout stale.
    // resolver_.cancel() then ends the lookup.
    ++attempt_;
    resolver_.cancel();
    logError(displayName_ + " resolve host " + host_ + " timeout");
    retryLater();
  });
}

void UdpOutputClientFeed::retryLater() {
  // The new number supersedes the round that called retryLater(). As a result, only this wait can
  // start the next resolve().
  const unsigned attempt = ++attempt_;
  logInfo(displayName_ + " try resolve in 15 seconds");
  // expires_after() also cancels any wait still pending on the same timer.
  timer_.expires_after(timings_.second * 15);
  auto self = shared_from_this();
  timer_.async_wait([this, self, attempt](const boost::system::error_code& ec) {
    if (attempt != attempt_ || !running_ || ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      logError(displayName_ + " reconnect timer " + ec.message());
      return;
    }
    resolve();
  });
}

void UdpOutputClientFeed::message(const Message& m) {
  // Messages that arrive before resolution or after stop are dropped, not queued.
  if (!running_ || !resolved_) return;
  auto datagram = std::make_shared<std::string>(encodeForFeed(dataType_, m));
  // Sending happens on the I/O thread; if that thread falls behind, drop rather than pile up.
  if (pendingBytes_.fetch_add(datagram->size()) + datagram->size() > timings_.writeQueueLimit) {
    // fetch_add returns the total before this datagram was added. With a limit of 1000 and 900
    // bytes pending, a 200-byte datagram gives 1100, which is over the limit. The 200 bytes are
    // taken back here and the datagram is dropped.
    pendingBytes_ -= datagram->size();
    return;
  }
  // The captured shared pointer keeps the feed alive until the posted send and its completion have
  // run.
  auto self = std::static_pointer_cast<UdpOutputClientFeed>(shared_from_this());
  boost::asio::post(io_, [this, self, datagram] {
    if (!running_ || !resolved_) {
      // Every path subtracts exactly the size it added, so pendingBytes_ returns to zero once all
      // sends have finished.
      pendingBytes_ -= datagram->size();
      return;
    }
    socket_.async_send_to(boost::asio::buffer(*datagram), destination_,
                          [this, self, datagram](const boost::system::error_code& ec, std::size_t) {
                            pendingBytes_ -= datagram->size();
                            if (!ec || ec == boost::asio::error::operation_aborted || !running_) return;
                            logError(displayName_ + " error on write " + ec.message());
                            // exchange() lets only the first failing send schedule a retry, even
                            // when several queued sends fail one after another.
                            if (resolved_.exchange(false)) retryLater();
                          });
  });
}

void UdpOutputClientFeed::stop() {
  resolved_ = false;
  // Clearing resolved_ and bumping attempt_ make every resolve, timer and send handler still in
  // flight stale.
  ++attempt_;
  resolver_.cancel();
  timer_.cancel();
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec) logError(displayName_ + " error on close()");
  logInfo(displayName_ + " stopped");
}

}  // namespace ovx
