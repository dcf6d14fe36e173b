#include "broker/deferred_wake.h"

#include <asio/post.hpp>
#include <utility>
#include <vector>

namespace zolt::broker {
namespace {

struct Gathered {
  asio::io_context* context = nullptr;  // null: this thread wakes at once
  std::vector<std::shared_ptr<Wakeable>> pending;
};

thread_local Gathered gathered;

void deliver_gathered() {
  std::vector<std::shared_ptr<Wakeable>> targets = std::move(gathered.pending);
  gathered.pending.clear();
  for (auto& target : targets) target->wake();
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

}  // namespace zolt::broker
