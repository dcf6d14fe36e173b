#include "log_store/channel.h"

#include <mutex>

namespace zolt::log_store {

namespace {

// How long the consumer lets entries gather after a batch before it asks to be woken.
constexpr std::chrono::milliseconds kGatherWindow{1};

}  // namespace

bool LogChannel::send_locked(PackedEntry& entry, bool& wake) {
  wake = false;
  if (closed_ || size_ == filling_.size()) return false;
  filling_[size_].swap(entry);
  ++size_;
  if (size_ == filling_.size()) refusing_.store(true, std::memory_order_release);
  // A consumer inside its gathering window looks again by itself: under load no producer pays
  // for a wake-up call.
  wake = consumer_waiting_;
  return true;
}

bool LogChannel::try_send(const PackedEntry& entry) {
  if (!may_accept()) return false;
  PackedEntry copy = entry;
  bool wake = false;
  bool sent = false;
  {
    std::lock_guard lock(mutex_);
    sent = send_locked(copy, wake);
  }
  if (wake) wake_consumer();
  return sent;
}

std::size_t LogChannel::receive_all(std::vector<PackedEntry>& out) {
  // Sized once, so that the swap below hands the producers a full set of slots.
  if (out.size() != filling_.size()) out.resize(filling_.size());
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
  // The whole set at once: the lock is held for a swap, however many entries gathered.
  const std::size_t taken = size_;
  filling_.swap(out);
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

void LogChannel::post_room(const DayRoom& room) {
  const std::uint64_t version = room_version_.load(std::memory_order_relaxed);
  room_version_.store(version + 1, std::memory_order_relaxed);
  // Release: a reader that sees any new value also sees the odd version before it.
  room_from_ms_.store(room.from_ms, std::memory_order_release);
  room_until_ms_.store(room.until_ms, std::memory_order_release);
  room_bytes_.store(room.bytes, std::memory_order_release);
  room_version_.store(version + 2, std::memory_order_release);
}

DayRoom LogChannel::room() const {
  const std::uint64_t version = room_version_.load(std::memory_order_acquire);
  // Acquire: the second look at the version cannot move before these.
  const DayRoom room{room_from_ms_.load(std::memory_order_acquire),
                     room_until_ms_.load(std::memory_order_acquire),
                     room_bytes_.load(std::memory_order_acquire)};
  if ((version & 1) != 0 || room_version_.load(std::memory_order_relaxed) != version) return {};
  return room;
}

std::size_t LogChannel::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace zolt::log_store
