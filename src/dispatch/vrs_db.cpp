// The dispatcher's delivery stage: queue, worker thread, Virtual Radar Server record lookup.
#include <chrono>
#include <ctime>

#include "dispatch/message_dispatcher.h"
#include "shell/log.h"

namespace ovx {

VrsDb::VrsDb(std::shared_ptr<HttpClientSync> client, MessageDispatcher* dispatcher)
    : client_(std::move(client)),
      dispatcher_(dispatcher),
      clock_([] { return static_cast<std::uint32_t>(std::time(nullptr)); }) {}

VrsDb::~VrsDb() { stop(); }

void VrsDb::start() {
  if (worker_.joinable()) return;
  stop_ = false;
  worker_ = std::thread(&VrsDb::run, this);
}

void VrsDb::stop() {
  stop_ = true;
  queueCond_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void VrsDb::push(std::shared_ptr<Message> m) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(m));
  }
  queueCond_.notify_one();
}

bool VrsDb::processOne() {
  std::shared_ptr<Message> m;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) return false;
    m = std::move(queue_.front());
    queue_.pop_front();
  }
  if (!url_.empty()) refreshIfDue(clock_());
  auto it = aircraft_.find(m->addr);
  if (it != aircraft_.end()) {
    m->vrs_info = it->second;
  } else {
    log(LOG_DEBUG, "No info for " + m->addr);
  }
  dispatcher_->deliver(m);
  return true;
}

void VrsDb::run() {
  while (!stop_) {
    if (processOne()) continue;
    // Wait for a push rather than a blind 100 ms sleep; the timeout keeps the stop flag polled.
    std::unique_lock<std::mutex> lock(queueMutex_);
    queueCond_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_ || !queue_.empty(); });
  }
}

}  // namespace ovx
