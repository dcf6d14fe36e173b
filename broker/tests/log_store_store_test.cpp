/*
 * Drives the log store from single captures up to the installed event pipeline and checks where
 * each entry ends up: the in-memory ring, the bounded channel, the writer's day file or a query's
 * answer. A capture stamps the event from the test clock and puts it in the ring, then offers it
 * to the channel, which a writer thread drains into one file per day. Stores from make_log_store
 * have no writer until start_log_writer is called, so channel sizes can be checked exactly; those
 * from start_log_store write in the background. Such tests therefore close the store before they
 * read the day file, and take down the installed layers before that. Time comes from a settable
 * clock, so day changes and room windows fall on exact milliseconds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/event_console.h"
#include "log_store/log_store.h"
#include "log_store/store_internal.h"
#include "log_store_test_support.h"

namespace zolt::log_store {
namespace {

namespace fs = std::filesystem;
using events::Field;
using events::Level;
using test::kDay20240309;
using test::kDayMs;

// Hands the event straight to the store, past the level filter and the layers that events::install
// sets up, so a test sees the store's own behaviour.
void emit_to(const LogStore& store, Level level, std::string_view message,
             std::vector<Field> fields = {}, std::string_view target = "zolt_broker::broker") {
  store.capture(events::Event{level, target, message, fields});
}

// Builds a day file line as the writer would leave it, stamped at the first millisecond of the
// day. to_stored_line gives no line end, so the newline is added here.
std::string stored(std::int64_t day, std::string message, std::map<std::string, std::string> f = {},
                   std::string level = "INFO") {
  LogEntry e;
  e.timestampMs = static_cast<unsigned __int128>(day * kDayMs);
  e.level = std::move(level);
  e.target = "zolt_broker";
  e.message = std::move(message);
  e.fields = std::move(f);
  return *e.to_stored_line() + "\n";
}

// Waits for `done`, looking every millisecond, up to a deadline no passing run comes near.
template <typename Done>
bool eventually(Done done) {
  // Measured on the real steady clock, since the test clock moves only when a test sets it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(LogRing, KeepsTheLast500) {
  test::TempDir dir;
  test::TestClock clock(kDay20240309 * kDayMs);
  LogStore store = make_log_store(dir.path(), clock.clock(), {});
  // One more than the ring holds, so exactly the first event has to give way.
  for (int i = 1; i <= 501; ++i) emit_to(store, Level::kInfo, "event " + std::to_string(i));
  const auto ring = store.recent();
  ASSERT_EQ(ring.size(), 500u);
  EXPECT_EQ(ring.front().message, "event 2");
  EXPECT_EQ(ring.back().message, "event 501");
}

// Threads that take turns, so the order of the captures is known: the ring holds the last 500
// of all of them, oldest first, whichever threads captured them. Twelve threads (more than the
// ring's lanes, so some share one) in rotation, with a burst from one thread longer than the
// ring; then twelve new threads, whose burst ends inside the last 500.
TEST(LogRing, KeepsTheLast500OfEveryThreadInTheOrderTheyCame) {
  test::TempDir dir;
  test::TestClock clock(kDay20240309 * kDayMs);
  LogStore store = make_log_store(dir.path(), clock.clock(), {});
  constexpr int kThreads = 12;
  std::mutex mutex;
  std::condition_variable turn;
  int next = 0;  // guarded by mutex
  // Captures events [next, end), event i by thread owner(i).
  const auto run = [&](int end, auto owner) {
    // `next` lives outside this lambda, so a second call goes on from where the first stopped,
    // with fresh threads.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (;;) {
          std::unique_lock lock(mutex);
          // The thread wakes for its own turn or for the end. Without the end condition, threads
          // that own no further event would wait forever and the joins below would hang.
          turn.wait(lock, [&] { return next == end || owner(next) == t; });
          if (next == end) return;
          // Captured while the mutex is held, which is what makes the order of the numbers the
          // true order of the captures.
          emit_to(store, Level::kInfo, "event " + std::to_string(next));
          ++next;
          // All are woken because the next owner can be any of the threads, and because after the
          // last event every waiting thread has to see the end.
          turn.notify_all();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  const auto expect_last_500 = [&](int end) {
    const auto ring = store.recent();
    ASSERT_EQ(ring.size(), 500u);
    // Entry i must be event end - 500 + i: with end at 1700 the ring runs from event 1200 to event
    // 1699.
    for (std::size_t i = 0; i < ring.size(); ++i)
      ASSERT_EQ(ring[i].message, "event " + std::to_string(end - 500 + static_cast<int>(i))) << i;
  };
  // Events 0 to 999 go round the twelve threads, then thread 0 alone captures 700, which is more
  // than the whole ring. What the other threads left behind must not survive in it.
  run(1700, [](int i) { return i >= 1000 ? 0 : i % kThreads; });
  expect_last_500(1700);
  // The last 500 are events 2500 to 2999. Thread 5's burst of 200, from 2700 to 2899, lies inside
  // them with rotation on both sides, so entries of one thread and of many have to be merged in
  // order.
  run(3000, [](int i) { return i >= 2700 && i < 2900 ? 5 : i % kThreads; });
  expect_last_500(3000);
}

TEST(LogRing, FullChannelKeepsEntryInRingOnly) {
  test::TempDir dir;
  test::TestClock clock(kDay20240309 * kDayMs + 1);
  LogStore store = make_log_store(dir.path(), clock.clock(), {});
  // No writer yet: the channel fills up and producers still never wait.
  for (int i = 1; i <= 2049; ++i) emit_to(store, Level::kInfo, "event " + std::to_string(i));
  // The 2049th event found the channel full. It was left out of the channel but is still the
  // newest in the ring.
  EXPECT_EQ(store.shared().channel->size(), kChannelCapacity);
  EXPECT_EQ(store.recent().back().message, "event 2049");

  ASSERT_TRUE(start_log_writer(store, 7, 1 << 30));
  // Closing lets the writer empty the channel, waiting at most the given time, so the file is
  // complete when it is read below.
  store.close(std::chrono::seconds(30));
  const auto lines = test::lines_of(test::read_file(dir.path() / log_file_name(kDay20240309)));
  ASSERT_EQ(lines.size(), 2048u);
  // A full channel turns away the newcomer and keeps what is already queued, so the file ends at
  // event 2048 and not 2049.
  EXPECT_EQ(LogEntry::from_json(lines.back())->message, "event 2048");
  // After close, captures still reach the ring but no longer the channel.
  emit_to(store, Level::kInfo, "after close");
  EXPECT_EQ(store.recent().back().message, "after close");
  EXPECT_EQ(store.shared().channel->size(), 0u);
}

// Producers neither copy nor send what the writer's posted room rules out, and only that: every
// entry still reaches the ring and the console, one by one and in the serve layer's batches.
TEST(LogRing, EntriesTheRoomRulesOutReachTheRingAndConsoleOnly) {
  test::TempDir dir;
  const std::int64_t day_start = kDay20240309 * kDayMs;
  const std::int64_t t = day_start + 5000;
  test::TestClock clock(t);
  LogStore store = make_log_store(dir.path(), clock.clock(), {});
  LogChannel& channel = *store.shared().channel;
  // Posted by hand in the writer's place: for stamps from the start of the day up to, but not
  // including, t + kRoomWindowMs, the day file has 200 bytes left.
  channel.post_room({static_cast<std::uint64_t>(day_start),
                     static_cast<std::uint64_t>(t) + kRoomWindowMs, 200});
  // The text alone is longer than the 200 bytes of room, so no line that contains it can fit,
  // whatever the rest of the line adds.
  const std::string long_text(300, 'x');
  // `sent` says whether the entry should enter the channel. The last two cases lie just outside
  // the two ends of the window, where the room says nothing, so even long entries must be sent.
  const struct {
    std::int64_t ms;
    std::string message;
    bool sent;
  } cases[] = {
      {t, "long " + long_text, false},
      {t, "short", true},
      {t + kRoomWindowMs - 1, "late long " + long_text, false},
      {t + kRoomWindowMs, "past the window " + long_text, true},
      {day_start - 1, "the day before " + long_text, true},
  };
  std::vector<std::string> written;
  for (const auto& c : cases) {
    clock.set(c.ms);
    // No writer is taking entries out yet, so the growth of the channel shows whether this one
    // entry was sent.
    const std::size_t queued = channel.size();
    emit_to(store, Level::kInfo, c.message);
    EXPECT_EQ(channel.size() - queued, c.sent ? 1u : 0u) << c.message;
    EXPECT_EQ(store.recent().back().message, c.message);
    // The entry stamped one millisecond before the day starts is sent too, but it belongs in the
    // previous day's file, so it is not expected in the one read at the end.
    if (c.sent && c.ms >= day_start) written.push_back(c.message);
  }

  const fs::path console_path = dir.path() / "console.txt";
  const int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  events::ConsoleOptions console;
  console.colour = false;
  console.fd = fd;
  events::install(events::Filter::at_level(Level::kInfo),
                  {make_console_and_store_layer(console, store)});
  const std::size_t queued = channel.size();
  std::size_t sent = 0;
  {
    // The batch may hold its events back until it goes out of scope, so the channel and the
    // console are checked only after this block.
    const events::EventBatch batch;
    for (const auto& c : cases) {
      // The clock moves within the batch, so each event must be judged by its own stamp. Judged by
      // the last one, the day before, the long entries would all be sent.
      clock.set(c.ms);
      events::emit(Level::kInfo, "zolt_broker::broker", "batched " + c.message, {});
      sent += c.sent ? 1 : 0;
      if (c.sent && c.ms >= day_start) written.push_back("batched " + c.message);
    }
  }
  // The layer can write to the descriptor while it is installed, so it is taken down before the
  // descriptor is closed and the file is read.
  events::uninstall();
  ::close(fd);
  EXPECT_EQ(channel.size() - queued, sent);
  EXPECT_EQ(test::lines_of(test::read_file(console_path)).size(), std::size(cases));
  // Each case went through twice, once alone and once in the batch, and the ring keeps those that
  // were not sent as well.
  EXPECT_EQ(store.recent().size(), 2 * std::size(cases));

  // A withdrawn room rules nothing out.
  channel.post_room({});
  // Back inside the old window, where this long entry would be held back if the posted room still
  // counted.
  clock.set(t);
  emit_to(store, Level::kInfo, "withdrawn " + long_text);
  written.push_back("withdrawn " + long_text);

  ASSERT_TRUE(start_log_writer(store, 7, 1 << 20));
  store.close(std::chrono::seconds(30));
  std::vector<std::string> messages;
  for (const auto& line :
       test::lines_of(test::read_file(dir.path() / log_file_name(kDay20240309)))) {
    messages.push_back(LogEntry::from_json(line)->message);
  }
  // Five lines in the order of capture: the short and the past-the-window entry, the same two from
  // the batch, and the one after the room was withdrawn.
  EXPECT_EQ(messages, written);
}

// A given directory is used as it stands. Otherwise the logs go into `logs` beside the database
// file, and a bare file name gives a relative `logs`.
TEST(LogStart, LogDirectoryChoice) {
  EXPECT_EQ(log_directory_for(fs::path("custom/dir"), "data/zolt-broker.sqlite3"), "custom/dir");
  EXPECT_EQ(log_directory_for(std::nullopt, "data/zolt-broker.sqlite3"), "data/logs");
  EXPECT_EQ(log_directory_for(std::nullopt, "zolt-broker.sqlite3"), "logs");
  // The parent path of "/" is "/" itself, so taking the parent alone would give /logs. A path
  // without a file name falls back to the current directory instead.
  EXPECT_EQ(log_directory_for(std::nullopt, "/"), "./logs");
  EXPECT_EQ(log_directory_for(std::nullopt, "/var/zolt/db.sqlite3"), "/var/zolt/logs");
}

TEST(LogStart, FreshDirectoryThenRestartRefillsRing) {
  test::TempDir dir;
  test::TestClock clock(kDay20240309 * kDayMs + 10);
  LogStoreOptions options;
  // Neither data nor data/logs exists yet. With no directory option set, the store derives the
  // path from here and creates it.
  options.sqlite_path = dir.path() / "data" / "zolt-broker.sqlite3";
  options.clock = clock.clock();
  {
    auto store = start_log_store(options);
    ASSERT_TRUE(store) << store.error().report();
    EXPECT_EQ(store->directory(), dir.path() / "data" / "logs");
    EXPECT_TRUE(fs::is_directory(store->directory()));
    EXPECT_TRUE(store->recent().empty());
    for (int i = 0; i < 600; ++i) emit_to(*store, Level::kWarn, "before " + std::to_string(i));
    // The first store has to finish writing before the second one starts, because the second fills
    // its ring from the day file.
    store->close(std::chrono::seconds(30));
  }
  // A line that does not read is passed over, not counted.
  const fs::path today = dir.path() / "data" / "logs" / log_file_name(kDay20240309);
  { std::ofstream(today, std::ios::app) << "garbage\n"; }

  auto again = start_log_store(options);
  ASSERT_TRUE(again) << again.error().report();
  // The file holds 600 readable lines and the ring takes the newest 500, so it begins at number
  // 100. Had the garbage line used up a place, it would begin at 101.
  const auto ring = again->recent();
  ASSERT_EQ(ring.size(), 500u);
  EXPECT_EQ(ring.front().message, "before 100");
  EXPECT_EQ(ring.back().message, "before 599");
  again->close(std::chrono::seconds(5));
}

TEST(LogStart, PrunesBeforeWritingAndReportsFailures) {
  test::TempDir dir;
  test::TestClock clock(kDay20240309 * kDayMs);
  for (std::int64_t d : {kDay20240309 - 3, kDay20240309 - 2, kDay20240309 - 1}) {
    test::write_file(dir.path() / log_file_name(d), stored(d, "old"));
  }
  LogStoreOptions options;
  options.directory = dir.path();
  // The current day counts as one of the two, so the 9th and the 8th stay while the 7th and the
  // 6th are removed.
  options.retention_days = 2;
  options.clock = clock.clock();
  {
    auto store = start_log_store(options);
    ASSERT_TRUE(store);
    store->close(std::chrono::seconds(5));
  }
  EXPECT_FALSE(fs::exists(dir.path() / log_file_name(kDay20240309 - 3)));
  EXPECT_FALSE(fs::exists(dir.path() / log_file_name(kDay20240309 - 2)));
  EXPECT_TRUE(fs::exists(dir.path() / log_file_name(kDay20240309 - 1)));

  // A regular file stands where the directory should be, so creating it fails and the start
  // returns an error that names the path.
  const fs::path file = dir.path() / "a-file";
  test::write_file(file, "x");
  options.directory = file;
  auto not_dir = start_log_store(options);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "create log directory " + file.string());

  options.directory = dir.path();
  const fs::path today = dir.path() / log_file_name(kDay20240309);
  // The byte c3 opens a two-byte UTF-8 sequence and "(" cannot continue it. Unlike a line that
  // merely fails to parse, bytes that are not UTF-8 make the whole start fail.
  test::write_file(today, stored(kDay20240309, "fine") + "{\"m\":\"\xc3(\"}\n");
  auto bad = start_log_store(options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read retained log " + today.string());
}

class LogQueryTest : public ::testing::Test {
 protected:
  // Today is 2024-03-10; files exist for 2024-03-07 and 2024-03-09.
  void SetUp() override {
    test::write_file(dir_.path() / log_file_name(kDay20240309 - 2), stored(kDay20240309 - 2, "a"));
    // The lines differ in where a word occurs: in the level, the message, a field's name or a
    // field's value. The filter cases depend on these differences, so a change here changes their
    // expected answers.
    std::string day;
    day += stored(kDay20240309, "ZOLT client connected", {{"client_id", "Sensor-1"}});
    day += stored(kDay20240309, "listener", {{"client_id", ""}});
    day += stored(kDay20240309, "no client", {{"remote", "x"}});
    day += stored(kDay20240309, "ended", {{"error", "bad"}}, "WARN");
    day += stored(kDay20240309, "quiet", {{"note", "a WarNing here"}});
    day += stored(kDay20240309, "failed", {}, "ERROR");
    day += stored(kDay20240309, "traced", {}, "TRACE");
    test::write_file(dir_.path() / log_file_name(kDay20240309), day);
    // These two names come close to a day file's name, one without zero padding and one with an
    // extra suffix. Neither may show up in the list of days.
    test::write_file(dir_.path() / "broker-2024-3-9.ndjson", "");
    test::write_file(dir_.path() / "broker-2024-03-09.ndjson.bak", "");
    // No writer is started, so the files stay exactly as written above.
    store_.emplace(make_log_store(dir_.path(), clock_.clock(), {}));
  }

  std::vector<std::string> messages(const std::string& day, const LogQuery& query) {
    auto answer = query_logs(*store_, day, query);
    // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded
    // here and the caller gets an empty list.
    EXPECT_TRUE(answer) << answer.error().report();
    std::vector<std::string> out;
    if (answer) {
      for (const auto& log : (*answer)["logs"]) out.push_back(log["message"].get<std::string>());
    }
    return out;
  }

  // Declared before the store, so that it is destroyed after it.
  test::TempDir dir_;
  test::TestClock clock_{(kDay20240309 + 1) * kDayMs + 99};
  std::optional<LogStore> store_;
};

TEST_F(LogQueryTest, AnswerShapeAndDays) {
  // Without a writer this entry never reaches a file, so its presence in the answer shows that the
  // current day is served from the ring.
  emit_to(*store_, Level::kInfo, "from ring", {{"client_id", "c"}});
  auto answer = query_logs(*store_, "2024-03-10", LogQuery{});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["day"], "2024-03-10");
  EXPECT_EQ((*answer)["today"], "2024-03-10");
  // Newest first. The current day is listed although it has no file yet.
  EXPECT_EQ((*answer)["days"], Json::parse(R"(["2024-03-10","2024-03-09","2024-03-07"])"));
  EXPECT_EQ(
      answer->dump(),
      R"({"day":"2024-03-10","days":["2024-03-10","2024-03-09","2024-03-07"],"logs":[)"
      R"({"fields":{"client_id":"c"},"level":"INFO","message":"from ring",)"
      R"("target":"zolt_broker::broker","timestampMs":1710028800099}],"today":"2024-03-10"})");

  EXPECT_EQ(messages("2024-03-11", {}), std::vector<std::string>{});  // future day, no file
  EXPECT_EQ(messages("2024-03-07", {}), std::vector<std::string>{"a"});

  // The day must have the full padded form and also exist in the calendar: 2024-02-30 has the
  // right shape but is refused.
  for (const char* day : {"2024-3-9", "2024-02-30", "", "today"}) {
    auto refused = query_logs(*store_, day, LogQuery{});
    ASSERT_FALSE(refused) << day;
    EXPECT_EQ(refused.error().message(), "invalid log day; use YYYY-MM-DD");
  }
}

TEST_F(LogQueryTest, Filters) {
  struct Case {
    LogQuery query;
    std::vector<std::string> messages;
  };
  // Sets one filter through a pointer to member and leaves the others unset, so each case tests a
  // single filter.
  auto with = [](auto member, const char* text) {
    LogQuery q;
    q.*member = text;
    return q;
  };
  // An empty field filter asks only that the field be present, so "listener" with its empty
  // client_id matches while "no client" does not. Level and search match any part of the text in
  // either case: "r" finds WARN, ERROR and TRACE but not INFO. Search also looks at levels,
  // targets, field names and field values: "ERROR" finds "ended" by its field name and "failed" by
  // its level.
  const Case cases[] = {
      {with(&LogQuery::client_id, ""), {"ZOLT client connected", "listener"}},
      {with(&LogQuery::client_id, "sensor"), {"ZOLT client connected"}},
      {with(&LogQuery::username, ""), {}},
      {with(&LogQuery::level, "warn"), {"ended"}},
      {with(&LogQuery::level, "r"), {"ended", "failed", "traced"}},
      {with(&LogQuery::search, "warn"), {"ended", "quiet"}},
      {with(&LogQuery::search, "ERROR"), {"ended", "failed"}},
      {with(&LogQuery::search, "CLIENT_ID"), {"ZOLT client connected", "listener"}},
      {with(&LogQuery::search, "zolt_BROKER"),
       {"ZOLT client connected", "listener", "no client", "ended", "quiet", "failed", "traced"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages("2024-03-09", c.query), c.messages);
  }
}

TEST_F(LogQueryTest, Failures) {
  // The byte ff cannot occur in UTF-8, so the file counts as unreadable and the query fails
  // instead of answering with an empty list.
  test::write_file(dir_.path() / log_file_name(kDay20240309 - 2), "\xff\n");
  auto unreadable = query_logs(*store_, "2024-03-07", LogQuery{});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "read retained log " + (dir_.path() / log_file_name(kDay20240309 - 2)).string());

  // With the directory gone, even a malformed day gets the directory error: the directory is
  // listed before the day is checked.
  fs::remove_all(dir_.path());
  auto unlisted = query_logs(*store_, "not a day", LogQuery{});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "read log directory " + dir_.path().string());
}

// Through the real pipeline: filter, layer, writer thread, day file.
TEST(LogPipeline, EventsReachRingAndDayFile) {
  test::TempDir dir;
  test::TestClock clock(kDay20240309 * kDayMs + 5);
  LogStoreOptions options;
  options.directory = dir.path();
  options.clock = clock.clock();
  auto store = start_log_store(options);
  ASSERT_TRUE(store);
  events::install(events::Filter::at_level(Level::kInfo), {make_log_store_layer(*store)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads make 400 entries, fewer than the ring or the channel holds, so none may be
      // missing from either.
      for (int i = 0; i < 100; ++i) {
        ZOLT_INFO("zolt_broker::broker", "threaded", {"thread", t}, {"i", i}, {"password", "pw"});
        ZOLT_DEBUG("zolt_broker::broker", "filtered out");
      }
    });
  }
  for (auto& t : threads) t.join();
  events::uninstall();
  store->close(std::chrono::seconds(30));
  const std::string text = test::read_file(dir.path() / log_file_name(kDay20240309));
  const auto lines = test::lines_of(text);
  EXPECT_EQ(lines.size(), 400u);
  // The name "password" does not contain "pw", so this finds only a leaked value.
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  for (const auto& line : lines) EXPECT_TRUE(LogEntry::from_json(line)) << line;
  EXPECT_EQ(store->recent().size(), 400u);
}

// Through the store, the channel and the writer: once the day file is full, long entries are
// turned away while short ones that still fit are written, just as appends one by one would
// write them, and every entry stays in the ring.
TEST(LogPipeline, FullDayFileStillTakesLinesThatFit) {
  test::TempDir dir;
  const std::int64_t t = kDay20240309 * kDayMs + 5;
  test::TestClock clock(t);
  const std::string long_text = "long " + std::string(800, 'x');
  // Builds the entry with the same stamp, level and target as the emitted ones, so the size is
  // exact to the byte, with one added for the newline.
  const auto line_size = [t](std::string message) {
    const LogEntry entry{static_cast<unsigned __int128>(t), "INFO", "zolt_broker::broker",
                         std::move(message), {}};
    return entry.to_stored_line()->size() + 1;
  };
  // Room for two long lines, two short ones and a shorter one, with less to spare than a short
  // line is longer than the shorter one.
  LogStoreOptions options;
  options.directory = dir.path();
  options.clock = clock.clock();
  // After two long and two short lines, the room left is the line for "s" plus 3 bytes. "short 3"
  // is 6 characters longer than "s", so it must be turned away while "s" still fits.
  options.max_file_bytes = 2 * line_size(long_text) + 2 * line_size("short 1") + line_size("s") + 3;
  auto store = start_log_store(options);
  ASSERT_TRUE(store);
  emit_to(*store, Level::kInfo, long_text);
  emit_to(*store, Level::kInfo, long_text);
  // From here on the producers know that no long entry fits.
  const LogChannel& channel = *store->shared().channel;
  // An until_ms of zero means that no room has been posted. After the first long line a second
  // still fits, so less room than the long text shows that both are in the file.
  ASSERT_TRUE(eventually([&] {
    const DayRoom room = channel.room();
    return room.until_ms != 0 && room.bytes < long_text.size();
  }));
  for (const char* message : {"long", "short 1", "long", "short 2", "short 3", "long", "s"}) {
    emit_to(*store, Level::kInfo, message == std::string_view("long") ? long_text : message);
  }
  store->close(std::chrono::seconds(30));

  // The expected file comes from appending the ring's entries one at a time, with no channel or
  // posted room involved. The ring holds all nine, including those turned away, in the order they
  // were captured.
  test::TempDir one_by_one;
  const auto ring = store->recent();
  ASSERT_EQ(ring.size(), 9u);
  for (const auto& entry : ring) {
    ASSERT_TRUE(append_log_entry(one_by_one.path(), 7, options.max_file_bytes, entry));
  }
  const std::string expected = test::read_file(one_by_one.path() / log_file_name(kDay20240309));
  EXPECT_EQ(test::read_file(dir.path() / log_file_name(kDay20240309)), expected);
  std::vector<std::string> messages;
  for (const auto& line : test::lines_of(expected)) {
    messages.push_back(LogEntry::from_json(line)->message.substr(0, 7));
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"long xx", "long xx", "short 1", "short 2", "s"}));
}

// A day file removed from outside is written to again by the entries stamped kRoomWindowMs or
// more after the writer last read its size; before that the room it posted still stands.
TEST(LogPipeline, DayFileRemovedFromOutsideIsWrittenAgain) {
  test::TempDir dir;
  const std::int64_t t = kDay20240309 * kDayMs + 5;
  test::TestClock clock(t);
  const fs::path file = dir.path() / log_file_name(kDay20240309);
  // 999 characters and a newline fill the file to its limit of 1000 bytes, so the writer has to
  // post a room of zero.
  test::write_file(file, std::string(999, 'x') + "\n");
  LogStoreOptions options;
  options.directory = dir.path();
  options.clock = clock.clock();
  options.max_file_bytes = 1000;
  auto store = start_log_store(options);
  ASSERT_TRUE(store);
  emit_to(*store, Level::kInfo, "into the full file");
  const LogChannel& channel = *store->shared().channel;
  // Waits until the writer has read the size for the entry stamped t. Removing the file sooner
  // could let that entry start a new file.
  ASSERT_TRUE(eventually([&] {
    return channel.room().until_ms == static_cast<std::uint64_t>(t) + kRoomWindowMs;
  }));
  EXPECT_EQ(channel.room().bytes, 0u);

  fs::remove(file);
  // The last millisecond at which the posted room of zero holds: the entry goes to the ring only,
  // although the file is already gone.
  clock.set(t + kRoomWindowMs - 1);
  emit_to(*store, Level::kInfo, "within the window");
  // The window's end is exclusive, so this entry is sent and the writer looks at the file again,
  // finds it missing and starts a new one.
  clock.set(t + kRoomWindowMs);
  emit_to(*store, Level::kInfo, "past the window");
  emit_to(*store, Level::kInfo, "after the new reading");
  store->close(std::chrono::seconds(30));

  std::vector<std::string> messages;
  for (const auto& line : test::lines_of(test::read_file(file))) {
    messages.push_back(LogEntry::from_json(line)->message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"past the window", "after the new reading"}));
  // The four captured entries. The line of x already in the file is not a readable entry and added
  // nothing to the ring at the start.
  EXPECT_EQ(store->recent().size(), 4u);
}

// What one pipeline wrote: console text, day file and ring.
struct Written {
  std::string console;
  std::string day_file;
  std::vector<std::string> ring;
};

// Runs `emit_all` through either the console and store layers installed one after the other, or
// the single layer that does both, with a fixed clock.
template <typename EmitAll>
Written run_pipeline(bool one_layer, bool colour, EmitAll emit_all) {
  test::TempDir dir;
  const auto ms = kDay20240309 * kDayMs + 5;
  test::TestClock clock(ms);
  LogStoreOptions options;
  options.directory = dir.path() / "logs";
  options.clock = clock.clock();
  auto store = start_log_store(options);
  EXPECT_TRUE(store);
  const fs::path console_path = dir.path() / "console.txt";
  const int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  events::ConsoleOptions console;
  console.colour = colour;
  console.fd = fd;
  // Far more than these tests print, so that the queue's bound has no part in the comparison.
  console.queue_bytes = 16 << 20;
  // The console has its own clock, fixed to the same millisecond as the store's, so that two runs
  // can be compared byte for byte.
  console.clock = [ms] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  };
  if (one_layer) {
    events::install(events::Filter::at_level(Level::kTrace),
                    {make_console_and_store_layer(console, *store)});
  } else {
    events::install(events::Filter::at_level(Level::kTrace),
                    {events::make_console_layer(console), make_log_store_layer(*store)});
  }
  emit_all();
  events::uninstall();
  store->close(std::chrono::seconds(30));
  ::close(fd);
  Written out{test::read_file(console_path),
              test::read_file(*options.directory / log_file_name(kDay20240309)),
              {}};
  // Each entry is kept as its stored line, so comparing two rings compares every stored part of
  // the entries, not just the messages.
  for (const auto& entry : store->recent()) out.ring.push_back(*entry.to_stored_line());
  return out;
}

// The single layer of serve renders each value once for the console and the store and holds a
// batch's events back: every byte must stay what the two layers write, escapes, repairs,
// redaction, replaced messages and repeated names included, in batches past the layer's bound.
TEST(LogPipeline, OneLayerWritesWhatTheConsoleAndStoreLayersWrite) {
  const Error error = Error("inner\nfault\xff").context("outer \"ctx\"");
  const std::uint8_t bytes[] = {0, 0xab, 0xff};
  const std::string long_text(300, 'x');
  auto emit_all = [&] {
    const std::string_view texts[] = {
        "",          "plain",      "two words",   "a=b",         "q\"d", "back\\sl",
        "tab\tnl\n", "c1\xc2\x85", "bad\xff\xfe", "caf\xc3\xa9", "\x7f", long_text};
    for (int i = 0; i < 150; ++i) {
      std::optional<events::EventBatch> batch;
      // Forty passes in every fifty hold their events in a batch until the pass ends and the other
      // ten emit them directly, so both ways are compared.
      if (i % 50 < 40) batch.emplace();
      const std::string_view text = texts[i % std::size(texts)];
      // The name advances every third pass and the text on every pass, so values meet different
      // names: at i = 4 the text is q"d and the name is "plain".
      const std::string name(texts[(i / 3) % std::size(texts)]);
      ZOLT_INFO("zolt_broker::broker", "ZOLT communication", {"direction", "sent"},
                {"connection_id", text}, {"remote_port", i}, {"encrypted", i % 2 == 0},
                {"wire_bytes", static_cast<std::uint64_t>(i) * 1000003}, {"topic", "a/b"});
      // The remainders walk through the cases: i % 5 the level values 0 to 4, i % 4 spans of 0 to
      // 3 bytes and whether the message field repeats the text. Shifting i by 90 bits makes
      // numbers too wide for 64 bits.
      ZOLT_EVENT(static_cast<Level>(i % 5), text, text, {events::FieldName(name), text},
                 {"message", i % 4 == 0 ? text : "kept"}, {"password", "pw"}, {"z", -1.5 * i},
                 {"a", events::Bytes{std::span(bytes, i % 4)}}, {"a", error},
                 {"dbg", events::Debug{std::string(text)}},
                 {"big", static_cast<unsigned __int128>(i) << 90}, {"API_Token", text});
    }
  };
  for (const bool colour : {false, true}) {
    const Written two = run_pipeline(false, colour, emit_all);
    const Written one = run_pipeline(true, colour, emit_all);
    // Two events for each of the 150 passes. That is below the ring's 500, so the ring comparison
    // covers them all.
    EXPECT_EQ(test::lines_of(two.day_file).size(), 300u);
    EXPECT_EQ(one.console, two.console);
    EXPECT_EQ(one.day_file, two.day_file);
    EXPECT_EQ(one.ring, two.ring);
  }
}

// Batches held on many threads at once: every event is written once, each thread's in order.
// Fewer events than the writer's channel holds, so that every one reaches the day file however
// late the writer thread runs: past its capacity the channel turns entries away, as it should.
TEST(LogPipeline, BatchedEventsKeepEachThreadsOrder) {
  const Written out = run_pipeline(true, false, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 500;) {
          const events::EventBatch batch;
          // The limit is worked out again before each event, because i moves too. Thread 0's first
          // batch ends after 13 events, where 1 + 91 % 90 gives a limit of 2. The limit is at
          // least 1, so each batch holds an event and the outer loop ends.
          for (int n = 0; n < 1 + (i * 7 + t) % 90 && i < 500; ++n, ++i)
            ZOLT_INFO("zolt_broker::broker", "batched", {"thread", t}, {"i", i});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  // "thread=1 i=7" on the console, "\"i\":\"7\",\"thread\":\"1\"" in the day file.
  const std::pair<const std::string*, std::pair<const char*, const char*>> outputs[] = {
      {&out.console, {"thread=", " i="}}, {&out.day_file, {"\"thread\":\"", "\"i\":\""}}};
  for (const auto& [text, keys] : outputs) {
    const auto lines = test::lines_of(*text);
    EXPECT_EQ(lines.size(), 2000u);
    // The number expected next from each thread. A lost, doubled or swapped event breaks the count
    // for its thread, while lines of different threads may mix freely.
    std::vector<int> next(4, 0);
    for (const auto& line : lines) {
      const auto t = line.find(keys.first);
      const auto i = line.find(keys.second);
      ASSERT_TRUE(t != std::string::npos && i != std::string::npos) << line;
      const int thread = line[t + std::strlen(keys.first)] - '0';
      ASSERT_TRUE(thread >= 0 && thread < 4) << line;
      // atoi stops at the first character that is not a digit, so the same code reads a bare
      // number on the console and a quoted one in the day file.
      EXPECT_EQ(std::atoi(line.c_str() + i + std::strlen(keys.second)), next[thread]++) << line;
    }
  }
  EXPECT_EQ(out.ring.size(), 500u);
}

TEST(LogPipeline, InstallLoggingHonoursTheFilterVariable) {
  test::TempDir dir;
  LogStoreOptions options;
  options.directory = dir.path();
  options.clock = test::TestClock(kDay20240309 * kDayMs).clock();
  auto store = start_log_store(options);
  ASSERT_TRUE(store);
  // The number is how many of the two events below are captured. "warn" drops the info event, a
  // value that does not parse still lets both through, and a directive for another target admits
  // neither.
  const std::pair<const char*, std::size_t> cases[] = {
      {"warn", 1}, {"bogus=", 2}, {"", 0}, {"zolt_broker::portal=info", 0}};
  for (const auto& [value, captured] : cases) {
    setenv("ZOLT_LOG", value, 1);
    setenv("NO_COLOR", "1", 1);
    // The one store serves all the cases and its ring keeps growing, so only the difference
    // counts.
    const std::size_t before = store->recent().size();
    install_logging(*store);
    ZOLT_INFO("zolt_broker::broker", "install check info");
    ZOLT_WARN("zolt_broker::broker", "install check warn");
    events::uninstall();
    EXPECT_EQ(store->recent().size() - before, captured) << value;
  }
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("ZOLT_LOG");
  unsetenv("NO_COLOR");
  store->close(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zolt::log_store

namespace zolt::log_store {
namespace {

// What was queued when the process exits still reaches the day file.
TEST(LogExit, WriterDrainsQueueAtExit) {
  // The child re-runs this test from the start in a fresh process; it finds the parent's
  // directory through the environment.
  std::optional<test::TempDir> owned;
  const char* inherited = std::getenv("ZOLT_TEST_EXIT_LOG_DIR");
  if (inherited == nullptr) {
    // Only the parent owns the directory and removes it. The child just borrows the path, so the
    // lines it writes are still there for the checks below.
    owned.emplace();
    setenv("ZOLT_TEST_EXIT_LOG_DIR", owned->path().c_str(), 1);
  }
  const fs::path dir = inherited != nullptr ? fs::path(inherited) : owned->path();
  // This style starts the child by running the test program anew, so it does not inherit a
  // half-copied state from a process that may have threads. It must be set before the death test
  // begins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit does not destroy local objects and the block never calls close, so the queued lines
  // can reach the file only through work done at process exit. A failed start leaves with code 3,
  // which fails the expected code 0. The 1500 events fit in the channel, so none is turned away.
  EXPECT_EXIT(
      {
        LogStoreOptions options;
        options.directory = dir;
        options.clock = test::TestClock(kDay20240309 * kDayMs).clock();
        auto store = start_log_store(options);
        if (!store) std::_Exit(3);
        events::install(events::Filter::at_level(Level::kInfo), {make_log_store_layer(*store)});
        for (int i = 0; i < 1500; ++i) ZOLT_INFO("zolt_broker", "queued", {"i", i});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Removed once the child is done, so that a repeat of the test in this process makes its own
  // directory.
  unsetenv("ZOLT_TEST_EXIT_LOG_DIR");
  const auto lines = test::lines_of(test::read_file(dir / log_file_name(kDay20240309)));
  ASSERT_EQ(lines.size(), 1500u);
  EXPECT_EQ(LogEntry::from_json(lines.back())->fields.at("i"), "1499");
}

}  // namespace
}  // namespace zolt::log_store
