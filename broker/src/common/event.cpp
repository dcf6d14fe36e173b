#include "common/event.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace zolt::events {
namespace detail {
std::atomic<int> g_most_verbose{5};
}

namespace {

constexpr int kOff = 5;

using Layers = std::vector<std::shared_ptr<Layer>>;

// The hot path reads the filter through a plain atomic pointer. Filters are tiny and installed a
// handful of times per process, so every one ever published is kept alive: a reader that loaded
// an old pointer can never see it freed, and no reference count is touched per event.
std::mutex g_install_mutex;  // serialises install/uninstall only; never taken by emitters
std::vector<std::unique_ptr<const Filter>>& published_filters() {
  static auto* filters = new std::vector<std::unique_ptr<const Filter>>();
  return *filters;
}
std::atomic<const Filter*> g_filter{nullptr};

// Layers are reference-counted so that uninstalling frees them once the last emit using them ends.
// A plain mutex guards the current pointer: emitting threads take it only when the generation
// below has moved, to copy the pointer into their own cache, so the lock is nearly never
// contended. (libstdc++ 12's atomic shared_ptr releases its internal lock with relaxed ordering,
// so a thread sanitizer cannot see a load ordered after the store it reads.)
// Deliberately leaked so that an emit during static destruction still finds a valid object.
struct PublishedLayers {
  std::mutex mutex;
  std::shared_ptr<const Layers> current;  // guarded by mutex
};
PublishedLayers& g_layers() {
  static auto* layers = new PublishedLayers();
  return *layers;
}
std::shared_ptr<const Layers> current_layers() {
  PublishedLayers& published = g_layers();
  std::lock_guard lock(published.mutex);
  return published.current;
}
// Advanced after every change of the layers. Each thread keeps its own copy of them and copies
// the pointer again only when this number has moved, so no lock or reference count is touched
// per event.
std::atomic<std::uint64_t> g_layers_generation{1};

bool parse_level(std::string_view text, int& out) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff}};
  for (const auto& [name, value] : kLevels) {
    if (lower == name) {
      out = value;
      return true;
    }
  }
  return false;
}

void publish(std::unique_ptr<const Filter> filter, std::shared_ptr<const Layers> layers) {
  std::lock_guard lock(g_install_mutex);
  const Filter* raw = filter.get();
  const int most_verbose = raw != nullptr ? raw->most_verbose() : kOff;
  if (filter) published_filters().push_back(std::move(filter));
  // Layers first, filter second: an event that passes the new filter finds the new layers.
  std::shared_ptr<const Layers> replaced;
  {
    std::lock_guard layers_lock(g_layers().mutex);
    replaced = std::exchange(g_layers().current, std::move(layers));
  }
  g_layers_generation.fetch_add(1, std::memory_order_acq_rel);
  g_filter.store(raw, std::memory_order_release);
  detail::g_most_verbose.store(most_verbose, std::memory_order_release);
  // What the replaced layers took in is written out before install or uninstall returns, so a
  // caller that reads the console next finds every line.
  if (replaced) {
    for (const auto& layer : *replaced) layer->flush();
  }
}

void append_u128(std::string& out, unsigned __int128 v) {
  // Nearly every value fits 64 bits, where a division is one instruction instead of a call.
  if (v <= std::numeric_limits<std::uint64_t>::max()) {
    char buf[20];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

void append_i128(std::string& out, __int128 v) {
  if (v < 0) {
    out += '-';
    append_u128(out, static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v));
  } else {
    append_u128(out, static_cast<unsigned __int128>(v));
  }
}

// Shortest round-trip digits, laid out in plain notation between 1e-4 and 1e16 and in exponent
// notation ("1e16", "1.5e-5") outside it; integral plain values keep ".0".
void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string_view sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const double magnitude = std::fabs(v);
  out += sign;
  if (magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

// What a text's bytes allow, one table load per byte: the texts of an event are short, and a
// word at a time is lost to the tail of each. Console-bare (the console writes the text unquoted
// and unchanged): not empty, and every byte printable ASCII other than space, '"' and '='.
// JSON-plain: is_plain_text.
constexpr unsigned char kConsoleBare = 1;
constexpr unsigned char kJsonPlain = 2;

// Written member by member into the caller's slot: a value returned and copied whole went
// through a stack temporary whose last word the copy read back across two stores, a stall that
// cost more than the classification.
void classify_text(RenderedValue& out, std::string_view text) {
  static constexpr auto kClasses = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0x20; c < 0x7f; ++c) {
      if (c != ' ' && c != '"' && c != '=') table[c] |= kConsoleBare;
      if (c != '"' && c != '\\') table[c] |= kJsonPlain;
    }
    return table;
  }();
  unsigned char classes = kConsoleBare | kJsonPlain;
  for (const char ch : text) classes &= kClasses[static_cast<unsigned char>(ch)];
  const bool plain = (classes & kJsonPlain) != 0;
  out.text = text;
  out.console_as_is = !text.empty() && (classes & kConsoleBare) != 0;
  out.valid_utf8 = plain || is_valid_utf8(text);
  out.json_plain = plain;
}

// A rendering that needs no scan: sensitive fields' kRedacted and the ASCII of numbers, booleans
// and byte strings.
void set_as_is(RenderedValue& out, std::string_view text) {
  out.text = text;
  out.console_as_is = true;
  out.valid_utf8 = true;
  out.json_plain = true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim_unicode_whitespace(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    Directive d;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (!parse_level(item, d.level)) {
        return Error::format("invalid log filter directive {}", item);
      }
    } else {
      d.target = std::string(trim_unicode_whitespace(item.substr(0, eq)));
      if (d.target.empty() || !parse_level(trim_unicode_whitespace(item.substr(eq + 1)), d.level)) {
        return Error::format("invalid log filter directive {}", item);
      }
    }
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& o) { return o.target == d.target; });
    if (same != filter.directives_.end()) {
      same->level = d.level;
    } else {
      filter.directives_.push_back(std::move(d));
    }
  }
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.most_verbose_ = kOff;
  for (const auto& d : filter.directives_) {
    filter.most_verbose_ = std::min(filter.most_verbose_, d.level);
  }
  return filter;
}

Filter Filter::from_environment() {
  const char* value = std::getenv("ZOLT_LOG");
  if (value == nullptr || !is_valid_utf8(value)) return at_level(Level::kInfo);
  auto parsed = parse(value);
  if (!parsed) return at_level(Level::kInfo);
  return std::move(parsed).value();
}

Filter Filter::at_level(Level level) {
  Filter filter;
  filter.directives_.push_back({"", static_cast<int>(level)});
  filter.most_verbose_ = static_cast<int>(level);
  return filter;
}

bool Filter::passes(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.level;
  }
  return false;
}

void install(Filter filter, std::vector<std::shared_ptr<Layer>> layers) {
  // Layers may queue what they took in (the console does); what is queued at exit goes out.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(flush); });
  publish(std::make_unique<const Filter>(std::move(filter)),
          std::make_shared<const Layers>(std::move(layers)));
}

void uninstall() {
  publish(nullptr, nullptr);
}

void flush() {
  const std::shared_ptr<const Layers> layers = current_layers();
  if (!layers) return;
  for (const auto& layer : *layers) layer->flush();
}

bool enabled(Level level, std::string_view target) noexcept {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->passes(level, target);
}

namespace {

// A thread keeps replaced layers alive until its next event, or its end. An event emitted from
// inside a layer uses the same copy: replacing it then would free what the outer call is using;
// so does every event of a batch, whose layers may hold them until it ends.
thread_local std::uint64_t t_generation = 0;
thread_local std::shared_ptr<const Layers> t_layers;
thread_local int t_emit_depth = 0;
thread_local int t_batch_depth = 0;
thread_local bool t_batch_emitted = false;  // an event passed to the layers in this batch

}  // namespace

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const std::uint64_t now = g_layers_generation.load(std::memory_order_acquire);
  if (t_generation != now && t_emit_depth == 0 && !t_batch_emitted) {
    t_layers = current_layers();
    t_generation = now;
  }
  const Layers* layers = t_layers.get();
  if (layers == nullptr) return;
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  struct Nested {
    Nested() { ++t_emit_depth; }
    ~Nested() { --t_emit_depth; }
  } nested;
  if (t_batch_depth != 0) t_batch_emitted = true;
  for (const auto& layer : *layers) layer->on_event(event);
}

EventBatch::EventBatch() {
  ++t_batch_depth;
}

EventBatch::~EventBatch() {
  if (--t_batch_depth != 0 || !t_batch_emitted) return;
  t_batch_emitted = false;
  if (const Layers* layers = t_layers.get()) {
    for (const auto& layer : *layers) layer->end_batch();
  }
}

bool batching() noexcept {
  return t_batch_depth != 0;
}

void append_rendered_value(std::string& out, const Value& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, __int128>) {
          append_i128(out, v);
        } else if constexpr (std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, unsigned __int128>) {
          append_u128(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += '[';
          for (std::size_t i = 0; i < v.data.size(); ++i) {
            if (i != 0) out += ' ';
            out += kHex[v.data[i] >> 4];
            out += kHex[v.data[i] & 15];
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, const Error*>) {
          if (v != nullptr) out += v->message();
        } else if constexpr (std::is_same_v<T, Debug>) {
          out += v.text;
        }
      },
      value);
}

void render_fields(const Event& event, std::string& arena, std::vector<RenderedValue>& out) {
  arena.clear();
  // Renderings go to the arena first and become views once it has stopped growing.
  struct Rendered {
    std::size_t field;
    std::size_t start;
    bool textual;
  };
  thread_local std::vector<Rendered> rendered;
  rendered.clear();
  // Sized once and filled in place: a growth check per field cost more than the classification.
  // Every slot is written below, so the slots of the last event are not cleared first.
  out.resize(event.fields.size());
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    const Field& field = event.fields[i];
    if (field.sensitive) {
      set_as_is(out[i], kRedacted);
    } else if (const auto* view = std::get_if<std::string_view>(&field.value)) {
      classify_text(out[i], *view);
    } else {
      // Error and debug renderings are text like any other; the rest is ASCII, written as is.
      const bool textual = std::holds_alternative<Debug>(field.value) ||
                           std::holds_alternative<const Error*>(field.value);
      rendered.push_back({i, arena.size(), textual});
      append_rendered_value(arena, field.value);
    }
  }
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const std::size_t end = i + 1 < rendered.size() ? rendered[i + 1].start : arena.size();
    const std::string_view text(arena.data() + rendered[i].start, end - rendered[i].start);
    if (rendered[i].textual) {
      classify_text(out[rendered[i].field], text);
    } else {
      set_as_is(out[rendered[i].field], text);
    }
  }
}

std::string render_value(const Value& value) {
  std::string out;
  append_rendered_value(out, value);
  return out;
}

}  // namespace zolt::events
