/*
 * Turns events into single console lines and offers them to a ConsoleWriter.
 * ConsoleLayer::on_event builds a line in a buffer kept by the thread: render_fields produces the
 * values, then append_console_line tries append_plain_line, which measures the line and writes it
 * with one growth of the buffer. When any text needs quoting, escaping or repair, the general path
 * writes the line piece by piece instead. Both paths spell out the same layout separately, so a
 * change to spacing, colour or order has to be made in both. start_console_writer has to run
 * before the options move into the layer, because it fills in a missing clock.
 */
#include "common/event_console.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/console_writer.h"
#include "common/short_copy.h"
#include "common/text.h"

namespace zolt::events {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kTrace:
      return "\x1b[35m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
      return "\x1b[31m";
  }
  // Reached only by a value outside the enumerators; the line then has no level colour.
  return "";
}

// C0 controls, DEL, and C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
bool is_control_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) {
    length = 1;
    return true;
  }
  // The bounds check makes a C2 in last place an ordinary byte. `length` is written only when the
  // result is true, so callers must not read it otherwise.
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) {
      length = 2;
      return true;
    }
  }
  return false;
}

// Empty text is quoted so that a field shows as name="" instead of ending at the sign. Other
// non-ASCII text stays bare: "é" gets no quotes, while "a b" does.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::size_t length = 0;
    if (c == ' ' || c == '"' || c == '=' || is_control_at(text, i, length)) return true;
  }
  return false;
}

// Bytes that append_escaped may have to change; the common text has none of them.
bool is_plain(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c >= 0x80 || ch == '"' || ch == '\\') return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view raw, bool quoted) {
  if (is_plain(raw)) {
    if (quoted) out += '"';
    out += raw;
    if (quoted) out += '"';
    return;
  }
  std::string repaired;
  std::string_view text = raw;
  // Repair comes before the scan, so the loop below sees whole sequences and a C2 it meets is
  // followed by its second byte. `repaired` is declared outside this block because `text` views it
  // until the end.
  if (!is_valid_utf8(raw)) {
    repaired = to_valid_utf8(raw);
    text = repaired;
  }
  if (quoted) out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::size_t length = 0;
    if (is_control_at(text, i, length)) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const unsigned code =
              length == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned char>(text[i + 1]);
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
        }
      }
      // The loop adds one itself, so this skips just the second byte of a C1 control, which would
      // otherwise be copied out alone.
      i += length - 1;
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quoted) out += '"';
}

// The calendar part changes once a second, so each thread keeps its last one: gmtime_r takes a
// process-wide lock. Returns that part; `fraction` gets ".ffffffZ".
std::string_view timestamp_parts(std::chrono::system_clock::time_point now, char (&fraction)[8]) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto rest = micros % 1'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative rest. One
  // microsecond before it gives seconds 0 and rest -1, corrected to -1 and 999999; the digits
  // below need a rest that is not negative.
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  thread_local long long cached_seconds = 0;
  thread_local std::string cached_text;
  // The empty text marks a thread's first call; without that test, second 0 would match the
  // initial cached_seconds and return nothing.
  if (cached_text.empty() || cached_seconds != seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    cached_text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_seconds = seconds;
  }
  fraction[0] = '.';
  // Filled from the right so that leading zeros appear by themselves: a rest of 42 gives
  // ".000042Z". No terminating zero is written, so callers must pass the length.
  for (int i = 6; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  fraction[7] = 'Z';
  // The view points into this thread's cache and holds until a later call on the same thread meets
  // another second.
  return cached_text;
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
  char fraction[8];
  out += timestamp_parts(now, fraction);
  out.append(fraction, sizeof fraction);
}

// The parts of a line whose texts all go out as they are (target and message plain, every name
// plain and every value console_as_is: the common case) up to the message. `put` is called once
// per part, so that the line can be measured and then written with one growth of its buffer.
template <typename Put>
void plain_line_head(const Event& event, std::string_view calendar, std::string_view fraction,
                     bool colour, Put put) {
  if (colour) put(kDim);
  put(calendar);
  put(fraction);
  if (colour) put(kReset);
  put(" ");
  if (colour) put(level_colour(event.level));
  const std::string_view level = level_name(event.level);
  // Pads on the left to five columns: "INFO" gets one space, "ERROR" none.
  put(std::string_view("     ").substr(0, level.size() < 5 ? 5 - level.size() : 0));
  put(level);
  if (colour) put(kReset);
  put(" ");
  if (colour) put(kDim);
  put(event.target);
  put(":");
  if (colour) put(kReset);
  put(" ");
  put(event.message);
}

// The fields of a plain line, each " name=value" (in colour: the name italic, the sign dim),
// written from a cursor kept in a register: a cursor behind a reference was read back from memory
// after every byte stored through it.
char* put_plain_fields(char* p, std::span<const Field> fields,
                       std::span<const RenderedValue> values, bool colour) {
  const auto put = [](char* at, std::string_view part) {
    copy_short(at, part.data(), part.size());
    return at + part.size();
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    *p++ = ' ';
    if (colour) p = put(p, kItalic);
    p = put(p, fields[i].name);
    if (colour) {
      p = put(p, kReset);
      p = put(p, kDim);
    }
    *p++ = '=';
    if (colour) p = put(p, kReset);
    p = put(p, values[i].text);
  }
  return p;
}

// Returns false with `out` untouched when any text needs more than copying, so the caller can
// write the whole line by the general path. `values` must match the event's fields index by index.
bool append_plain_line(std::string& out, const Event& event, std::span<const RenderedValue> values,
                       std::chrono::system_clock::time_point now, bool colour) {
  if (!is_plain(event.target) || !is_plain(event.message)) return false;
  // Must equal what put_plain_fields writes around a name and value: the space and the sign, plus
  // in colour four sequences of four bytes, 18 in all. Uncoloured, a field id=42 takes 2 + 2 + 2 =
  // 6 bytes.
  const std::size_t separators =
      colour ? 2 + kItalic.size() + 2 * kReset.size() + kDim.size() : 2;  // per field
  std::size_t size = 1;                                                   // the line feed
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    if (!event.fields[i].plain_name || !values[i].console_as_is) return false;
    size += separators + event.fields[i].name.size() + values[i].text.size();
  }
  char fraction[8];
  const std::string_view calendar = timestamp_parts(now, fraction);
  const std::string_view fraction_text(fraction, sizeof fraction);
  // The first pass only adds up sizes; the second, below, writes through a raw pointer with no
  // bounds check. Both must receive identical parts, or the write would miss the end of the
  // resized string.
  plain_line_head(event, calendar, fraction_text, colour,
                  [&size](std::string_view part) { size += part.size(); });
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  plain_line_head(event, calendar, fraction_text, colour, [&p](std::string_view part) {
    copy_short(p, part.data(), part.size());
    p += part.size();
  });
  p = put_plain_fields(p, event.fields, values, colour);
  *p = '\n';
  return true;
}

// What a console holds in lines before it drops them: a few thousand communication events.
constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
constexpr std::string_view kDroppedMessage = "ZOLT console lines dropped";

// Formats on the emitting thread and leaves output to the writer. It holds no events back for a
// batch, since each line is offered at once, so end_batch keeps its empty default.
class ConsoleLayer : public Layer {
 public:
  ConsoleLayer(ConsoleOptions options, std::shared_ptr<ConsoleWriter> writer)
      : options_(std::move(options)), writer_(std::move(writer)) {}

  void on_event(const Event& event) override {
    thread_local std::string line;
    line.clear();
    append_console_line(line, event, options_.clock(), options_.colour);
    writer_->offer(line);
    // The buffer is kept between events to save allocations, but one that grew past 64 KiB is
    // released, so a single huge event does not tie up memory for the thread's life.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }

  // The two seconds are the bounded grace that Layer::flush allows.
  void flush() override { writer_->flush(std::chrono::seconds(2)); }

 private:
  ConsoleOptions options_;
  std::shared_ptr<ConsoleWriter> writer_;
};

}  // namespace

// Any non-empty value that is valid UTF-8 counts, even "0"; a variable set to the empty text does
// not.
bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0' && is_valid_utf8(value);
}

std::shared_ptr<ConsoleWriter> start_console_writer(ConsoleOptions& options,
                                                    std::shared_ptr<AdaptiveMutex> lock) {
  // Written back into the caller's options, because ConsoleLayer calls options_.clock() for each
  // event without testing it.
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  const std::size_t capacity = options.queue_bytes != 0 ? options.queue_bytes : kQueueBytes;
  // Captures copies of the clock and colour, since the caller may move `options` away while the
  // writer still holds this callback. It formats the line directly instead of emitting an event,
  // so the notice passes neither the filter nor the layers.
  auto report = [clock = options.clock, colour = options.colour](std::uint64_t dropped) {
    const Field fields[] = {{"dropped", dropped}};
    std::string line;
    append_console_line(line, Event{Level::kWarn, "zolt_broker", kDroppedMessage, fields}, clock(),
                        colour);
    return line;
  };
  return ConsoleWriter::start(options.fd, capacity, std::move(report), std::move(lock));
}

std::shared_ptr<Layer> make_console_layer(ConsoleOptions options) {
  // Must come before the move below: it reads the options and sets their clock.
  auto writer = start_console_writer(options, nullptr);
  return std::make_shared<ConsoleLayer>(std::move(options), std::move(writer));
}

void append_console_line(std::string& out, const Event& event,
                         std::span<const RenderedValue> values,
                         std::chrono::system_clock::time_point now, bool colour) {
  // A refusal has appended nothing, so the general path can start the line from its beginning.
  if (append_plain_line(out, event, values, now, colour)) return;
  if (colour) out += kDim;
  append_timestamp(out, now);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(event.level);
  const std::string_view level = level_name(event.level);
  out.append(level.size() < 5 ? 5 - level.size() : 0, ' ');
  out += level;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  append_escaped(out, event.target, false);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_escaped(out, event.message, false);
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    const Field& field = event.fields[i];
    out += ' ';
    if (colour) out += kItalic;
    if (field.plain_name) {
      out += field.name;
    } else {
      append_escaped(out, field.name, false);
    }
    if (colour) {
      out += kReset;
      out += kDim;
    }
    out += '=';
    if (colour) out += kReset;
    // A text shows unquoted and unchanged when it needs neither (the common case), else quoted
    // and escaped as needs_quotes and append_escaped decide.
    const RenderedValue& value = values[i];
    if (value.console_as_is) {
      out += value.text;
    } else {
      append_escaped(out, value.text, needs_quotes(value.text));
    }
  }
  out += '\n';
}

void append_console_line(std::string& out, const Event& event,
                         std::chrono::system_clock::time_point now, bool colour) {
  // The rendered values may view `arena`, so both live together per thread and are overwritten by
  // the next call. Their capacity is reused, which spares allocations once they have grown.
  thread_local std::string arena;
  thread_local std::vector<RenderedValue> values;
  render_fields(event, arena, values);
  append_console_line(out, event, values, now, colour);
}

std::string format_console_line(const Event& event, std::chrono::system_clock::time_point now,
                                bool colour) {
  std::string out;
  append_console_line(out, event, now, colour);
  return out;
}

}  // namespace zolt::events
