// The console layer: one line per event on standard output, "time level target: message
// name=value ...". Fields named like secrets show as "<redacted>"; control characters and invalid
// UTF-8 from any source are escaped or replaced, so a peer cannot forge or garble console lines.
// Emitting threads never wait for the console: whole lines go through a bounded queue to the
// thread "zolt-console", which writes many per call; when the console cannot keep up, lines are
// dropped and a WARN line "ZOLT console lines dropped" with their count (`dropped`) stands in the
// gap. Layer::flush (and so uninstall and process exit) writes out what is queued.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/adaptive_mutex.h"
#include "common/event.h"

namespace zolt::events {

struct ConsoleOptions {
  bool colour = true;
  int fd = 1;                   // standard output
  std::size_t queue_bytes = 0;  // lines queued before dropping; 0: 1 MiB
  std::function<std::chrono::system_clock::time_point()> clock;  // the system clock when empty
};

// True when NO_COLOR is set to a non-empty, valid UTF-8 value.
bool no_color_requested();
std::shared_ptr<Layer> make_console_layer(ConsoleOptions options);
class ConsoleWriter;
// The console's way out, for a layer that writes the console's lines among other work: its
// writer thread on options.fd, with the drop report, its queue guarded by `lock` when given (see
// ConsoleWriter::start). Fills in options.clock when empty.
std::shared_ptr<ConsoleWriter> start_console_writer(ConsoleOptions& options,
                                                    std::shared_ptr<AdaptiveMutex> lock);
// The line of one event, line feed included, appended to `out`.
void append_console_line(std::string& out, const Event& event,
                         std::chrono::system_clock::time_point now, bool colour);
// The same, with the fields' values rendered already (render_fields).
void append_console_line(std::string& out, const Event& event,
                         std::span<const RenderedValue> values,
                         std::chrono::system_clock::time_point now, bool colour);
std::string format_console_line(const Event& event, std::chrono::system_clock::time_point now,
                                bool colour);

}  // namespace zolt::events
