// Structured events: a level, a target (the module path, "zolt_broker::broker"), a message and
// typed fields, handed to the installed layers (console, event log store) under one filter.
//
// Emit through the macros: they test `enabled` before any field is built, so a filtered-out event
// costs one relaxed load and a compare on the hot path.
//
//   ZOLT_INFO("zolt_broker::broker", "ZOLT client connected", {"remote", remote},
//             {"connection_id", id});
//
// Field values are borrowed for the duration of the call only. Any thread may emit.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace zolt::events {

enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

struct Bytes {
  std::span<const std::uint8_t> data;
};
// A value known only by its debug rendering.
struct Debug {
  std::string text;
};

using Value = std::variant<double, std::int64_t, std::uint64_t, __int128, unsigned __int128, bool,
                           std::string_view, Bytes, const Error*, Debug>;

// True when the field's name, ASCII lower-cased, contains "password", "secret", "private_key" or
// "token": such values are shown and stored as kRedacted only.
constexpr bool is_sensitive_field_name(std::string_view name) {
  constexpr std::string_view kWords[] = {"password", "secret", "private_key", "token"};
  auto folded = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  for (std::string_view word : kWords) {
    for (std::size_t i = 0; i + word.size() <= name.size(); ++i) {
      std::size_t k = 0;
      while (k < word.size() && folded(name[i + k]) == word[k]) ++k;
      if (k == word.size()) return true;
    }
  }
  return false;
}
inline constexpr std::string_view kRedacted = "<redacted>";

// Printable ASCII without '"' and '\\': a text that every layer writes as it is, since it needs
// neither escaping nor repair.
constexpr bool is_plain_text(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// A field's name with its redaction decided once: when the program is compiled for a string
// literal (every call site's case), when the name is built otherwise. Layers read `sensitive`
// instead of testing the name on every event.
struct FieldName {
  template <std::size_t N>
  consteval FieldName(const char (&literal)[N])
      : text(literal, N - 1),
        sensitive(is_sensitive_field_name(text)),
        plain(is_plain_text(text)),
        literal(true) {}
  FieldName(std::string_view name)
      : text(name), sensitive(is_sensitive_field_name(name)), plain(is_plain_text(name)) {}
  FieldName(const std::string& name) : FieldName(std::string_view(name)) {}

  std::string_view text;
  bool sensitive;
  bool plain;  // is_plain_text(text)
  // A string literal: its text never changes and lives for the whole process, so a layer may
  // know the name again by its address.
  bool literal = false;
};

struct Field {
  std::string_view name;
  Value value;
  bool sensitive;   // is_sensitive_field_name(name)
  bool plain_name;  // is_plain_text(name)
  bool literal;     // FieldName::literal

  Field(FieldName n, std::string_view v) : Field(n, Value(v)) {}
  Field(FieldName n, const char* v) : Field(n, Value(std::string_view(v))) {}
  Field(FieldName n, const std::string& v) : Field(n, Value(std::string_view(v))) {}
  Field(FieldName n, bool v) : Field(n, Value(v)) {}
  Field(FieldName n, double v) : Field(n, Value(v)) {}
  Field(FieldName n, __int128 v) : Field(n, Value(v)) {}
  Field(FieldName n, unsigned __int128 v) : Field(n, Value(v)) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(FieldName n, I v)
      : Field(n, std::is_signed_v<I> ? Value(static_cast<std::int64_t>(v))
                                     : Value(static_cast<std::uint64_t>(v))) {}
  Field(FieldName n, Bytes v) : Field(n, Value(v)) {}
  Field(FieldName n, const Error& v) : Field(n, Value(&v)) {}
  Field(FieldName n, Debug v) : Field(n, Value(std::move(v))) {}

 private:
  Field(FieldName n, Value v)
      : name(n.text),
        value(std::move(v)),
        sensitive(n.sensitive),
        plain_name(n.plain),
        literal(n.literal) {}
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// A consumer of events (the console, the event log store, a test sink). Called synchronously on
// the emitting thread, once per event that passed the filter, in installation order.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
  // Returns once what the layer took in before the call has left the process, or a bounded
  // grace has passed. Called on the layers that install and uninstall replace, and by flush.
  virtual void flush() {}
  // Called on the emitting thread when its outermost EventBatch ends, if it emitted anything in
  // it: a layer that held that thread's events back hands them on now.
  virtual void end_batch() {}
};

// While one is alive, the layers may hold back the events this thread emits and hand them on
// together, in emission order, when the outermost batch ends: the console and the store then take
// their lock once for many events. For a synchronous run of events, such as one per record of a
// write; never across a suspension point, where another task of the thread would find its events
// held too.
class EventBatch {
 public:
  EventBatch();
  ~EventBatch();
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;
};
// True inside an EventBatch on this thread.
bool batching() noexcept;

// Which events pass: directives "level" or "target=level", comma-separated; the longest matching
// target prefix wins.
class Filter {
 public:
  // Passes nothing.
  Filter() = default;
  // Parses a directive text; the empty text passes nothing. A directive that is neither a level
  // (trace, debug, info, warn, error, off; any letter case) nor target=level yields an error.
  // For one target given twice, the later directive wins.
  static Result<Filter> parse(std::string_view directives);
  // The filter from the ZOLT_LOG environment variable: "info" when unset, not valid UTF-8 or
  // unparsable.
  static Filter from_environment();
  static Filter at_level(Level level);

  bool passes(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; events below it never pass.
  int most_verbose() const { return most_verbose_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // events at this level or above pass; kOff passes nothing
  };
  std::vector<Directive> directives_;  // longest target first
  int most_verbose_ = 5;               // 5: nothing passes
};

// Installs the filter and layers for the whole process, replacing any earlier ones.
void install(Filter filter, std::vector<std::shared_ptr<Layer>> layers);
// Removes every layer; nothing passes afterwards.
void uninstall();
// Flushes every installed layer (Layer::flush): before a process ends or a reader looks at the
// console, so that no line taken in is still queued.
void flush();

// Whether an event of this level and target passes the installed filter. Lock-free: one load of
// the published filter snapshot.
bool enabled(Level level, std::string_view target) noexcept;
// Hands the event to every installed layer, on the calling thread. The macros test `enabled` first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// The text of a field value shared by every layer: text verbatim, integers in decimal, booleans
// "true"/"false", floats shortest round-trip with ".0" on integral values and exponent form at
// 1e16 and above or below 1e-4, byte strings "[00 ab]", errors by their outermost message, debug
// values by their rendering. Never fails.
std::string render_value(const Value& value);
void append_rendered_value(std::string& out, const Value& value);

// One field's value as every layer writes it, rendered and classified once per event for all of
// them: the console and the log store each used to render the value and scan its bytes again.
struct RenderedValue {
  std::string_view text;  // the rendering; kRedacted for a sensitive field
  // Written by the console as it is: a text of printable ASCII without space, '"' and '=', or
  // the rendering of a value that is not text (numbers, booleans, byte strings), which is ASCII.
  bool console_as_is;
  bool valid_utf8;
  // is_plain_text: written into JSON as it is, with no escape.
  bool json_plain;
};
// The values of `event`'s fields, in order, into `out`; `arena` holds the renderings of values
// that are not text views, and both must outlive the use of `out`.
void render_fields(const Event& event, std::string& arena, std::vector<RenderedValue>& out);

namespace detail {
extern std::atomic<int> g_most_verbose;
}

inline bool maybe_enabled(Level level) noexcept {
  return static_cast<int>(level) >= detail::g_most_verbose.load(std::memory_order_relaxed);
}

}  // namespace zolt::events

#define ZOLT_EVENT(level, target, message, ...)                                         \
  do {                                                                                  \
    if (::zolt::events::maybe_enabled(level) && ::zolt::events::enabled(level, target)) \
      ::zolt::events::emit(level, target, message, {__VA_ARGS__});                      \
  } while (false)

#define ZOLT_TRACE(target, message, ...) \
  ZOLT_EVENT(::zolt::events::Level::kTrace, target, message, __VA_ARGS__)
#define ZOLT_DEBUG(target, message, ...) \
  ZOLT_EVENT(::zolt::events::Level::kDebug, target, message, __VA_ARGS__)
#define ZOLT_INFO(target, message, ...) \
  ZOLT_EVENT(::zolt::events::Level::kInfo, target, message, __VA_ARGS__)
#define ZOLT_WARN(target, message, ...) \
  ZOLT_EVENT(::zolt::events::Level::kWarn, target, message, __VA_ARGS__)
#define ZOLT_ERROR(target, message, ...) \
  ZOLT_EVENT(::zolt::events::Level::kError, target, message, __VA_ARGS__)
