// Input and output sessions of the TCP and UDP feeds, and socket helpers they share.
#include "feeds/feed_sessions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "dispatch/message_dispatcher.h"
#include "shell/log.h"

namespace ovx {

namespace {
using KeepCount = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
using KeepIdle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
}  // namespace

void setTcpKeepAlive(tcp::socket& socket) {
  // A peer that vanished already is found out by the first read or write; nothing to report.
  boost::system::error_code ec;
  // Every option shares the one ec and it is never read, so an option the socket refuses stays at
  // its previous setting while the later options are still tried.
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  socket.set_option(KeepCount(3), ec);
  socket.set_option(KeepIdle(30), ec);
  socket.set_option(KeepInterval(5), ec);
}

// The bounds are checked before narrowing because static_cast would wrap: 70000 would quietly
// become 4464 (70000 - 65536). Port 0 is rejected too.
std::uint16_t checkedPort(int port) {
  if (port < 1 || port > 65535)
    throw std::runtime_error("port " + std::to_string(port) + " is outside 1 to 65535");
  return static_cast<std::uint16_t>(port);
}

std::string endpointText(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

// ---- input sessions ----

BaseInputSession::BaseInputSession(std::string name, MessageDispatcher* dispatcher, int dataType, bool named,
                                   std::string id, FeedClock clock)
    : name_(std::move(name)),
      dispatcher_(dispatcher),
      dataType_(dataType),
      named_(named),
      id_(std::move(id)),
      clock_(std::move(clock)) {}

BaseInputSession::~BaseInputSession() = default;

// Both the TCP and the UDP start call this before any data is consumed, so the parser's framing
// and source id are set from the constructor's fields first.
void BaseInputSession::configureParser() {
  parser_.setMode(dataType_);
  parser_.setSourceId(named_ ? id_ : name_);
}

// parsed_ is a member cleared on each call, so its storage is reused from chunk to chunk. A chunk
// that yields no message, or a session without a dispatcher, dispatches nothing and does not read
// the clock.
void BaseInputSession::consume(const char* data, std::size_t length) {
  parsed_.clear();
  if (parser_.parse(data, length, parsed_) == 0 || !dispatcher_) return;
  const std::uint32_t now = clock_();
  for (const Message& m : parsed_) dispatcher_->dispatch(now, m);
}

TcpInputSession::TcpInputSession(tcp::socket socket, std::string name, MessageDispatcher* dispatcher, int dataType,
                                 bool named, std::string id, FeedClock clock)
    : BaseInputSession(std::move(name), dispatcher, dataType, named, std::move(id), std::move(clock)),
      socket_(std::move(socket)) {}

void TcpInputSession::start() {
  setTcpKeepAlive(socket_);
  configureParser();
  doRead();
}

void TcpInputSession::doRead() {
  // The captured self keeps the session alive while the read is pending, even after its feed has
  // let go of it.
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(buffer_), [this, self](const boost::system::error_code& ec,
                                                                     std::size_t n) {
    // Reads cancelled by close() report operation_aborted, and closed_ drops any read that
    // completes after close(), so no data is dispatched once the session is closed.
    if (ec == boost::asio::error::operation_aborted || closed_) return;
    // Any other error, end of stream included, ends the session; clearing running_ lets
    // TcpInputServerFeed erase it at its next accept.
    if (ec) {
      running_ = false;
      close();
      return;
    }
    consume(buffer_.data(), n);
    // When the feed's stop() has cleared running_, the loop ends here without a new read.
    if (running_) doRead();
  });
}

// Both a read error and the feed's stop() can call this; closed_ makes sure the socket is closed
// and "disconnected" is logged only once.
void TcpInputSession::close() {
  if (closed_) return;
  closed_ = true;
  logInfo(name_ + " disconnected");
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  if (ec) logError(name_ + " error on socket close() " + ec.message());
}

// No socket and no read loop here; this only sets up the parser and logs the sender.
void UdpInputServerSession::start() {
  configureParser();
  logInfo(name_ + " connected");
}

void UdpInputServerSession::close() { logInfo(name_ + " disconnected"); }

// ---- output sessions ----

BaseOutputSession::BaseOutputSession(tcp::socket socket, std::string name, int dataType, std::size_t queueLimit)
    : name_(std::move(name)), dataType_(dataType), socket_(std::move(socket)), limit_(queueLimit) {}

BaseOutputSession::~BaseOutputSession() = default;

void BaseOutputSession::start() {
  setTcpKeepAlive(socket_);
  // Queued lines already go out in one write; Nagle would hold the tail of a burst back until
  // the peer's delayed acknowledgement (up to 40 ms).
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  logInfo(name_ + " connected");
  watchPeer();
}

void BaseOutputSession::watchPeer() {
  // Peers of an output feed send nothing; reading finds out at once when one goes away,
  // instead of at the next write, and what they do send is discarded.
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(discard_), [this, self](const boost::system::error_code& ec,
                                                                      std::size_t) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      running_ = false;
      close();
      return;
    }
    watchPeer();
  });
}

// Encoding happens before the lock so dispatching threads do not wait on each other's encoding.
// running_ is read once without the lock as a quick exit and again under it, because a close may
// have come in between.
void BaseOutputSession::message(const Message& m) {
  if (!running_) return;
  std::string line = encodeForFeed(dataType_, m);
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (overflow_ || closed_ || !running_) return;
  // With the default limit of 1048576 bytes, 1048500 queued plus a 100-byte line gives 1048600,
  // which is over. overflow_ is set under the lock, so only one close is posted and later calls
  // return at the check above; the close then runs on the socket's executor, not on this thread.
  if (queued_ + line.size() > limit_) {
    // The peer has stopped reading; drop it rather than grow without bound.
    overflow_ = true;
    auto self = shared_from_this();
    boost::asio::post(socket_.get_executor(), [this, self] {
      running_ = false;
      closeWith(" disconnected: write queue full");
    });
    return;
  }
  queued_ += line.size();
  peak_ = std::max(peak_, queued_);
  pending_.push_back(std::move(line));
  // writing_ is true while a write chain runs, so only the first line after an idle spell posts
  // doWrite; later lines go into pending_ and are picked up by the chain's next doWrite.
  if (!writing_) {
    writing_ = true;
    auto self = shared_from_this();
    boost::asio::post(socket_.get_executor(), [this, self] { doWrite(); });
  }
}

// All pending lines are joined into inflight_ under the lock, and the lock is released before the
// write so dispatchers can keep queueing. queued_ still counts those bytes until the write
// completes, so the limit covers queued and in-flight bytes together.
void BaseOutputSession::doWrite() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (closed_ || pending_.empty()) {
      // writing_ is cleared under the same lock that message() tests it under, so a line queued
      // after this point posts a fresh doWrite.
      writing_ = false;
      return;
    }
    inflight_.clear();
    while (!pending_.empty()) {
      inflight_ += pending_.front();
      pending_.pop_front();
    }
  }
  auto self = shared_from_this();
  boost::asio::async_write(socket_, boost::asio::buffer(inflight_),
                           [this, self](const boost::system::error_code& ec, std::size_t) {
                             if (ec) {
                               // A dropped peer keeps no buffer: its session may linger in the set.
                               std::string().swap(inflight_);
                               // An aborted write means closeWith already ran, so there is nothing
                               // more to close or log.
                               if (ec == boost::asio::error::operation_aborted) return;
                               running_ = false;
                               close();
                               return;
                             }
                             {
                               std::lock_guard<std::mutex> lock(queueMutex_);
                               // closeWith has already set queued_ to 0, so subtracting here would
                               // wrap the unsigned count; the chain simply ends.
                               if (closed_) {
                                 std::string().swap(inflight_);
                                 return;
                               }
                               // If 300 bytes were queued and the 200 in flight are now written,
                               // 100 remain and the next doWrite sends them.
                               queued_ -= inflight_.size();
                             }
                             doWrite();
                           });
}

void BaseOutputSession::close() { closeWith(" disconnected"); }

// closed_ under queueMutex_ lets only the first caller log and close the socket. Unsent lines are
// dropped, but inflight_ is left alone because a pending async_write may still be reading it; the
// write handler frees it.
void BaseOutputSession::closeWith(const char* suffix) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();
    queued_ = 0;
  }
  logInfo(name_ + suffix);
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  if (ec) logError(name_ + " error on socket close() " + ec.message());
}

std::size_t BaseOutputSession::queuedBytes() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queued_;
}

// peak_ is never lowered, not even by closeWith.
std::size_t BaseOutputSession::peakQueuedBytes() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return peak_;
}

}  // namespace ovx
