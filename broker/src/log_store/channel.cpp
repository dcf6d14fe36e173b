#include "log_store/channel.h"

namespace zolt::log_store {

namespace {

// How long the consumer lets entries gather after a batch before it asks to be woken.
constexpr std::chrono::milliseconds kGatherWindow{1};

}  // namespace

bool LogChannel::try_send(const PackedEntry& entry) {
  if (refusing_.load(std::memory_order_acquire)) return false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = entry;
    ++size_;
    if (size_ == slots_.size()) refusing_.store(true, std::memory_order_release);
    wake = consumer_waiting_;
  }
  // A consumer inside its gathering window looks again by itself: under load no producer pays
  // for a wake-up call.
  if (wake) readable_.notify_one();
  return true;
}

std::size_t LogChannel::receive_all(std::vector<PackedEntry>& out) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return size_ != 0 || closed_; };
  // After a batch, entries that come within the window wait for the consumer's next look; only a
  // consumer that found the window empty asks to be woken.
  if (!readable_.wait_for(lock, kGatherWindow, ready)) {
    consumer_waiting_ = true;
    readable_.wait(lock, ready);
    consumer_waiting_ = false;
  }
  if (abandoned_) return 0;
  const std::size_t taken = size_;
  if (out.size() < taken) out.resize(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    std::swap(out[i], slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
  }
  size_ = 0;
  if (!closed_) refusing_.store(false, std::memory_order_release);
  return taken;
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
