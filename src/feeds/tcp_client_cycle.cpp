// Resolve, connect and jittered back-off of the TCP client feeds.
#include "feeds/feed_sessions.h"

#include "shell/log.h"

namespace ovx {

// The resolver and the timer run on the feed's I/O service; the flag changes only the wording of
// log lines.
TcpClientCycle::TcpClientCycle(boost::asio::io_context& io, bool outputTexts)
    : output_(outputTexts), resolver_(io), timer_(io) {}

TcpClientCycle::~TcpClientCycle() = default;

template <class Handler>
void TcpClientCycle::armTimer(std::chrono::milliseconds wait, Handler handler) {
  // One timer_ serves the resolve timeout, the connect timeout and the back-off. Each arming gets
  // a new number, so a handler from an older wait sees arm != timerArm_ and returns, even when it
  // fires without an error.
  const unsigned arm = ++timerArm_;
  timer_.expires_after(wait);
  auto keep = keepAlive();
  timer_.async_wait([this, keep, arm, handler](const boost::system::error_code& ec) {
    // A timer re-armed or cancelled since is not this wait any more.
    if (arm != timerArm_ || !cycleRunning()) return;
    handler(ec);
  });
}

void TcpClientCycle::beginCycle(const std::string& name, const std::string& host, std::uint16_t port,
                                const FeedTimings& timings, std::function<unsigned()> random) {
  cName_ = name;
  cHost_ = host;
  cPort_ = port;
  cTimings_ = timings;
  cRandom_ = std::move(random);
  resolve();
}

// Raising both counters makes every resolve, connect and timer handler still in flight stale,
// including one that completes successfully before the cancel takes effect.
void TcpClientCycle::cancelCycle() {
  ++attempt_;
  ++timerArm_;
  resolver_.cancel();
  timer_.cancel();
}

void TcpClientCycle::resolve() {
  const unsigned attempt = ++attempt_;
  auto keep = keepAlive();
  // Only the address is used, so the configured port serves as a numeric service: no
  // services database is needed on the board.
  resolver_.async_resolve(
      cHost_, std::to_string(cPort_), tcp::resolver::numeric_service,
      [this, keep, attempt](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        // A stale or cancelled result is ignored. Otherwise raising timerArm_ and cancelling
        // disarms the resolve timeout before anything else happens.
        if (attempt != attempt_ || !cycleRunning() || ec == boost::asio::error::operation_aborted) return;
        ++timerArm_;
        timer_.cancel();
        if (ec || results.empty()) {
          logError(cName_ + " unable to resolve host " + cHost_ + " " +
                   (ec ? ec.message() : std::string("no address")));
          scheduleReconnect();
          return;
        }
        // Only the first address is used, paired with the configured port.
        connect(tcp::endpoint(results.begin()->endpoint().address(), cPort_));
      });
  armTimer(cTimings_.resolveTimeout, [this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      logError(cName_ + (output_ ? " resolve timer " : " resolve timer error: ") + ec.message());
      return;
    }
    // After a timeout, raising attempt_ makes a late resolver answer stale; the resolve restarts
    // at once, without any back-off.
    ++attempt_;
    resolver_.cancel();
    logError(cName_ + (output_ ? " resolve host " : " resolving host ") + cHost_ + " timeout");
    resolve();
  });
}

void TcpClientCycle::connect(const tcp::endpoint& endpoint) {
  const unsigned attempt = ++attempt_;
  tcp::socket& socket = newSessionSocket();
  boost::system::error_code openError;
  socket.open(endpoint.protocol(), openError);
  auto keep = keepAlive();
  socket.async_connect(endpoint, [this, keep, attempt](const boost::system::error_code& ec) {
    if (attempt != attempt_ || !cycleRunning() || ec == boost::asio::error::operation_aborted) return;
    ++timerArm_;
    timer_.cancel();
    if (ec) {
      if (output_)
        logError(cName_ + " connect host " + cHost_ + " port " + std::to_string(cPort_) + " error" + ec.message());
      else
        logError(cName_ + " connect " + cHost_ + ":" + std::to_string(cPort_) + " error " + ec.message());
      scheduleReconnect();
      return;
    }
    // A success resets the wait to 10, so the next loss starts the back-off from the beginning.
    reconnectDelay_ = kInitialReconnectDelay;
    connected();
  });
  armTimer(cTimings_.connectTimeout, [this, &socket](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      logError(cName_ + " connect timer " + ec.message());
      return;
    }
    // A late connect completion then fails the attempt check, and closing the socket ends the
    // pending connect with operation_aborted.
    ++attempt_;
    // Abandon the attempt so that a late success cannot race the next one.
    boost::system::error_code ignored;
    socket.close(ignored);
    logError(cName_ + " connect to " + cHost_ + ":" + std::to_string(cPort_) + " " + ec.message());
    scheduleReconnect();
  });
  logInfo(cName_ + " connecting" + (output_ ? endpointText(endpoint.address(), endpoint.port()) : std::string()));
}

void TcpClientCycle::scheduleReconnect() {
  logInfo(cName_ + " reconnect in " + std::to_string(reconnectDelay_) + " seconds");
  // The wait just logged is the one armed; the next wait is computed afterwards. Starting from 10
  // with a random value of 7, the next wait is 20 + 7 - 10 = 17 seconds.
  armTimer(cTimings_.second * reconnectDelay_, [this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      logError(cName_ + " reconnect timeout " + ec.message());
      return;
    }
    resolve();
  });
  reconnectDelay_ = nextReconnectDelay(reconnectDelay_, cRandom_());
}

}  // namespace ovx
