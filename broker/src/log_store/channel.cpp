#include "log_store/channel.h"

namespace zolt::log_store {

bool LogChannel::try_send(LogEntry entry) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(entry));
  }
  readable_.notify_one();
  return true;
}

std::optional<LogEntry> LogChannel::receive() {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (abandoned_ || queue_.empty()) return std::nullopt;
  LogEntry entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void LogChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  readable_.notify_all();
}

bool LogChannel::close_and_drain(std::chrono::milliseconds grace) {
  close();
  std::unique_lock lock(mutex_);
  const bool drained = finished_cv_.wait_for(lock, grace, [&] { return finished_; });
  if (!drained) {
    abandoned_ = true;
    queue_.clear();
  }
  return drained;
}

void LogChannel::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

std::size_t LogChannel::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace zolt::log_store
