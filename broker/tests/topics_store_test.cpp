#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "topics/dedup_table.h"
#include "topics/topics.h"

namespace zolt::topics {
namespace {

using std::chrono::seconds;

// A store on a clock the test moves by hand.
class TopicsStore : public ::testing::Test {
 protected:
  void make(RetentionLimits limits) {
    store_ = std::make_unique<TopicStore>(limits, [this] { return now_; });
  }
  AppendResult publish(std::string_view topic, std::string payload, std::uint64_t pub_seq = 0,
                       std::string_view session = "s1", std::string_view client = "c1",
                       std::string_view user = "u1") {
    Publisher publisher{make_shared_text(std::string(client)), user, session, pub_seq};
    return store_->append_retained(topic, std::move(payload),
                                   Json::object(), publisher);
  }
  std::vector<std::uint64_t> sequences(const ReplayResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& m : r.messages) out.push_back(m->sequence);
    return out;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  Instant now_ = Instant{} + std::chrono::hours(1);
  std::unique_ptr<TopicStore> store_;
};

TEST_F(TopicsStore, NumbersEachTopicFromOne) {
  make({});
  auto first = publish("a", "one");
  ASSERT_TRUE(first.message);
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.message->sequence, 1u);
  EXPECT_EQ(*first.message->topic, "a");
  EXPECT_EQ(*first.message->payload, "one");
  EXPECT_EQ(*first.message->publisher_client_id, "c1");
  EXPECT_EQ(first.message->received_at, now_);
  EXPECT_FALSE(first.trim);
  EXPECT_EQ(publish("a", "two").sequence, 2u);
  EXPECT_EQ(publish("b", "x").sequence, 1u);
}

TEST_F(TopicsStore, TrimsByCount) {
  make({.max_bytes = 1000, .max_messages = 3, .max_age_seconds = 600});
  const std::uint64_t first_stamp = publish("t", "x").message->stamp;
  for (int i = 2; i <= 3; ++i) EXPECT_FALSE(publish("t", "x").trim) << i;
  auto fourth = publish("t", "x");
  ASSERT_TRUE(fourth.trim);
  EXPECT_EQ(*fourth.trim->topic, "t");
  EXPECT_EQ(fourth.trim->earliest, 2u);
  EXPECT_EQ(fourth.trim->latest, 4u);
  EXPECT_EQ(fourth.trim_stamp, first_stamp);  // the newest message trimmed, sequence 1
  EXPECT_EQ(sequences(store_->replay_matching("t", 1)), (std::vector<std::uint64_t>{2, 3, 4}));
}

TEST_F(TopicsStore, TrimsByBytes) {
  make({.max_bytes = 10, .max_messages = 100, .max_age_seconds = 600});
  EXPECT_FALSE(publish("t", "666666").trim);
  EXPECT_FALSE(publish("u", "4444").trim);
  auto second = publish("t", "55555");  // 11 bytes exceed 10
  ASSERT_TRUE(second.trim);
  EXPECT_EQ(second.trim->earliest, 2u);
  EXPECT_EQ(second.trim->latest, 2u);
  EXPECT_FALSE(publish("t", "55555").trim);  // exactly 10 bytes stay

  make({.max_bytes = 10, .max_messages = 100, .max_age_seconds = 600});
  auto big = publish("t", std::string(11, 'x'));
  ASSERT_TRUE(big.message);  // numbered and returned though not retained
  EXPECT_EQ(big.sequence, 1u);
  ASSERT_TRUE(big.trim);
  EXPECT_EQ(big.trim->earliest, 2u);
  EXPECT_EQ(big.trim->latest, 1u);
  EXPECT_EQ(big.trim_stamp, big.message->stamp);  // trimmed at once
  auto replay = store_->replay_matching("t", 1);
  EXPECT_TRUE(replay.messages.empty());
  ASSERT_EQ(replay.gaps.size(), 1u);
  EXPECT_EQ(replay.gaps[0].earliest, 2u);
  EXPECT_EQ(replay.gaps[0].latest, 1u);
  EXPECT_EQ(publish("t", "ok").sequence, 2u);  // an emptied log keeps its numbering
}

TEST_F(TopicsStore, TrimsByAgeOnlyWhenTheTopicReceives) {
  make({.max_bytes = 1000, .max_messages = 100, .max_age_seconds = 60});
  publish("t", "old");
  advance(seconds(60));
  EXPECT_FALSE(publish("t", "new").trim);  // exactly 60 s old stays
  advance(std::chrono::nanoseconds(1));
  publish("other", "x");  // another topic trims nothing here
  EXPECT_EQ(store_->replay_matching("t", 1).messages.size(), 2u);
  auto third = publish("t", "newer");
  ASSERT_TRUE(third.trim);
  EXPECT_EQ(third.trim->earliest, 2u);
  EXPECT_EQ(third.trim->latest, 3u);
}

TEST_F(TopicsStore, DeduplicatesWithinTheWindowOnly) {
  make({.max_bytes = 1000, .max_messages = 1, .max_age_seconds = 600});
  auto first = publish("a", "p", 7);
  publish("a", "q");  // trims the first message away
  advance(seconds(600));
  auto repeat = publish("b", "other topic", 7);  // 600 s old: still inside the window
  EXPECT_TRUE(repeat.duplicate);
  EXPECT_FALSE(repeat.message);
  EXPECT_EQ(*repeat.topic, "a");
  EXPECT_EQ(repeat.sequence, 1u);
  EXPECT_FALSE(repeat.trim);
  EXPECT_EQ(store_->topic_count(), 1u);       // the duplicate created no log
  EXPECT_EQ(publish("a", "r").sequence, 3u);  // and used no sequence

  advance(std::chrono::nanoseconds(1));
  auto later = publish("a", "p", 7);
  EXPECT_FALSE(later.duplicate);
  EXPECT_EQ(later.sequence, 4u);

  // Publisher sequence 0 never de-duplicates.
  EXPECT_FALSE(publish("a", "z", 0).duplicate);
  EXPECT_FALSE(publish("a", "z", 0).duplicate);
}

TEST_F(TopicsStore, OnePrincipalCannotSuppressAnother) {
  make({});
  EXPECT_FALSE(publish("a", "p", 1, "shared-session", "alice", "alice").duplicate);
  EXPECT_FALSE(publish("a", "p", 1, "shared-session", "mallory", "alice").duplicate);
  EXPECT_FALSE(publish("a", "p", 1, "shared-session", "alice", "mallory").duplicate);
  EXPECT_FALSE(publish("a", "p", 1, "other-session", "alice", "alice").duplicate);
  EXPECT_TRUE(publish("a", "p", 1, "shared-session", "alice", "alice").duplicate);
  // Parts are fenced, so shifting text between them makes another key.
  EXPECT_FALSE(publish("a", "p", 1, "shared-sessio", "nalice", "alice").duplicate);
}

TEST_F(TopicsStore, DedupEntriesExpireInTimeOrder) {
  make({.max_bytes = 1 << 20, .max_messages = 10, .max_age_seconds = 600});
  for (std::uint64_t i = 1; i <= 100; ++i) {
    publish("a", "p", i);
    advance(seconds(10));
  }
  // Counted at 1000 s: the entries of 400 s (exactly 600 s old) to 990 s remain.
  EXPECT_EQ(store_->dedup_entries(), 60u);
  advance(seconds(1000));
  publish("a", "p");
  EXPECT_EQ(store_->dedup_entries(), 0u);
}

TEST_F(TopicsStore, RecognisesRepeatsWhileTheTableGrowsAndExpires) {
  // Enough publications for every part of the table to grow several times while the oldest
  // expire.
  make({.max_bytes = 1 << 20, .max_messages = 10, .max_age_seconds = 600});
  constexpr std::uint64_t kCount = 60000;
  constexpr std::uint64_t kInWindow = 40000;  // 600 s at one publication per 15 ms
  for (std::uint64_t i = 1; i <= kCount; ++i) {
    ASSERT_EQ(publish("a", "p", i).sequence, i);
    if (i % 101 == 0) {
      const std::uint64_t back = (i * 7919) % std::min(i, kInWindow);
      auto repeat = publish("a", "p", i - back);
      ASSERT_TRUE(repeat.duplicate) << i << " repeats " << i - back;
      ASSERT_EQ(repeat.sequence, i - back);
    }
    advance(std::chrono::milliseconds(15));
  }
  // Counted 15 ms after the last publication: the oldest left is exactly 600 s old.
  EXPECT_EQ(store_->dedup_entries(), kInWindow);

  // Every one left, down to the one exactly 600 s old, is still a repeat of its first
  // publication.
  for (std::uint64_t i = kCount - kInWindow + 1; i <= kCount; ++i) {
    auto repeat = publish("a", "p", i);
    ASSERT_TRUE(repeat.duplicate) << i;
    ASSERT_EQ(repeat.sequence, i);
  }
  EXPECT_FALSE(publish("a", "p", kCount - kInWindow).duplicate);
}

// Keys whose hashes place them in one part of the table and on a few neighbouring slots, the
// last slot among them: their runs wrap around, and the expiry of some moves the others back.
TEST(ScatteredTable, CollidingKeysStayFoundWhileTheirNeighboursExpire) {
  ScatteredTable table(seconds(10));
  const Instant start = Instant{} + std::chrono::hours(1);
  const std::size_t low[] = {0, 1, ~std::size_t{0} >> 20, (~std::size_t{0} >> 20) - 1};
  constexpr std::size_t kKeys = 400;
  auto key = [&](std::size_t i) {
    // The top bits, which choose the part, are zero; the low ones repeat every four keys.
    return DedupKey{"key " + std::to_string(i), low[i % 4] | (std::size_t{i} << 24)};
  };
  const auto log = reinterpret_cast<const TopicLog*>(&table);
  auto at = [&](std::size_t i) { return start + seconds(i < kKeys / 2 ? 0 : 5); };
  for (std::size_t i = 0; i < kKeys; ++i) {
    ASSERT_FALSE(table.record(key(i), {log, i}, at(i))) << i;
    ASSERT_TRUE(table.record(key(i), {log, i + 1000}, at(i)).has_value()) << i;  // a repeat
  }
  for (std::size_t i = 0; i < kKeys; ++i) ASSERT_EQ(table.find(key(i), at(i))->sequence, i);
  // 12 s on: the first half, recorded at 0 s, is gone; every later key is still found.
  const Instant later = start + seconds(12);
  EXPECT_EQ(table.size(later), kKeys / 2);
  for (std::size_t i = 0; i < kKeys; ++i) {
    const auto found = table.find(key(i), later);
    ASSERT_EQ(found.has_value(), i >= kKeys / 2) << i;
    if (found) {
      EXPECT_EQ(found->sequence, i);
    }
  }
  EXPECT_EQ(table.size(start + seconds(16)), 0u);
  EXPECT_FALSE(table.record(key(3), {log, 7}, start + seconds(16)));
  EXPECT_EQ(table.find(key(3), start + seconds(16))->sequence, 7u);
}

// Publishers that number their publications in order, skip a few, jump far ahead or back and
// send again, against a plain map of what each key first recorded: a repeat within the window
// names its first publication whichever part of the table holds it, and an expired key is new.
TEST(DedupTable, AgreesWithAMapWhateverOrderSequencesComeIn) {
  constexpr auto kWindow = seconds(10);
  DedupTable table(kWindow);
  Instant now = Instant{} + std::chrono::hours(1);
  std::mt19937_64 random(7);
  auto below = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
  };
  const auto log = reinterpret_cast<const TopicLog*>(&table);
  const SharedText client = make_shared_text("c");
  std::map<std::pair<int, std::uint64_t>, std::pair<Instant, std::uint64_t>> model;
  std::array<std::uint64_t, 3> next{1, 1, 1};
  std::uint64_t first = 0;
  auto key = [&](int publisher, std::uint64_t sequence) {
    const std::string session = "session-" + std::to_string(publisher);
    return DedupTable::key_of(Publisher{client, "u", session, sequence});
  };
  auto fresh = [&](const std::pair<Instant, std::uint64_t>& entry) {
    return now - entry.first <= kWindow;
  };
  for (int step = 0; step < 40000; ++step) {
    const int p = static_cast<int>(below(next.size()));
    const std::uint64_t choice = below(100);
    std::uint64_t sequence = next[p];
    if (choice < 50) {
      sequence = next[p]++;
    } else if (choice < 60) {
      next[p] += below(80);
      sequence = next[p]++;
    } else if (choice < 63) {
      next[p] += 100 + below(5000);
      sequence = next[p]++;
    } else if (choice < 80) {
      sequence = next[p] - std::min(next[p] - 1, below(200));
    } else if (choice < 85) {
      next[p] = 1 + below(next[p]);
      sequence = next[p]++;
    } else if (choice < 95) {
      sequence = next[p] + 5 - std::min(next[p] + 4, below(300));
      const auto found = table.find(key(p, sequence), now);
      const auto it = model.find({p, sequence});
      const bool expected = it != model.end() && fresh(it->second);
      ASSERT_EQ(found.has_value(), expected) << step;
      if (found) {
        ASSERT_EQ(found->sequence, it->second.second) << step;
      }
      continue;
    } else {
      now += below(20) == 0 ? seconds(15) : std::chrono::milliseconds(below(400));
      table.sweep_if_due(now);
      continue;
    }
    const auto earlier = table.record(key(p, sequence), {log, ++first}, now);
    auto& entry = model[{p, sequence}];
    const bool repeat = entry.second != 0 && fresh(entry);
    ASSERT_EQ(earlier.has_value(), repeat) << step << " sequence " << sequence;
    if (repeat) {
      ASSERT_EQ(earlier->sequence, entry.second) << step;
    } else {
      entry = {now, first};
    }
    if (step % 500 == 0) {
      const auto live = std::count_if(model.begin(), model.end(),
                                      [&](const auto& kv) { return fresh(kv.second); });
      ASSERT_EQ(table.size(now), static_cast<std::size_t>(live)) << step;
    }
  }
}

// Many publishers spread over the table: each one's repeat names its own first publication, and
// the window ends for publishers that stopped, though no later append looks up their keys.
TEST_F(TopicsStore, ManyPublishersKeepTheirOwnWindow) {
  make({});
  constexpr int kPublishers = 300;
  auto session = [](int i) { return "session-" + std::to_string(i); };
  for (int i = 0; i < kPublishers; ++i)
    publish("t/" + std::to_string(i % 7), "p", 5, session(i), "c" + std::to_string(i % 3));
  advance(seconds(600));
  for (int i = 0; i < kPublishers; ++i) {
    auto repeat = publish("other", "p", 5, session(i), "c" + std::to_string(i % 3));
    ASSERT_TRUE(repeat.duplicate) << i;
    EXPECT_EQ(*repeat.topic, "t/" + std::to_string(i % 7)) << i;
    // The topic's sequence of this publisher's message: the i / 7 + 1-th on its topic.
    EXPECT_EQ(repeat.sequence, static_cast<std::uint64_t>(i / 7 + 1)) << i;
    EXPECT_FALSE(publish("t/0", "p", 5, session(i), "another client").duplicate) << i;
  }
  EXPECT_EQ(store_->dedup_entries(), 2u * kPublishers);
  advance(seconds(1));
  publish("t/0", "no publisher sequence");
  // Only the second round, recorded at 600 s, is left.
  EXPECT_EQ(store_->dedup_entries(), static_cast<std::size_t>(kPublishers));
  advance(seconds(600));
  publish("t/0", "no publisher sequence");
  EXPECT_EQ(store_->dedup_entries(), 0u);
}

TEST_F(TopicsStore, ReplayWithAndWithoutGaps) {
  make({.max_bytes = 1000, .max_messages = 5, .max_age_seconds = 600});
  for (int i = 0; i < 9; ++i) publish("x/five", "m");  // holds 5..9
  for (int i = 0; i < 3; ++i) publish("x/one", "m");   // holds 1..3
  publish("y", "m");

  EXPECT_TRUE(store_->replay_matching("x/#", 0).messages.empty());
  EXPECT_TRUE(store_->replay_matching("x/#", 0).gaps.empty());

  auto five = store_->replay_matching("x/five", 1);
  EXPECT_EQ(sequences(five), (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
  ASSERT_EQ(five.gaps.size(), 1u);
  EXPECT_EQ(five.gaps[0].earliest, 5u);
  EXPECT_EQ(five.gaps[0].latest, 9u);

  auto one = store_->replay_matching("x/one", 1);
  EXPECT_EQ(sequences(one), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(one.gaps.empty());

  auto from7 = store_->replay_matching("x/five", 7);
  EXPECT_EQ(sequences(from7), (std::vector<std::uint64_t>{7, 8, 9}));
  EXPECT_TRUE(from7.gaps.empty());

  auto beyond = store_->replay_matching("x/five", 12);
  EXPECT_TRUE(beyond.messages.empty());
  EXPECT_TRUE(beyond.gaps.empty());

  auto both = store_->replay_matching("x/+", 1);
  EXPECT_EQ(both.messages.size(), 8u);
  EXPECT_EQ(both.gaps.size(), 1u);
  for (std::size_t i = 1; i < both.messages.size(); ++i) {
    const auto& prev = both.messages[i - 1];
    const auto& cur = both.messages[i];
    if (*prev->topic == *cur->topic) {
      EXPECT_EQ(prev->sequence + 1, cur->sequence);
    }
  }
  EXPECT_TRUE(store_->replay_matching("x//", 1).messages.empty());  // an invalid filter
}

TEST_F(TopicsStore, ReplayOfAnEmptiedLog) {
  make({.max_bytes = 3, .max_messages = 100, .max_age_seconds = 600});
  for (int i = 0; i < 5; ++i) publish("t", "toolong");
  auto replay = store_->replay_matching("t", 1);
  EXPECT_TRUE(replay.messages.empty());
  ASSERT_EQ(replay.gaps.size(), 1u);
  EXPECT_EQ(replay.gaps[0].earliest, 6u);
  EXPECT_EQ(replay.gaps[0].latest, 5u);
}

TEST_F(TopicsStore, CollectsNewestSequences) {
  make({});
  for (int i = 0; i < 3; ++i) publish("a", "m");
  publish("a/b", "m");
  for (int i = 0; i < 8; ++i) publish("b", "m");
  const TopicSequences expected{{"a", 3}, {"a/b", 1}};
  EXPECT_EQ(store_->collect_matching_topics("a/#"), expected);
  auto snapshot = store_->subscribe_snapshot("a/#", 2);
  EXPECT_EQ(snapshot.replay.messages.size(), 2u);  // a: 2, 3; a/b has only 1
  ASSERT_EQ(snapshot.replay.gaps.size(), 0u);
}

// A mark stands for every append before it, on every topic (those that come later included),
// the way a map of each topic's newest sequence would.
TEST_F(TopicsStore, MarkCoversExactlyTheAppendsBeforeIt) {
  make({});
  std::vector<MessagePtr> before;
  for (const char* topic : {"a", "a/b", "a", "b"}) before.push_back(publish(topic, "m").message);
  const TopicPositions positions{store_->subscribe_snapshot("a/#", 0).mark, {}};
  const TopicSequences newest = store_->collect_matching_topics("#");
  std::vector<MessagePtr> after;
  for (const char* topic : {"a", "b", "c"}) after.push_back(publish(topic, "m").message);
  for (const auto& m : before) {
    EXPECT_TRUE(positions.covers(*m)) << *m->topic << " " << m->sequence;
    EXPECT_LE(m->sequence, newest.at(*m->topic));
  }
  for (const auto& m : after) EXPECT_FALSE(positions.covers(*m)) << *m->topic << " " << m->sequence;

  TopicPositions acked = positions;
  acked.raise("c", 1);
  acked.raise("c", 0);  // never lowered
  EXPECT_TRUE(acked.covers(*after[2]));
  EXPECT_FALSE(acked.covers(*after[0]));
  EXPECT_FALSE(TopicPositions{}.covers(*before[0]));
}

// The retained messages are the newest max_messages, in order, however the log grew and wrapped,
// and a log emptied by its byte limit starts again from the next sequence.
TEST_F(TopicsStore, RetainsTheNewestInOrderAcrossGrowthAndEmptying) {
  struct Case {
    std::uint64_t max_messages;
    int appends;
  };
  for (const Case c :
       {Case{1, 3}, Case{3, 3}, Case{5, 13}, Case{8, 8}, Case{8, 29}, Case{100, 70}}) {
    make({.max_bytes = 1000, .max_messages = c.max_messages, .max_age_seconds = 600});
    for (int i = 0; i < c.appends; ++i) publish("t", "x");
    std::vector<std::uint64_t> expected;
    const auto n = static_cast<std::uint64_t>(c.appends);
    for (std::uint64_t s = n > c.max_messages ? n - c.max_messages + 1 : 1; s <= n; ++s)
      expected.push_back(s);
    EXPECT_EQ(sequences(store_->replay_matching("t", 1)), expected)
        << c.max_messages << " " << c.appends;
    publish("t", std::string(1001, 'x'));  // over the byte limit: empties the log
    EXPECT_TRUE(store_->replay_matching("t", 1).messages.empty());
    publish("t", "x");
    EXPECT_EQ(sequences(store_->replay_matching("t", 1)), (std::vector<std::uint64_t>{n + 2}));
  }
}

TEST_F(TopicsStore, PayloadIsSharedNotCopied) {
  make({});
  auto r = publish("t", std::string(4096, 'x'));
  auto replay = store_->replay_matching("t", 1);
  ASSERT_EQ(replay.messages.size(), 1u);
  EXPECT_EQ(replay.messages[0]->payload.get(), r.message->payload.get());
}

TEST(TopicsStoreThreads, ParallelTopicsKeepTheirOwnOrder) {
  TopicStore store(
      RetentionLimits{.max_bytes = 1 << 20, .max_messages = 100000, .max_age_seconds = 600});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto topic = make_shared_text(t % 2 == 0 ? "even" : "odd");
      const std::string session = "session-" + std::to_string(t);
      for (int i = 1; i <= kPerThread; ++i) {
        Publisher publisher{make_shared_text("c"), "u", session, static_cast<std::uint64_t>(i)};
        store.append_retained(*topic, "p", Json::object(), publisher,
                              [&](const AppendResult& r) { seen[t].push_back(r.sequence); });
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const char* topic : {"even", "odd"}) {
    auto replay = store.replay_matching(topic, 1);
    ASSERT_EQ(replay.messages.size(), 2u * kPerThread);
    for (std::size_t i = 0; i < replay.messages.size(); ++i) {
      EXPECT_EQ(replay.messages[i]->sequence, i + 1);
    }
  }
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerThread));
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]);
  }
  EXPECT_EQ(store.dedup_entries(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zolt::topics
