/*
 * Checks the path of an event from filter to console line: directives decide which levels and
 * targets pass, field values are rendered to text, and a formatter adds time, level and target,
 * hides secrets and quotes awkward values. The pure steps are compared against tables of cases.
 * The pipeline tests install a filter with a sink or a console layer, log through the macros and
 * look at what came out. The installed filter and the environment variables belong to the whole
 * process, so tests that set them undo that before they end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/event.h"
#include "common/event_console.h"
#include "support/event_sink.h"

namespace zolt::events {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool passes;
};

TEST(EventFilter, DirectivesLongestPrefixWins) {
  // A bare level is the default for targets that no prefix matches. Prefix length decides, not
  // order: with "zolt_broker::broker=trace,zolt_broker=error" the portal target matches just the
  // shorter prefix, so a WARN is held back. Blank text is valid and passes nothing, and spaces
  // around names and levels are ignored.
  const FilterCase cases[] = {
      {"info", Level::kInfo, "zolt_broker::broker", true},
      {"info", Level::kDebug, "zolt_broker::broker", false},
      {"WARN", Level::kWarn, "x", true},
      {"warn", Level::kInfo, "x", false},
      {"", Level::kError, "zolt_broker", false},
      {"   ", Level::kError, "zolt_broker", false},
      {"off", Level::kError, "zolt_broker", false},
      {"warn,zolt_broker::portal=debug", Level::kDebug, "zolt_broker::portal", true},
      {"warn,zolt_broker::portal=debug", Level::kDebug, "zolt_broker::broker", false},
      {"warn,zolt_broker::portal=debug", Level::kWarn, "zolt_broker::broker", true},
      {"zolt_broker=error,zolt_broker::broker=trace", Level::kTrace, "zolt_broker::broker", true},
      {"zolt_broker=error,zolt_broker::broker=trace", Level::kWarn, "zolt_broker", false},
      {"zolt_broker::broker=trace,zolt_broker=error", Level::kWarn, "zolt_broker::portal", false},
      // Only targeted directives: other targets pass nothing.
      {"zolt_broker::portal=info", Level::kError, "zolt_broker::broker", false},
      // The later directive for one target replaces the earlier.
      {"debug,warn", Level::kInfo, "x", false},
      {"a=warn, a = debug", Level::kDebug, "a::b", true},
      {"info,,", Level::kInfo, "x", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    // Stops the test on a refused text, since the next line dereferences the result.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->passes(c.level, c.target), c.passes)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(EventFilter, RefusesMalformedDirectives) {
  // A word without "=" is read as a level, so a lone target name is refused. One bad directive
  // refuses the whole text: "info,b=x" does not fall back to its valid first part.
  for (const char* text : {"verbose", "zolt_broker", "a=loud", "=info", "a=", "info,b=x"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(EventFilter, EnvironmentFallsBackToInfo) {
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
    bool passes;
  };
  // A malformed value is dropped whole: "warn,x=" passes INFO, which its "warn" part would have
  // stopped. An empty value is not malformed and silences even ERROR. The "\xff" literals are
  // split because the d, e and b of "debug" would otherwise be read as more hex digits of the
  // escape.
  const Case cases[] = {
      {nullptr, Level::kInfo, true},
      {nullptr, Level::kDebug, false},
      {"debug", Level::kDebug, true},
      {"nonsense", Level::kInfo, true},
      {"nonsense", Level::kDebug, false},
      {"warn,x=", Level::kInfo, true},
      {"\xff"
       "debug",
       Level::kInfo, true},
      {"\xff"
       "debug",
       Level::kDebug, false},
      {"", Level::kError, false},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("ZOLT_LOG");
    } else {
      setenv("ZOLT_LOG", c.value, 1);
    }
    EXPECT_EQ(Filter::from_environment().passes(c.level, "zolt_broker"), c.passes)
        << (c.value ? c.value : "(unset)") << " " << level_name(c.level);
  }
  // Later tests in this process would otherwise see the last case's empty value.
  unsetenv("ZOLT_LOG");
}

TEST(EventRender, ValueKinds) {
  const std::uint8_t two[] = {0x00, 0xab};
  const Error error = Error("inner").context("outer message");
  struct Case {
    Field field;
    const char* text;
  };
  // The 128-bit cases lie outside the 64-bit range: the int64 minimum times 4 is
  // -36893488147419103232. Floats keep a ".0" when whole, and change to exponent form between 1e15
  // and 1e16 at the large end and between 0.0001 and 1.5e-5 at the small end. An error renders as
  // its outermost message alone.
  const Case cases[] = {
      {{"s", "plain text"}, "plain text"},
      {{"i", -42}, "-42"},
      {{"u", std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {{"i128", static_cast<__int128>(std::numeric_limits<std::int64_t>::min()) * 4},
       "-36893488147419103232"},
      {{"u128", ~static_cast<unsigned __int128>(0)}, "340282366920938463463374607431768211455"},
      {{"b", true}, "true"},
      {{"b", false}, "false"},
      {{"f", 3.0}, "3.0"},
      {{"f", 0.1}, "0.1"},
      {{"f", -2.5}, "-2.5"},
      {{"f", 0.0}, "0.0"},
      {{"f", 1e15}, "1000000000000000.0"},
      {{"f", 1e16}, "1e16"},
      {{"f", 1.5e-5}, "1.5e-5"},
      {{"f", 0.0001}, "0.0001"},
      {{"f", 123.456}, "123.456"},
      {{"f", std::nan("")}, "NaN"},
      {{"bytes", Bytes{two}}, "[00 ab]"},
      {{"bytes", Bytes{}}, "[]"},
      {{"error", error}, "outer message"},
      {{"debug", Debug{"Some(3)"}}, "Some(3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_value(c.field.value), c.text) << c.field.name;
  }
}

TEST(EventRedaction, SensitiveNames) {
  // The sensitive word may stand anywhere in the name and in any case, as in "api_TOKEN". The
  // match is on the exact spelling: "privateKey" lacks the underscore of "private_key" and is
  // shown, as is a plain "key".
  const std::pair<const char*, bool> cases[] = {
      {"password", true},      {"Password", true},      {"api_TOKEN", true},
      {"auth_token_id", true}, {"client_secret", true}, {"private_key_file", true},
      {"privateKey", false},   {"key", false},          {"client_id", false},
      {"pass_word", false},
  };
  for (const auto& [name, sensitive] : cases) {
    EXPECT_EQ(is_sensitive_field_name(name), sensitive) << name;
  }
}

TEST(EventPipeline, MacrosReachSinkOnlyWhenEnabled) {
  test::ScopedEventSink events(Level::kInfo);
  int built = 0;
  // Counts its own calls, which shows whether a macro evaluated its field arguments. A disabled
  // event must not pay for building them, so the count stays 0 after the DEBUG line and reaches 1
  // after the INFO line.
  auto costly = [&] {
    ++built;
    return std::string("value");
  };
  ZOLT_DEBUG("zolt_broker", "hidden", {"v", costly()});
  EXPECT_EQ(built, 0);
  ZOLT_INFO("zolt_broker::broker", "shown", {"v", costly()}, {"n", 7});
  EXPECT_EQ(built, 1);
  auto e = events->first("shown");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->target, "zolt_broker::broker");
  EXPECT_EQ(e->level, Level::kInfo);
  EXPECT_EQ(e->field("v"), "value");
  EXPECT_EQ(e->field("n"), "7");
  EXPECT_EQ(events->count("hidden"), 0u);
}

TEST(EventPipeline, UninstallPassesNothing) {
  {
    test::ScopedEventSink events(Level::kTrace);
    EXPECT_TRUE(enabled(Level::kTrace, "x"));
  }
  // The sink went away with the inner scope. Either check may turn the event down, so the test
  // holds when the first lets ERROR through and the second refuses it.
  EXPECT_FALSE(maybe_enabled(Level::kError) && enabled(Level::kError, "x"));
}

// Formats one event at a fixed time without installing anything, so callers can compare the whole
// line, line feed included.
std::string console_line(std::string_view message, std::vector<Field> fields, bool colour = false,
                         Level level = Level::kInfo, std::string_view target = "zolt_broker") {
  const Event event{level, target, message, fields};
  // 2024-03-09T00:00:01.234567Z
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1709942401234567LL));
  return format_console_line(event, now, colour);
}

TEST(EventConsole, PlainLineLayout) {
  EXPECT_EQ(
      console_line("ZOLT client connected", {{"remote", "127.0.0.1:5000"}, {"n", 3}, {"ok", true}}),
      "2024-03-09T00:00:01.234567Z  INFO zolt_broker: ZOLT client connected "
      "remote=127.0.0.1:5000 n=3 ok=true\n");
  EXPECT_EQ(console_line("m", {}, false, Level::kError, "zolt_broker::portal"),
            "2024-03-09T00:00:01.234567Z ERROR zolt_broker::portal: m\n");
}

// The context text is a format string, so the outer message becomes "outer = y". The quotes in the
// inner message must not show up in the console line.
const Error kOuterError = Error("inner \"x\"").context("outer = {}", "y");
const std::uint8_t kTwoBytes[] = {0x00, 0xab};

TEST(EventConsole, SecretsRedactedAndPeerTextDefused) {
  struct Case {
    std::vector<Field> fields;
    const char* shown;
  };
  // A value is quoted when it is empty or holds a space, "=", a quote or a control character. A
  // backslash alone does not cause quoting, so C:\data goes out as it is, but it is doubled inside
  // a quoted value. Invalid UTF-8 becomes U+FFFD without quotes, and a byte list keeps its spaces
  // unquoted.
  const Case cases[] = {
      {{{"password", "hunter2"}}, " password=<redacted>"},
      {{{"Api_Token", "abc"}}, " Api_Token=<redacted>"},
      {{{"client_id", "a\nb"}}, " client_id=\"a\\nb\""},
      {{{"client_id", "x\r\x1b[2J"}}, " client_id=\"x\\r\\u{1b}[2J\""},
      {{{"client_id", "c1\xc2\x85!"}}, " client_id=\"c1\\u{85}!\""},
      {{{"client_id", "two words"}}, " client_id=\"two words\""},
      {{{"client_id", "a=b \"q\" \\"}}, " client_id=\"a=b \\\"q\\\" \\\\\""},
      {{{"client_id", ""}}, " client_id=\"\""},
      {{{"client_id", "bad\xff"}}, " client_id=bad\xef\xbf\xbd"},
      {{{"path", "C:\\data"}}, " path=C:\\data"},
      {{{"k", "="}}, " k=\"=\""},
      {{{"k", "tab\there"}}, " k=\"tab\\there\""},
      {{{"k", "del\x7f"}}, " k=\"del\\u{7f}\""},
      {{{"k", "caf\xc3\xa9 \xe2\x80\xa8"}}, " k=\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {{{"remote", "[2001:db8::1]:50123"}}, " remote=[2001:db8::1]:50123"},
      {{{"client_id", "<unauthenticated>"}}, " client_id=<unauthenticated>"},
      {{{"k", events::Debug{"de\"bug"}}}, " k=\"de\\\"bug\""},
      {{{"k", events::Debug{"plain_debug"}}}, " k=plain_debug"},
      {{{"k", kOuterError}}, " k=\"outer = y\""},
      {{{"k", events::Bytes{kTwoBytes}}}, " k=[00 ab]"},
      {{{"k", -1.5e-5}}, " k=-1.5e-5"},
      {{{"k", static_cast<unsigned __int128>(1) << 100}}, " k=1267650600228229401496703205376"},
  };
  for (const auto& c : cases) {
    const std::string line = console_line("m", c.fields);
    // Skips past the message "m" and keeps the space before the first field, so the expected texts
    // start with a space.
    EXPECT_EQ(line.substr(line.find(": m") + 3), std::string(c.shown) + "\n") << line;
  }
  // A forged line break in the message stays on its own line.
  const std::string line = console_line("hello\n2024-01-01T00:00:00Z  INFO fake", {});
  // The one line feed counted is the one that ends the line; the one inside the message has become
  // a backslash and an n.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find("hello\\n2024"), std::string::npos);
}

// A line whose texts all go out as they are is written in one piece; one with a text to quote is
// written part by part. Both must lay out the colours alike.
TEST(EventConsole, ColouredLineLayoutWithAndWithoutQuoting) {
  // Ends right after the "=" of the second field, so the two expectations below differ in the last
  // value alone: ab goes out bare, "a b" in quotes.
  constexpr std::string_view kHead =
      "\x1b[2m2024-03-09T00:00:01.234567Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mzolt_broker:\x1b[0m m "
      "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv \x1b[3mq\x1b[0m\x1b[2m=\x1b[0m";
  EXPECT_EQ(console_line("m", {{"k", "v"}, {"q", "ab"}}, true, Level::kWarn),
            std::string(kHead) + "ab\n");
  EXPECT_EQ(console_line("m", {{"k", "v"}, {"q", "a b"}}, true, Level::kWarn),
            std::string(kHead) + "\"a b\"\n");
}

TEST(EventConsole, ColourAndNoColor) {
  const std::string coloured = console_line("m", {{"k", "v"}}, true, Level::kWarn);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(console_line("m", {}, false).find('\x1b'), std::string::npos);

  // An empty NO_COLOR counts as unset and any readable text asks for plain output, whatever it
  // says. A value that is not valid UTF-8 is ignored.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"1", true}, {"yes please", true}, {"\xff", false}};
  for (const auto& [value, plain] : cases) {
    if (value == nullptr) {
      unsetenv("NO_COLOR");
    } else {
      setenv("NO_COLOR", value, 1);
    }
    EXPECT_EQ(no_color_requested(), plain) << (value ? value : "(unset)");
  }
  unsetenv("NO_COLOR");
}

TEST(EventConsole, LayerWritesWholeLinesToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ConsoleOptions options;
  options.colour = false;
  options.fd = fds[1];
  // A clock stuck at the epoch gives every line the same 1970 timestamp, so the output can be
  // compared as one string.
  options.clock = [] { return std::chrono::system_clock::time_point(); };
  install(Filter::at_level(Level::kInfo), {make_console_layer(options)});
  ZOLT_INFO("zolt_broker", "first", {"secret", "s"});
  ZOLT_DEBUG("zolt_broker", "hidden");
  ZOLT_WARN("zolt_broker", "second");
  // Must come before the write end is closed, because the layer may still have queued lines to
  // write to it. The two short lines fit in the pipe's buffer, so nobody needs to read yet.
  uninstall();
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Ends when read returns 0, which needs the write end closed first; with it open, the loop would
  // block once the pipe was empty.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out,
            "1970-01-01T00:00:00.000000Z  INFO zolt_broker: first secret=<redacted>\n"
            "1970-01-01T00:00:00.000000Z  WARN zolt_broker: second\n");
}

}  // namespace
}  // namespace zolt::events
