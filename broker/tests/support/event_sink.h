// A layer for tests that records every event it sees as owned text, so that a test can assert
// what the code under test logged.
//
//   zolt::test::ScopedEventSink events(zolt::events::Level::kDebug);
//   run_something();
//   auto e = events.sink().first("ZOLT client connected");
//   ASSERT_TRUE(e);
//   EXPECT_EQ(e->field("remote"), "127.0.0.1:5000");
//
// Values are recorded as the shared renderer shows them (events::render_value), without
// redaction, so a test can also check that a secret was never emitted in the first place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event.h"

namespace zolt::test {

struct RecordedEvent {
  events::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in emission order

  // The rendered value of the last field of that name, or none.
  std::optional<std::string> field(std::string_view name) const;
  bool has_field(std::string_view name) const { return field(name).has_value(); }
};

class EventSink : public events::Layer {
 public:
  void on_event(const events::Event& event) override;

  std::vector<RecordedEvent> events() const;
  // Every recorded event with exactly this message, oldest first.
  std::vector<RecordedEvent> find(std::string_view message) const;
  std::optional<RecordedEvent> first(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  // Waits until an event with this message has been recorded (emitted on another thread, say).
  std::optional<RecordedEvent> wait_for(std::string_view message,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Installs a fresh sink as the only layer, passing `level` and above from every target, for the
// lifetime of this object; uninstalls every layer on destruction.
class ScopedEventSink {
 public:
  explicit ScopedEventSink(events::Level level = events::Level::kTrace);
  ~ScopedEventSink();
  ScopedEventSink(const ScopedEventSink&) = delete;
  ScopedEventSink& operator=(const ScopedEventSink&) = delete;

  EventSink& sink() { return *sink_; }
  EventSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<EventSink> sink_;
};

}  // namespace zolt::test
