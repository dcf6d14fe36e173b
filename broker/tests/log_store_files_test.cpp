/*
 * Exercises the day files on disk, each test in its own temporary directory. An append prunes
 * expired files as seen from the entry's day, tests the size limit, then adds one line to that
 * day's file; a failed step ends it with an error naming the path. A batch does the same for runs
 * of entries of one day and returns a DayRoom, by which producers can drop entries that would not
 * fit. Reading a day gives back at most its last 500 matching entries, in file order.
 */
#include <gtest/gtest.h>

#include "log_store/store_internal.h"
#include "log_store_test_support.h"
#include "support/python.h"

namespace zolt::log_store {
namespace {

namespace fs = std::filesystem;
using test::kDay20240309;
using test::kDayMs;

LogEntry entry_on(std::int64_t day, std::string message = "m",
                  std::map<std::string, std::string> fields = {}) {
  LogEntry e;
  e.timestampMs = static_cast<unsigned __int128>(day * kDayMs + 1234);
  e.level = "INFO";
  e.target = "zolt_broker::broker";
  e.message = std::move(message);
  e.fields = std::move(fields);
  return e;
}

// An entry whose stored line is exactly `bytes` long, line feed excluded.
LogEntry entry_of_length(std::int64_t day, std::size_t bytes) {
  // Measures the line with an empty message, then pads with x, which needs no escape, so each adds
  // one byte. On the day used here the empty line is 82 bytes, and a 90-byte one gets eight x. A
  // request smaller than the base would wrap the unsigned subtraction.
  LogEntry e = entry_on(day, "");
  e.target = "t";
  const std::size_t base = e.to_stored_line()->size();
  e.message.assign(bytes - base, 'x');
  return e;
}

class LogFiles : public ::testing::Test {
 protected:
  fs::path day_file(std::int64_t day) const { return dir_.path() / log_file_name(day); }
  test::TempDir dir_;
};

TEST_F(LogFiles, SizeLimitAtItsBoundary) {
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 100, entry_of_length(kDay20240309, 100)));
  EXPECT_FALSE(fs::exists(day_file(kDay20240309)));  // 100 + 1 > 100: skipped, still success

  // 99 bytes and the line feed fill the limit of 100 exactly. The 90-byte entry then finds no room
  // and is dropped, again with success.
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 100, entry_of_length(kDay20240309, 99)));
  EXPECT_EQ(fs::file_size(day_file(kDay20240309)), 100u);
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 100, entry_of_length(kDay20240309, 90)));
  EXPECT_EQ(fs::file_size(day_file(kDay20240309)), 100u);

  // A later, shorter entry still fits where a longer one did not.
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 200, entry_of_length(kDay20240309, 100)));
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 200, entry_of_length(kDay20240309, 99)));
  EXPECT_EQ(fs::file_size(day_file(kDay20240309)), 200u);
  // The largest limit never overflows the check.
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, UINT64_MAX, entry_on(kDay20240309)));
  EXPECT_EQ(test::lines_of(test::read_file(day_file(kDay20240309))).size(), 3u);
}

// The writer appends what it received at once; its day files are exactly those of one append
// per entry: runs of days in order, the size limit tested line by line, expired days pruned.
TEST_F(LogFiles, BatchWritesWhatAppendsOneByOneWould) {
  const std::int64_t d = kDay20240309;
  // With the limit of 400, day d takes 151 bytes, skips 261 since that would make 412, takes 121
  // for 272 and 128 for 400, and skips 91. The entry of d - 9 is followed by one of d + 1, whose
  // pruning keeps d - 5 and later, so the file of d - 9 does not last.
  const std::vector<LogEntry> entries = {
      entry_of_length(d, 150),    entry_of_length(d, 260),
      entry_of_length(d, 120),    entry_on(d + 1, "next day"),
      entry_of_length(d, 127),    entry_of_length(d, 90),
      entry_on(d - 9, "expired"), entry_on(d + 1, "again", {{"k", "v\n\"q\""}}),
  };
  test::TempDir one_by_one;
  for (const auto& entry : entries) ASSERT_TRUE(append_log_entry(one_by_one.path(), 7, 400, entry));

  test::write_file(day_file(d - 8), "x\n");  // expired once an entry of day d comes
  std::vector<PackedEntry> packed(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) pack_entry(packed[i], entries[i]);
  // The buffer comes in with text in it: anything not cleared would show up in the file comparison
  // below.
  std::string scratch = "left over";
  append_log_batch(dir_.path(), 7, 400, packed, scratch);

  EXPECT_FALSE(fs::exists(day_file(d - 8)));
  for (std::int64_t day : {d - 9, d, d + 1}) {
    const fs::path expected = one_by_one.path() / log_file_name(day);
    ASSERT_EQ(fs::exists(day_file(day)), fs::exists(expected)) << day;
    if (fs::exists(expected)) {
      EXPECT_EQ(test::read_file(day_file(day)), test::read_file(expected)) << day;
    }
  }
  EXPECT_EQ(fs::file_size(day_file(d)), 400u);  // 151 + 121 + 128: the 260 and the 90 did not fit
  EXPECT_EQ(test::lines_of(test::read_file(day_file(d + 1))).size(), 2u);
}

// What the writer posts for the producers after a batch: the room the last run's day file has
// left, for that day's entries less than kRoomWindowMs from the run's newest one.
TEST_F(LogFiles, BatchReportsTheRoomItLeft) {
  const std::int64_t d = kDay20240309;
  const auto pack = [](const std::vector<LogEntry>& entries) {
    std::vector<PackedEntry> packed(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) pack_entry(packed[i], entries[i]);
    return packed;
  };
  std::string scratch;
  test::write_file(day_file(d), "x\n");
  LogEntry later = entry_of_length(d, 150);
  later.timestampMs += 40;  // the newest of the run, wherever it stands in it
  // The entry named later comes first in the batch, yet its time sets the window. The bytes are
  // the limit less the 2 already in the file and the lines of 151 and 100: 747.
  const DayRoom room =
      append_log_batch(dir_.path(), 7, 1000, pack({later, entry_of_length(d, 99)}), scratch);
  EXPECT_EQ(room.from_ms, d * kDayMs + 1234 + 40 - kRoomWindowMs);
  EXPECT_EQ(room.until_ms, d * kDayMs + 1234 + 40 + kRoomWindowMs);
  EXPECT_EQ(room.bytes, 1000u - 2 - 151 - 100);

  // Near midnight the window ends with the day, and just after it the window opens with the
  // day; the last run's day is the one reported.
  LogEntry late = entry_on(d + 1);
  // At 30 ms before midnight the upper end would reach into the next day, whose entries go to
  // another file, so it is cut at midnight.
  late.timestampMs = static_cast<unsigned __int128>((d + 2) * kDayMs - 30);
  const DayRoom day_end = append_log_batch(dir_.path(), 7, 1000, pack({late}), scratch);
  EXPECT_EQ(day_end.from_ms, (d + 2) * kDayMs - 30 - kRoomWindowMs);
  EXPECT_EQ(day_end.until_ms, (d + 2) * kDayMs);
  EXPECT_EQ(day_end.bytes, 1000u - fs::file_size(day_file(d + 1)));
  LogEntry early = entry_on(d + 1);
  early.timestampMs = static_cast<unsigned __int128>((d + 1) * kDayMs + 30);
  const DayRoom day_start = append_log_batch(dir_.path(), 7, 1000, pack({later, early}), scratch);
  EXPECT_EQ(day_start.from_ms, (d + 1) * kDayMs);
  EXPECT_EQ(day_start.until_ms, (d + 1) * kDayMs + 30 + kRoomWindowMs);
  EXPECT_EQ(day_start.bytes, 1000u - fs::file_size(day_file(d + 1)));

  // A file past its limit has no room; a run that fails to prune or to append reports none.
  EXPECT_EQ(append_log_batch(dir_.path(), 7, 100, pack({entry_on(d)}), scratch).bytes, 0u);
  // A directory with something inside cannot be removed like a file, so pruning fails. An until_ms
  // of 0 makes a window no timestamp falls in, which rules nothing out; zero bytes with a real
  // window, as just above, rule out every line in it.
  fs::create_directories(day_file(d - 30) / "inside");
  EXPECT_EQ(append_log_batch(dir_.path(), 7, 1000, pack({entry_on(d)}), scratch).until_ms, 0u);
  fs::remove_all(day_file(d - 30));
  // Here pruning passes and the append fails, since a directory stands where the day file should
  // be.
  fs::create_directories(day_file(d + 3));
  EXPECT_EQ(append_log_batch(dir_.path(), 7, 1 << 20, pack({entry_on(d + 3)}), scratch).until_ms,
            0u);
  LogEntry beyond = entry_on(d);
  beyond.timestampMs = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(append_log_batch(dir_.path(), 7, 1000, pack({beyond}), scratch).until_ms, 0u);
}

// The room rules out exactly the lines the writer would skip, and no line it would write: a line
// that needs escapes may still be turned away by the writer alone.
TEST_F(LogFiles, RoomRulesOutOnlyWhatTheWriterSkips) {
  const std::int64_t d = kDay20240309;
  std::string scratch;
  std::vector<PackedEntry> first(1);
  pack_entry(first[0], entry_of_length(d, 300));
  const DayRoom room = append_log_batch(dir_.path(), 7, 1000, first, scratch);
  ASSERT_EQ(room.bytes, 1000u - 301);
  const std::size_t fits = room.bytes - 1;  // with its line feed, the room exactly
  LogEntry escaped = entry_of_length(d, fits);
  escaped.message.back() = '\n';  // one byte longer once escaped
  // The room is 699 bytes, so fits is 698. The escaped entry has the same unescaped length, which
  // the bound lets through, but its line is 699 bytes and 700 with the line feed, so the writer
  // skips it.
  const struct {
    LogEntry entry;
    bool ruled_out;
    bool written;
  } cases[] = {
      {entry_of_length(d, fits), false, true},
      {entry_of_length(d, fits + 1), true, false},
      {entry_of_length(d, fits + 2), true, false},
      {escaped, false, false},
      {entry_of_length(d, 5000), true, false},
  };
  const std::string before = test::read_file(day_file(d));
  for (const auto& c : cases) {
    std::vector<PackedEntry> packed(1);
    pack_entry(packed[0], c.entry);
    EXPECT_EQ(room.rules_out(packed[0]), c.ruled_out) << c.entry.message.size();
    append_log_batch(dir_.path(), 7, 1000, packed, scratch);
    EXPECT_EQ(fs::file_size(day_file(d)), c.written ? 1000u : before.size());
    // Puts back the 301 bytes so that every case meets the room that was reported.
    test::write_file(day_file(d), before);
  }
  // Outside the window nothing is ruled out, however long.
  std::vector<PackedEntry> packed(1);
  pack_entry(packed[0], entry_of_length(d, 5000));
  // Both until_ms itself and the millisecond before from_ms are outside. Setting the time in the
  // packed entry is enough, as the 5000-byte line is far over the room anyway.
  packed[0].timestampMs = room.until_ms;
  EXPECT_FALSE(room.rules_out(packed[0]));
  packed[0].timestampMs = room.from_ms - 1;
  EXPECT_FALSE(room.rules_out(packed[0]));
}

TEST_F(LogFiles, EntryGoesToItsOwnDayAndStaysOneLine) {
  const std::int64_t day = kDay20240309;
  LogEntry late = entry_on(day, "two\nlines\r\n", {{"k", "v\n"}});
  late.timestampMs = static_cast<unsigned __int128>((day + 1) * kDayMs - 1);
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 1 << 20, late));
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 1 << 20, entry_on(day)));
  const std::string text = test::read_file(day_file(day));
  ASSERT_EQ(test::lines_of(text).size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Reading the first line back gives an equal entry, so the escaped line breaks lose nothing.
  EXPECT_EQ(LogEntry::from_json(test::lines_of(text)[0]), late);
  EXPECT_NE(text.find(R"("fields":{})"), std::string::npos);
}

TEST_F(LogFiles, PruningKeepsRetentionWindowAndForeignNames) {
  const std::int64_t d = kDay20240309;
  struct Case {
    std::uint16_t retention;
    std::vector<std::int64_t> kept;
    std::vector<std::int64_t> removed;
  };
  // A retention of n keeps the given day and the n - 1 before it: with 7, d - 6 stays and d - 7
  // goes. 0 acts as 1, and later days are kept.
  const Case cases[] = {
      {1, {d, d + 1}, {d - 1, d - 2, d - 40}},
      {0, {d, d + 1}, {d - 1}},
      {7, {d, d - 6, d + 3}, {d - 7, d - 8}},
      {2, {d, d - 1}, {d - 2, d - 3}},
  };
  // None of these is an exact day file name, so even a date in 2000 does not make one expire.
  const char* foreign[] = {"broker-2024-3-9.ndjson", "notes.txt", "broker-2000-01-01.ndjson.bak",
                           "Broker-2000-01-01.ndjson"};
  for (const auto& c : cases) {
    test::TempDir dir;
    for (auto day : c.kept) test::write_file(dir.path() / log_file_name(day), "x\n");
    for (auto day : c.removed) test::write_file(dir.path() / log_file_name(day), "x\n");
    for (auto name : foreign) test::write_file(dir.path() / name, "x\n");
    ASSERT_TRUE(prune_log_files(dir.path(), d, c.retention));
    for (auto day : c.kept) {
      EXPECT_TRUE(fs::exists(dir.path() / log_file_name(day))) << c.retention << " " << day;
    }
    for (auto day : c.removed) {
      EXPECT_FALSE(fs::exists(dir.path() / log_file_name(day))) << c.retention << " " << day;
    }
    for (auto name : foreign) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
}

TEST_F(LogFiles, AppendFailuresCarryTheirContext) {
  // Pruning lists the directory first, so a missing one is reported by that step and not by the
  // open.
  const fs::path missing = dir_.path() / "gone";
  auto listed = append_log_entry(missing, 7, 1 << 20, entry_on(kDay20240309));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "read log directory " + missing.string());

  // An expired "day file" that cannot be removed blocks every append and writes nothing.
  const fs::path stuck = day_file(kDay20240309 - 30);
  fs::create_directories(stuck / "inside");
  auto pruned = append_log_entry(dir_.path(), 7, 1 << 20, entry_on(kDay20240309));
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message(), "remove expired retained log " + stuck.string());
  EXPECT_FALSE(fs::exists(day_file(kDay20240309)));
  // Cleared so that the next append gets through pruning and fails at the open instead.
  fs::remove_all(stuck);

  fs::create_directories(day_file(kDay20240309));
  auto opened = append_log_entry(dir_.path(), 7, 1 << 20, entry_on(kDay20240309));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open retained log " + day_file(kDay20240309).string());
}

TEST_F(LogFiles, ReadDayKeepsLastMatchingEntriesInFileOrder) {
  std::string text;
  // The file holds 1201 entries; junk and blank lines are passed over, and both line endings are
  // read. The last 500 are events 701 to 1199, which is 499, and the unterminated one.
  for (int i = 0; i < 1200; ++i) {
    text += *entry_on(kDay20240309, "event " + std::to_string(i),
                      {{"client_id", i % 2 == 0 ? "even" : "odd"}})
                 .to_stored_line();
    text += i % 3 == 0 ? "\r\n" : "\n";
    if (i % 100 == 0) text += "not json\n\n";
  }
  text += *entry_on(kDay20240309, "unterminated").to_stored_line();
  test::write_file(day_file(kDay20240309), text);

  auto all = read_log_day(dir_.path(), kDay20240309, LogQuery{});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().message, "event 701");
  EXPECT_EQ(all->back().message, "unterminated");

  // The client id matches without regard to case. Of the 600 odd events the last 500 start at 201;
  // the unterminated entry has no client_id and drops out.
  LogQuery odd;
  odd.client_id = "ODD";
  auto filtered = read_log_day(dir_.path(), kDay20240309, odd);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 500u);
  EXPECT_EQ(filtered->front().message, "event 201");
  EXPECT_EQ(filtered->back().message, "event 1199");

  // A day without a file is an empty result, not an error.
  auto none = read_log_day(dir_.path(), kDay20240309 + 1, LogQuery{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LogFiles, ReadDayRefusesInvalidUtf8) {
  // Unlike a line that is not JSON, one bad byte fails the whole read, the good first line
  // included.
  test::write_file(day_file(kDay20240309),
                   *entry_on(kDay20240309).to_stored_line() + "\n{\"x\":\"\xff\"}\n");
  auto read = read_log_day(dir_.path(), kDay20240309, LogQuery{});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read retained log " + day_file(kDay20240309).string());
}

// Python's own JSON reader, not ours, must read every line with the members in stored order.
TEST_F(LogFiles, DayFileReadsWithAnotherJsonReader) {
  const std::uint8_t bytes[] = {1, 2};
  const std::vector<events::Field> fields = {{"quote", "a\"b\\c"},  {"ctl", "\x01\x1b[31m"},
                                             {"uni", "é€😀"},        {"bytes", events::Bytes{bytes}},
                                             {"secret_thing", "s3"}, {"n", -1}};
  const events::Event event{events::Level::kWarn, "zolt_broker::portal", "line\nbreak\x7f",
                            fields};
  for (int i = 0; i < 3; ++i) {
    const auto now = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(kDay20240309 * kDayMs + i));
    ASSERT_TRUE(append_log_entry(dir_.path(), 7, 1 << 20, make_log_entry(event, now)));
  }
  ASSERT_TRUE(append_log_entry(dir_.path(), 7, 1 << 20, entry_on(kDay20240309, "")));
  // The split leaves an empty piece after the last line feed, which [:-1] drops. Python keeps
  // object members in the order read, so list shows the stored order; the field names are compared
  // as UTF-8 bytes.
  const std::string checked = zolt::test::run_python(
      "import json, sys\n"
      "data = sys.stdin.buffer.read()\n"
      "assert data.endswith(b'\\n') and b'\\r' not in data\n"
      "for line in data.decode('utf-8').split('\\n')[:-1]:\n"
      "    obj = json.loads(line)\n"
      "    assert list(obj) == ['timestampMs', 'level', 'target', 'message', 'fields'], list(obj)\n"
      "    assert all(isinstance(v, str) for v in obj['fields'].values())\n"
      "    assert list(obj['fields']) == sorted(obj['fields'], key=lambda k: k.encode())\n"
      "    f = obj['fields']\n"
      "    print(obj['timestampMs'], repr(obj['message']), f.get('uni', '-'),\n"
      "          f.get('secret_thing', '-'), f.get('ctl', '-') == '\\x01\\x1b[31m')\n",
      test::read_file(day_file(kDay20240309)));
  // Python's repr shows the newline and DEL as escapes, so the real characters came back. The last
  // entry has no fields, hence the dashes and False.
  EXPECT_EQ(checked,
            "1709942400000 'line\\nbreak\\x7f' é€😀 <redacted> True\n"
            "1709942400001 'line\\nbreak\\x7f' é€😀 <redacted> True\n"
            "1709942400002 'line\\nbreak\\x7f' é€😀 <redacted> True\n"
            "1709942401234 '' - - False\n");
}

}  // namespace
}  // namespace zolt::log_store
