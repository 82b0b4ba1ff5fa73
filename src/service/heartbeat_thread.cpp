#include "service/heartbeat_thread.h"

namespace service {

HeartbeatThread::HeartbeatThread(const ServerRecord& server, const core::Clock& clock, std::chrono::milliseconds period)
    : context_(1) {
  heartbeat_.emplace(context_.get_executor(), server, clock, period);
  heartbeat_->start();
  // The loop's pending timer keeps run() going; it returns once the loop has ended.
  thread_ = std::thread([this] { context_.run(); });
}

HeartbeatThread::~HeartbeatThread() {
  heartbeat_.reset();  // asks the loop to stop
  thread_.join();
}

}  // namespace service
