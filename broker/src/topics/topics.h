// Topic names, topic filters and the retained topic logs.
//
// Names and filters are UTF-8 strings of 1 to 256 bytes split into levels at "/"; filters may use
// "+" (one level) and "#" (the rest, as the last level). topic_matches is the level-wise delivery
// rule, filter_covers the textual rule of subscribe ACL entries and delivery grants.
// TopicStore numbers every retained publication per topic, keeps a bounded log per topic (count,
// payload bytes, age) and recognises a principal's repeated publisher sequence for 600 seconds.
// TopicStore is thread-safe: each topic's log has its own mutex, so publications to different
// topics proceed in parallel while each topic keeps one order. Messages are immutable and shared.
// Every retained message carries the store's append count (its stamp), so a subscription's
// positions can say "everything appended so far" in one number, whatever the topics.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/sharded_shared_mutex.h"

namespace zolt::topics {

inline constexpr std::size_t kMaxTopicBytes = 256;

bool is_valid_topic_name(std::string_view name);
bool is_valid_topic_filter(std::string_view filter);
// False unless `filter` and `topic` are both valid.
bool topic_matches(std::string_view filter, std::string_view topic);
// topic_matches for a `name` already known to be valid (is_valid_topic_name): only the filter is
// checked.
bool filter_matches_name(std::string_view filter, std::string_view name);
// True when the ACL or grant `entry` covers the requested `filter` (textual, "+" is literal).
bool filter_covers(std::string_view entry, std::string_view filter);

using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::string>;
using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

inline SharedText make_shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// One published message; immutable once built and shared by the log, replays and deliveries.
struct PublishedMessage {
  Json metadata = Json::object();
  SharedText topic;
  SharedBytes payload;
  SharedText publisher_client_id;
  std::uint64_t sequence = 0;  // 0 for a UDP publication, which is never retained
  Instant received_at{};
  // The store's append count at this append, from 1 in append order across every topic (within
  // a topic in sequence order); 0 for a UDP publication.
  std::uint64_t stamp = 0;
};
using MessagePtr = std::shared_ptr<const PublishedMessage>;

// A topic's lost range: `earliest` is the first sequence still retained (the next sequence when
// the log is empty), `latest` the newest sequence given out.
struct RetentionGap {
  SharedText topic;
  std::uint64_t earliest = 0;
  std::uint64_t latest = 0;
};

// topic -> sequence.
using TopicSequences = std::map<std::string, std::uint64_t, std::less<>>;

// What a subscription has acknowledged, in a size that does not grow with the topics it matches:
// every retained message stamped up to `mark` (the store's append count when a "latest"
// subscription began; 0: none), and per topic the highest sequence acknowledged (MsgAck). A topic
// with neither counts as nothing acknowledged.
struct TopicPositions {
  std::uint64_t mark = 0;
  TopicSequences acknowledged;

  // Whether the message of `topic` numbered `sequence` and stamped `stamp` is acknowledged.
  bool covers(std::string_view topic, std::uint64_t sequence, std::uint64_t stamp) const {
    if (stamp != 0 && stamp <= mark) return true;
    auto it = acknowledged.find(topic);
    return it != acknowledged.end() && sequence <= it->second;
  }
  bool covers(const PublishedMessage& m) const { return covers(*m.topic, m.sequence, m.stamp); }
  // Raises the topic's acknowledged sequence to `sequence`; never lowers it.
  void raise(std::string_view topic, std::uint64_t sequence) {
    // Found first: the topic's text is copied only for its first acknowledgement.
    if (auto it = acknowledged.find(topic); it != acknowledged.end())
      it->second = std::max(it->second, sequence);
    else
      acknowledged.emplace(std::string(topic), sequence);
  }
};

struct RetentionLimits {
  std::uint64_t max_bytes = 67108864;
  std::uint64_t max_messages = 10000;
  std::uint64_t max_age_seconds = 600;
};

// Who published: the de-duplication key is (session id, client id, user name, sequence), so one
// principal can never suppress another's message. `sequence` 0 disables de-duplication.
struct Publisher {
  SharedText client_id;
  std::string_view username;
  std::string_view session_id;
  std::uint64_t sequence = 0;
};

struct AppendResult {
  // The new message; null for a duplicate (its payload is not kept by the de-duplication window).
  MessagePtr message;
  bool duplicate = false;
  // For a new message its topic and sequence; for a duplicate those of the first publication.
  SharedText topic;
  std::uint64_t sequence = 0;
  std::optional<RetentionGap> trim;  // never for a duplicate
  // With `trim`: the stamp of the newest message trimmed, sequence trim->earliest - 1.
  std::uint64_t trim_stamp = 0;
};

struct ReplayResult {
  std::vector<MessagePtr> messages;  // grouped by topic, each topic ascending
  std::vector<RetentionGap> gaps;
};

struct SubscribeSnapshot {
  // The store's append count before the matching topics were visited: a "latest" subscription's
  // mark. Every append stamped up to it had finished (its under_topic_lock step included) when the
  // snapshot returned, for every matching topic.
  std::uint64_t mark = 0;
  ReplayResult replay;
};

class TopicLog;
class DedupTable;

class TopicStore {
 public:
  static constexpr std::chrono::seconds kDedupWindow{600};

  explicit TopicStore(RetentionLimits limits, Clock clock = &std::chrono::steady_clock::now);
  ~TopicStore();
  TopicStore(const TopicStore&) = delete;
  TopicStore& operator=(const TopicStore&) = delete;

  // Numbers and retains a publication (or recognises a duplicate) and trims the topic's log.
  // `under_topic_lock`, when given, runs for a new message while its topic's lock is still held,
  // so that what it starts (fan-out) follows the topic's sequence order; it must not call back
  // into the store. `topic` must be a valid topic name.
  AppendResult append_retained(
      std::string_view topic, std::string payload, Json metadata, const Publisher& publisher,
      const std::function<void(const AppendResult&)>& under_topic_lock = {});
  // Retained messages of every matching topic from `start` (0: none), with a gap per topic whose
  // retained messages begin after `start`.
  ReplayResult replay_matching(std::string_view filter, std::uint64_t start) const;
  // Each matching topic's newest sequence (0 for none yet).
  TopicSequences collect_matching_topics(std::string_view filter) const;
  // The mark of a subscription starting now and replay_matching, at one moment of every matching
  // topic. `with_appends_held`, when given,
  // runs with the snapshot before any later append to a matching topic can begin, so a
  // subscription it makes findable to fan-out meets each message of those topics exactly once:
  // in the snapshot, or in the fan-out of an append made after it. It must not call back into the
  // store; appends to every topic wait while it runs.
  SubscribeSnapshot subscribe_snapshot(
      std::string_view filter, std::uint64_t start,
      const std::function<void(const SubscribeSnapshot&)>& with_appends_held = {}) const;

  const RetentionLimits& limits() const { return limits_; }
  std::size_t topic_count() const;
  std::size_t dedup_entries() const;

 private:
  // The topic's log (created when new), locked. The lock is taken while logs_mutex_ is held
  // shared, so that subscribe_snapshot's exclusive hold excludes every append that has not begun.
  std::pair<TopicLog*, std::unique_lock<std::mutex>> lock_log(std::string_view topic);
  std::vector<TopicLog*> matching_logs(std::string_view filter) const;

  const RetentionLimits limits_;
  const Clock clock_;

  // Lock order: logs_mutex_, then one TopicLog's mutex, then the dedup table's (dedup_table.h). An
  // append releases logs_mutex_ as soon as it holds its log's mutex; subscribe_snapshot locks the
  // matching logs one at a time under its exclusive hold.
  // Taken shared by every append, from every worker: sharded, so that readers write no common line.
  mutable ShardedSharedMutex logs_mutex_;
  // Keyed by a view of the log's own topic text. Logs are never removed, so a log's address is
  // valid for the store's life (an emptied log is a small fixed entry that keeps its sequence).
  std::unordered_map<std::string_view, std::unique_ptr<TopicLog>> topic_logs_;
  // Appends so far, across every topic; taken under the appending topic's lock. On a line of its
  // own: every append writes it, and the members every append only reads would otherwise move
  // between the workers' cores with it.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };
  Counter appends_;

  // The de-duplication window (dedup_table.h), with locks of its own.
  std::unique_ptr<DedupTable> recent_publications_;
};

}  // namespace zolt::topics
