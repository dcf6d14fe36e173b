#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "topics/dedup_table.h"
#include "topics/topics.h"

namespace zolt::topics {

namespace {

// Retained messages, oldest first: a ring that grows by doubling and is freed when it empties,
// so an emptied topic holds no storage for messages.
class MessageRing {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const MessagePtr& front() const { return slots_[head_]; }
  const MessagePtr& operator[](std::size_t i) const {
    return slots_[(head_ + i) & (capacity_ - 1)];
  }

  void push_back(MessagePtr message) {
    if (size_ == capacity_) grow();
    slots_[(head_ + size_) & (capacity_ - 1)] = std::move(message);
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0) {
      slots_.reset();
      capacity_ = 0;
      head_ = 0;
    }
  }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 1 : capacity_ * 2;
    auto slots = std::make_unique<MessagePtr[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i)
      slots[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<MessagePtr[]> slots_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

// One topic's retained messages. Every field but `topic` is guarded by `mutex`.
class TopicLog {
 public:
  explicit TopicLog(SharedText name) : topic(std::move(name)) {}

  std::mutex mutex;
  const SharedText topic;
  MessageRing messages;  // consecutive sequences
  std::uint64_t next_sequence = 1;
  std::uint64_t retained_bytes = 0;

  // Requires: mutex held.
  std::uint64_t earliest() const {
    return messages.empty() ? next_sequence : messages.front()->sequence;
  }
};

namespace {

using Nanos = std::chrono::nanoseconds;

Nanos clamp_seconds(std::uint64_t seconds) {
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max() / 1'000'000'000);
  if (seconds >= kMax) return Nanos::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Requires: log.mutex held.
void replay_log(const TopicLog& log, std::uint64_t start, ReplayResult& out) {
  const std::uint64_t earliest = log.earliest();
  if (start != 0 && start < earliest) {
    out.gaps.push_back(RetentionGap{log.topic, earliest, log.next_sequence - 1});
  }
  const std::uint64_t threshold = start == 0 ? log.next_sequence : std::max(start, earliest);
  if (threshold >= log.next_sequence) return;
  for (auto i = static_cast<std::size_t>(threshold - earliest); i < log.messages.size(); ++i)
    out.messages.push_back(log.messages[i]);
}

}  // namespace

TopicStore::TopicStore(RetentionLimits limits, Clock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      recent_publications_(std::make_unique<DedupTable>(kDedupWindow)) {}

TopicStore::~TopicStore() = default;

std::pair<TopicLog*, std::unique_lock<std::mutex>> TopicStore::lock_log(std::string_view topic) {
  for (;;) {
    {
      std::shared_lock lock(logs_mutex_);
      auto it = topic_logs_.find(topic);
      if (it != topic_logs_.end()) return {it->second.get(), std::unique_lock(it->second->mutex)};
    }
    std::unique_lock lock(logs_mutex_);
    if (topic_logs_.find(topic) == topic_logs_.end()) {
      // The log's own text: a publication brings only a view of its topic.
      auto log = std::make_unique<TopicLog>(make_shared_text(std::string(topic)));
      TopicLog* created = log.get();
      const std::string_view key = *created->topic;
      topic_logs_.emplace(key, std::move(log));
      return {created, std::unique_lock(created->mutex)};
    }
    // Created by another append meanwhile: lock it as an existing log, without holding up
    // every other topic's lookup while its append runs.
  }
}

AppendResult TopicStore::append_retained(
    std::string_view topic, std::string payload, Json metadata, const Publisher& publisher,
    const std::function<void(const AppendResult&)>& under_topic_lock) {
  const Instant now = clock_();
  recent_publications_->sweep_if_due(now);
  DedupTable::Key key;
  auto duplicate_of = [](const DedupTable::First& first) {
    return AppendResult{nullptr, true, first.log->topic, first.sequence, std::nullopt};
  };
  if (publisher.sequence != 0) {
    key = DedupTable::key_of(publisher);
    // The common repeat is answered here, before its topic's log is created or locked.
    if (auto first = recent_publications_->find(key, now)) return duplicate_of(*first);
  }

  AppendResult result;
  {
    auto [log, lock] = lock_log(topic);
    if (publisher.sequence != 0) {
      // Checked again and recorded in one step, with the sequence this append will use: of two
      // identical publications racing here, exactly one is new.
      if (auto first = recent_publications_->record(std::move(key), {log, log->next_sequence}, now))
        return duplicate_of(*first);
    }
    // Built in place: a default-made message would first allocate an empty metadata object.
    auto message = std::make_shared<PublishedMessage>(PublishedMessage{
        std::move(metadata), log->topic, std::make_shared<const std::string>(std::move(payload)),
        publisher.client_id, log->next_sequence, now, appends_.value.fetch_add(1) + 1});
    log->next_sequence += 1;
    log->retained_bytes += message->payload->size();
    log->messages.push_back(message);

    const Nanos max_age = clamp_seconds(limits_.max_age_seconds);
    bool trimmed = false;
    while (!log->messages.empty()) {
      const auto& front = log->messages.front();
      const bool over_limits =
          log->messages.size() > limits_.max_messages || log->retained_bytes > limits_.max_bytes;
      if (!over_limits && !(now - front->received_at > max_age)) break;
      log->retained_bytes -= front->payload->size();
      result.trim_stamp = front->stamp;
      log->messages.pop_front();
      trimmed = true;
    }

    result.topic = log->topic;
    result.sequence = message->sequence;
    result.message = std::move(message);
    if (trimmed) result.trim = RetentionGap{log->topic, log->earliest(), log->next_sequence - 1};
    if (under_topic_lock) under_topic_lock(result);
  }
  return result;
}

std::vector<TopicLog*> TopicStore::matching_logs(std::string_view filter) const {
  std::vector<TopicLog*> logs;
  if (!is_valid_topic_filter(filter)) return logs;
  std::shared_lock lock(logs_mutex_);
  for (const auto& [name, log] : topic_logs_) {
    if (topic_matches(filter, name)) logs.push_back(log.get());
  }
  return logs;
}

ReplayResult TopicStore::replay_matching(std::string_view filter, std::uint64_t start) const {
  ReplayResult out;
  if (start == 0) return out;
  for (TopicLog* log : matching_logs(filter)) {
    std::lock_guard lock(log->mutex);
    replay_log(*log, start, out);
  }
  return out;
}

TopicSequences TopicStore::collect_matching_topics(std::string_view filter) const {
  TopicSequences sequences;
  for (TopicLog* log : matching_logs(filter)) {
    std::lock_guard lock(log->mutex);
    sequences.insert_or_assign(*log->topic, log->next_sequence - 1);
  }
  return sequences;
}

SubscribeSnapshot TopicStore::subscribe_snapshot(
    std::string_view filter, std::uint64_t start,
    const std::function<void(const SubscribeSnapshot&)>& with_appends_held) const {
  SubscribeSnapshot snapshot;
  if (!is_valid_topic_filter(filter)) {
    if (with_appends_held) with_appends_held(snapshot);
    return snapshot;
  }
  // No append can take its topic's lock, nor a topic be created, while this is held; an append
  // already holding its lock finishes (fan-out included) before its log is read below.
  std::unique_lock registry(logs_mutex_);
  for (const auto& [name, log] : topic_logs_) {
    if (!topic_matches(filter, name)) continue;
    std::lock_guard lock(log->mutex);
    if (start != 0) replay_log(*log, start, snapshot.replay);
  }
  // Read after the visit: every append to a matching topic that had begun has finished, and none
  // can begin while the registry is held, so the mark covers exactly the messages already there.
  snapshot.mark = appends_.value.load();
  if (with_appends_held) with_appends_held(snapshot);
  return snapshot;
}

std::size_t TopicStore::topic_count() const {
  std::shared_lock lock(logs_mutex_);
  return topic_logs_.size();
}

std::size_t TopicStore::dedup_entries() const {
  return recent_publications_->size(clock_());
}

}  // namespace zolt::topics
