#include "broker/deferred_wake.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>
#include <vector>

#include "common/event.h"

namespace zolt::broker {
namespace {

// Direct turns per handler for targets whose writers run on other threads: enough for the few
// targets of one-to-one traffic and small groups. Fewer spread a share group's sealing over the
// workers' threads, but records then wait in queues a direct write would have emptied: with two,
// small queues under churn, fast subscribers missed messages and far more deliveries were handed
// over again when a worker left. More leave a wide fan-out on the publisher's thread, which at
// "info" also writes each of those records' events: with sixteen it ran slower than with eight.
constexpr std::size_t kDirectTurns = 8;

// Targets besides the first one for which a reader's thread seals large records, per read.
constexpr std::size_t kSealTurns = 2;

struct Gathered {
  asio::io_context* context = nullptr;  // null: this thread wakes at once
  std::vector<std::shared_ptr<Wakeable>> pending;
  bool delivering = false;  // deliver_gathered runs
  std::size_t direct_turns = 0;
  std::size_t seal_turns = kSealTurns;
  const void* last_sealed = nullptr;  // only compared
};

thread_local Gathered gathered;

void give_seal_turns() {
  gathered.seal_turns = kSealTurns;
  gathered.last_sealed = nullptr;
}

void deliver_gathered() {
  give_seal_turns();
  if (gathered.pending.empty()) return;  // delivered by deliver_gathered_now
  std::vector<std::shared_ptr<Wakeable>> targets = std::move(gathered.pending);
  gathered.pending.clear();
  gathered.delivering = true;
  gathered.direct_turns = kDirectTurns;
  // The direct writes of a fan-out each log their records: the events go out together.
  const events::EventBatch together;
  for (auto& target : targets) target->wake();
  gathered.delivering = false;
}

}  // namespace

void gather_wakes_on_this_thread(asio::io_context& context) {
  gathered.context = &context;
}

void wake_soon(std::shared_ptr<Wakeable> target) {
  if (gathered.context == nullptr) {
    target->wake();
    return;
  }
  if (gathered.pending.empty()) asio::post(*gathered.context, deliver_gathered);
  gathered.pending.push_back(std::move(target));
}

void deliver_gathered_now(const Wakeable* own) {
  if (gathered.context == nullptr || gathered.delivering) return;
  give_seal_turns();
  if (gathered.pending.empty()) return;
  auto& pending = gathered.pending;
  // The own connection's writer runs on this thread, so it keeps its direct write wherever it
  // goes in the list.
  if (own != nullptr) {
    auto it = std::find_if(pending.begin(), pending.end(),
                           [own](const auto& target) { return target.get() == own; });
    if (it != pending.end()) std::rotate(it, it + 1, pending.end());
  }
  deliver_gathered();
}

bool take_direct_turn(const void* home) {
  if (!gathered.delivering || home == gathered.context) return true;
  if (gathered.direct_turns == 0) return false;
  --gathered.direct_turns;
  return true;
}

bool take_seal_turn(const void* home, const void* target) {
  if (gathered.context == nullptr || home == gathered.context) return false;
  if (target == gathered.last_sealed) return true;
  if (gathered.last_sealed != nullptr) {
    if (gathered.seal_turns == 0) return false;
    --gathered.seal_turns;
  }
  gathered.last_sealed = target;
  return true;
}

}  // namespace zolt::broker
