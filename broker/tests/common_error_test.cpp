/*
 * Checks how an error gathers context on its way up through failing calls, and how the resulting
 * chain prints as a message, a joined line and a multi-line report.
 */
#include <gtest/gtest.h>

#include "common/error.h"

namespace zolt {
namespace {

Result<int> parse_port(bool fail) {
  if (fail) return Error("invalid port");
  return 6680;
}

Result<int> load(bool fail) {
  // A failure leaves the function here with its added context; otherwise port is bound and the
  // code goes on, so load(false) gives 6680 + 1 = 6681.
  ZOLT_TRY(int port, parse_port(fail).context("read listener.tcp_bind"));
  return port + 1;
}

TEST(ErrorTest, ContextChainsOutermostFirst) {
  auto r = load(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read listener.tcp_bind");
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"read listener.tcp_bind", "invalid port"}));
  EXPECT_EQ(r.error().joined(), "read listener.tcp_bind: invalid port");
  EXPECT_EQ(load(false).value(), 6681);
}

TEST(ErrorTest, ReportFormats) {
  struct Case {
    Error error;
    std::string expected;
  };
  // A single cause is printed without a number, while two or more are counted from 0. Further
  // lines of a cause are indented to line up under its first.
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("invalid address syntax").context("invalid listener.tcp_bind"),
       "Error: invalid listener.tcp_bind\n\nCaused by:\n    invalid address syntax\n"},
      {Error("line one\nline two").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n"},
      {Error("a\nb").context("outer"), "Error: outer\n\nCaused by:\n    a\n    b\n"},
      // A cause that ends its own last line (a TOML error report) adds no empty indented line.
      {Error("a\nb\n").context("outer"), "Error: outer\n\nCaused by:\n    a\n    b\n"},
      {Error("a\nb\n").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: a\n       b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

}  // namespace
}  // namespace zolt
