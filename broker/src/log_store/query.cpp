/*
 * Answers a log query for one day with a JSON object holding the matching entries, the days that
 * can be asked for, and today's date. Today's entries come from the in-memory ring, those of
 * another day from its day file, and the same LogQuery goes to both paths. Ring entries are copied
 * out under the ring's lock and turned into JSON after it is released.
 */
#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "log_store/store_internal.h"

namespace zolt::log_store {
namespace fs = std::filesystem;
namespace {

// Folds A-Z only and leaves other bytes as they are, so UTF-8 sequences stay intact but accented
// letters still match by case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The needle must be lowered already; an empty one matches any text.
bool contains_folded(std::string_view haystack, const std::string& folded_needle) {
  return ascii_lower(haystack).find(folded_needle) != std::string::npos;
}

// An unset filter passes, while a set one fails an entry that lacks the field, even when the
// wanted text is empty.
bool field_matches(const LogEntry& entry, const char* key, const std::optional<std::string>& want) {
  if (!want) return true;
  const auto it = entry.fields.find(key);
  return it != entry.fields.end() && contains_folded(it->second, ascii_lower(*want));
}

}  // namespace

bool LogQuery::matches(const LogEntry& entry) const {
  if (!field_matches(entry, "client_id", client_id) ||
      !field_matches(entry, "connection_id", connection_id) ||
      !field_matches(entry, "principal_kind", principal_kind) ||
      !field_matches(entry, "remote_ip", remote_ip) ||
      !field_matches(entry, "request_id", request_id) ||
      !field_matches(entry, "username", username)) {
    return false;
  }
  // A substring test too: "err" matches a level of "ERROR".
  if (level && !contains_folded(entry.level, ascii_lower(*level))) return false;
  if (search) {
    const std::string needle = ascii_lower(*search);
    bool found = contains_folded(entry.level, needle) || contains_folded(entry.target, needle) ||
                 contains_folded(entry.message, needle);
    for (auto it = entry.fields.begin(); !found && it != entry.fields.end(); ++it) {
      found = contains_folded(it->first, needle) || contains_folded(it->second, needle);
    }
    if (!found) return false;
  }
  return true;
}

std::deque<LogEntry> filter_log_ring(const PackedRing& ring, const LogQuery& query) {
  std::deque<LogEntry> out;
  ring.for_each([&](const PackedEntry& packed) {
    LogEntry entry = unpack_entry(packed);
    if (query.matches(entry)) out.push_back(std::move(entry));
  });
  return out;
}

Result<Json> query_logs(const LogStore& store, std::string_view day, const LogQuery& query) {
  const LogStore::Shared& shared = store.shared();
  // Read once, so the source chosen below and the reported "today" agree even if midnight passes
  // during the call.
  const std::int64_t today = today_day_number(shared.clock);
  const std::string today_text = format_log_day(today);

  std::vector<std::string> days;
  std::error_code ec;
  fs::directory_iterator it(shared.directory, ec);
  if (ec) {
    return Error(ec.message()).context("read log directory {}", shared.directory.string());
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (auto text = log_day_from_file_name(name)) days.push_back(std::move(*text));
  }
  // Today is listed even before it has a file; the sort puts a duplicate next to it, which unique
  // needs.
  days.push_back(today_text);
  std::sort(days.begin(), days.end(), std::greater<>());
  days.erase(std::unique(days.begin(), days.end()), days.end());

  const auto number = parse_log_day(day);
  if (!number) return Error("invalid log day; use YYYY-MM-DD");

  std::deque<LogEntry> entries;
  if (*number == today) {
    // The ring holds at most kRingBound entries, so earlier ones from a busy today are not in the
    // answer.
    std::lock_guard lock(shared.ring_mutex());
    entries = filter_log_ring(shared.ring, query);
  } else {
    ZOLT_TRY(entries, read_log_day(shared.directory, *number, query));
  }

  Json logs = Json::array();
  for (const auto& entry : entries) {
    ZOLT_TRY(Json value, entry.to_json());
    logs.push_back(std::move(value));
  }
  Json answer = Json::object();
  answer["day"] = std::string(day);
  answer["days"] = days;
  answer["logs"] = std::move(logs);
  answer["today"] = today_text;
  return answer;
}

}  // namespace zolt::log_store
