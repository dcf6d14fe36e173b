/*
 * Keeps an owned copy of each event the layer receives and lets tests search the list by exact
 * message text. Emitting threads append under mutex_ and then signal changed_, which wait_for
 * sleeps on. Lookups take the same mutex and return copies, so a result stays valid after later
 * events or clear(). ScopedEventSink ties the global installation to a scope.
 */
#include "support/event_sink.h"

#include <algorithm>

namespace zolt::test {

std::optional<std::string> RecordedEvent::field(std::string_view name) const {
  // Searches from the back so that a repeated name gives its latest value: with a=1 then a=2,
  // field("a") is "2".
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

void EventSink::on_event(const events::Event& event) {
  RecordedEvent recorded{event.level, std::string(event.target), std::string(event.message), {}};
  recorded.fields.reserve(event.fields.size());
  for (const auto& f : event.fields) {
    recorded.fields.emplace_back(std::string(f.name), events::render_value(f.value));
  }
  {
    // Copying and rendering are done by now, so the lock covers only the append.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
  }
  changed_.notify_all();
}

std::vector<RecordedEvent> EventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::optional<RecordedEvent> EventSink::first(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

std::size_t EventSink::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.message == message; }));
}

std::optional<RecordedEvent> EventSink::wait_for(std::string_view message,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  // The predicate runs before the first sleep, so an event already recorded returns at once. On a
  // timeout found stays empty.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.message == message) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

void EventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedEventSink::ScopedEventSink(events::Level level) : sink_(std::make_shared<EventSink>()) {
  events::install(events::Filter::at_level(level), {sink_});
}

ScopedEventSink::~ScopedEventSink() { events::uninstall(); }

}  // namespace zolt::test
