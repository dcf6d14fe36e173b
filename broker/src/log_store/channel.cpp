#include "log_store/channel.h"

namespace zolt::log_store {

bool LogChannel::try_send(const PackedEntry& entry) {
  if (refusing_.load(std::memory_order_acquire)) return false;
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = entry;
    was_empty = size_++ == 0;
    if (size_ == slots_.size()) refusing_.store(true, std::memory_order_release);
  }
  // The consumer waits only on an empty channel; a busy one needs no wake-up call.
  if (was_empty) readable_.notify_one();
  return true;
}

bool LogChannel::receive(PackedEntry& out) {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [&] { return size_ != 0 || closed_; });
  if (abandoned_ || size_ == 0) return false;
  std::swap(out, slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --size_;
  if (!closed_) refusing_.store(false, std::memory_order_release);
  return true;
}

void LogChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    refusing_.store(true, std::memory_order_release);
  }
  readable_.notify_all();
}

bool LogChannel::close_and_drain(std::chrono::milliseconds grace) {
  close();
  std::unique_lock lock(mutex_);
  const bool drained = finished_cv_.wait_for(lock, grace, [&] { return finished_; });
  if (!drained) {
    abandoned_ = true;
    size_ = 0;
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
  return size_;
}

}  // namespace zolt::log_store
