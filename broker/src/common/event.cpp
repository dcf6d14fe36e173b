#include "common/event.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/text.h"

namespace zolt::events {
namespace detail {
std::atomic<int> g_most_verbose{5};
}

namespace {

constexpr int kOff = 5;

struct Installed {
  Filter filter = Filter::at_level(Level::kInfo);
  std::vector<std::shared_ptr<Layer>> layers;
};

std::shared_mutex g_mutex;
std::shared_ptr<const Installed> g_installed;

std::shared_ptr<const Installed> current() {
  std::shared_lock lock(g_mutex);
  return g_installed;
}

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

bool target_matches(std::string_view prefix, std::string_view target) {
  return target.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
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
        // A bare target name enables every level for it.
        d.target = std::string(item);
        d.level = 0;
      }
    } else {
      d.target = std::string(trim_unicode_whitespace(item.substr(0, eq)));
      if (!parse_level(trim_unicode_whitespace(item.substr(eq + 1)), d.level)) {
        return Error::format("invalid log filter directive {}", item);
      }
    }
    filter.directives_.push_back(std::move(d));
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  filter.most_verbose_ = kOff;
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::min(filter.most_verbose_, d.level);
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
    if (target_matches(d.target, target)) return static_cast<int>(level) >= d.level;
  }
  return false;
}

void install(Filter filter, std::vector<std::shared_ptr<Layer>> layers) {
  auto next = std::make_shared<Installed>();
  const int most_verbose = filter.most_verbose();
  next->filter = std::move(filter);
  next->layers = std::move(layers);
  std::unique_lock lock(g_mutex);
  g_installed = std::move(next);
  detail::g_most_verbose.store(most_verbose, std::memory_order_relaxed);
}

void uninstall() {
  std::unique_lock lock(g_mutex);
  g_installed.reset();
  detail::g_most_verbose.store(kOff, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) noexcept {
  auto installed = current();
  return installed && installed->filter.passes(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  auto installed = current();
  if (!installed) return;
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  for (const auto& layer : installed->layers) layer->on_event(event);
}

}  // namespace zolt::events
