/*
 * Covers the path from TOML text to a BrokerConfig: parse_config_toml maps text to a config with
 * defaults filled in, and BrokerConfig::load adds reading zolt.toml from a directory and
 * validating the result. Text can therefore parse here and still be refused by load, as the bare
 * listener is. Parse errors carry a position, the quoted source line, a marker under the fault and
 * then the message. Tests of that layout compare all of parse_error's text, while tables of
 * messages use message_line to look at the last line alone.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config_fixtures.h"

namespace zolt::config {
namespace {

using test::kKey;
using test::TempDir;
using test::write_text;

constexpr const char* kListener =
    "[listener]\ntcp_bind = \"0.0.0.0:6688\"\nudp_bind = \"0.0.0.0:6688\"\n";

// Returns the whole error text, or "<parsed>" when the text was accepted, so that an unexpected
// success shows up as a mismatch.
std::string parse_error(const std::string& text) {
  auto result = parse_config_toml(text);
  if (result.ok()) return "<parsed>";
  return result.error().message();
}

// The last line of a positioned error: the message itself.
std::string message_line(const std::string& text) {
  // The layout ends with a newline, which has to go first or the last line would be empty. For
  // text without any newline, rfind gives npos, and npos + 1 wraps to 0, so the whole string is
  // returned.
  std::string error = parse_error(text);
  if (!error.empty() && error.back() == '\n') error.pop_back();
  return error.substr(error.rfind('\n') + 1);
}

// Sections that are absent take the same values as a default-constructed BrokerConfig.
TEST(ConfigToml, ListenerAloneGivesTheAbsentDefaults) {
  auto c = parse_config_toml(kListener);
  ASSERT_TRUE(c.ok()) << c.error().message();
  BrokerConfig expected;
  expected.listener = {"0.0.0.0:6688", "0.0.0.0:6688"};
  EXPECT_EQ(*c, expected);
}

TEST(ConfigToml, TheFormsOfATableLoadAlike) {
  // A table may be written inline, with dotted keys, or as an array filled by position, where
  // extra elements are ignored. A byte order mark and CRLF line ends are accepted. In the last
  // form the unknown tables and keys are skipped, and [Limits] is one of them because names are
  // case-sensitive, so its "bad" value is not checked.
  const char* forms[] = {
      "listener = { tcp_bind = \"0.0.0.0:6688\", udp_bind = \"0.0.0.0:6688\" }\n",
      "listener.tcp_bind = \"0.0.0.0:6688\"\nlistener.udp_bind = '0.0.0.0:6688'\n",
      "listener = [\"0.0.0.0:6688\", \"0.0.0.0:6688\", \"ignored\"]\n",
      "\xEF\xBB\xBF[listener]\r\ntcp_bind = \"0.0.0.0:6688\"\r\nudp_bind = \"0.0.0.0:6688\"\r\n",
      "[extra]\nx = 1\n[listener]\nnote = \"x\"\ntcp_bind = \"0.0.0.0:6688\"\nudp_bind = "
      "\"0.0.0.0:6688\"\n"
      "[portal.tls]\nspare = [1, {a = 2}]\n[Limits]\nmax_connections = \"bad\"\n",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto c = parse_config_toml(text);
    ASSERT_TRUE(c.ok()) << c.error().message();
    BrokerConfig expected;
    expected.listener = {"0.0.0.0:6688", "0.0.0.0:6688"};
    EXPECT_EQ(*c, expected);
  }
}

TEST(ConfigToml, ValuesOfEveryKind) {
  // TOML's own notations must come through: 0x10 is 16, 1_000 is 1000, and a single-quoted string
  // keeps its backslashes. The two large numbers are the upper limits of u16 and of TOML's signed
  // 64-bit integers.
  const std::string text =
      std::string(kListener) +
      "[limits]\nmax_connections = 0x10\nmax_header_bytes = 1_000\n"
      "[encryption]\nstatic_private_key = \"\"\n"
      "[storage]\nsqlite_path = 'C:\\zolt\\db.sqlite3'\nunix_owner_user = \"\"\n"
      "[logging]\nretention_days = 65535\ndirectory = \"/var/log/zolt\"\n"
      "[management]\nenabled = true\n"
      "[portal]\nbind = \"127.0.0.1:1\"\n"
      "[portal.tls]\nenabled = true\n"
      "[topic_defaults]\nmax_age_seconds = 9223372036854775807\n";
  auto c = parse_config_toml(text);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->limits.max_connections, 16u);
  EXPECT_EQ(c->limits.max_header_bytes, 1000u);
  EXPECT_EQ(c->encryption.static_private_key, std::optional<std::string>(""));
  EXPECT_EQ(c->storage.sqlite_path.native(), "C:\\zolt\\db.sqlite3");
  // An empty string counts as set, while the group, which the text leaves out, has no value.
  EXPECT_EQ(c->storage.unix_owner_user, std::optional<std::string>(""));
  EXPECT_FALSE(c->storage.unix_owner_group);
  EXPECT_EQ(c->logging.retention_days, 65535);
  EXPECT_EQ(c->logging.directory, std::filesystem::path("/var/log/zolt"));
  EXPECT_TRUE(c->management.enabled);
  // Setting one key of a section leaves its other keys at their defaults, here the bind and,
  // below, the portal's enabled flag.
  EXPECT_EQ(c->management.bind, "127.0.0.1:6690");
  EXPECT_TRUE(c->portal.enabled);
  EXPECT_EQ(c->portal.bind, "127.0.0.1:1");
  EXPECT_TRUE(c->portal.tls.enabled);
  EXPECT_EQ(c->topic_defaults.max_age_seconds, 9223372036854775807u);
}

TEST(ConfigToml, ArrayFormFillsByPosition) {
  // The arrays come before kListener because a bare key after the [listener] header would belong
  // to that table.
  auto c = parse_config_toml("limits = [100]\nportal = [\"1.2.3.4:5\", false, [true]]\n" +
                             std::string(kListener));
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Position follows the order of the struct's members, so reordering the members of LimitsConfig
  // or PortalConfig would change the meaning of existing files.
  EXPECT_EQ(c->limits.max_connections, 100u);
  EXPECT_EQ(c->limits.max_header_bytes, 1024u);
  EXPECT_EQ(c->portal.bind, "1.2.3.4:5");
  EXPECT_FALSE(c->portal.enabled);
  EXPECT_TRUE(c->portal.tls.enabled);
}

// The marker covers the whole value: `max_connections = ` is 18 characters long, so -1 starts at
// column 19 and gets two carets. A missing listener has no place of its own and is marked at the
// start of the document. The value "é" gets three carets, two for the quotes and one for the
// letter, although that letter takes two bytes in UTF-8.
TEST(ConfigToml, ErrorLayout) {
  EXPECT_EQ(parse_error(std::string(kListener) + "[limits]\nmax_connections = -1\n"),
            "TOML parse error at line 5, column 19\n"
            "  |\n"
            "5 | max_connections = -1\n"
            "  |                   ^^\n"
            "invalid value: integer `-1`, expected usize\n");
  EXPECT_EQ(parse_error("# only a comment\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | # only a comment\n"
            "  | ^\n"
            "missing field `listener`\n");
  // Columns count characters, and two-digit lines widen the gutter.
  EXPECT_EQ(parse_error(std::string(9, '\n') + "[tls]\nenabled = \"é\"\n"),
            "TOML parse error at line 11, column 11\n"
            "   |\n"
            "11 | enabled = \"é\"\n"
            "   |           ^^^\n"
            "invalid type: string \"é\", expected a boolean\n");
}

// Duplicate keys are refused whichever way they are written, so a bare and a quoted spelling of
// one name collide. The message gives the full path of the table that holds the repeated key.
TEST(ConfigToml, MappingMessages) {
  const std::string l = kListener;
  // In the [[tls]] row the array of tables is taken as the form filled by position, so its first
  // element, a table, lands on the boolean enabled. The row with "{,\" inside a string checks that
  // a brace or comma in a value does not upset the search for the enclosing inline table.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "missing field `listener`"},
      {"[Listener]\ntcp_bind = \"a\"\nudp_bind = \"b\"\n", "missing field `listener`"},
      {"[listener]\nudp_bind = \"b\"\n", "missing field `tcp_bind`"},
      {"[listener]\n", "missing field `tcp_bind`"},
      {"[listener]\ntcp_bind = \"a\"\n", "missing field `udp_bind`"},
      {"listener = [\"a\"]\n", "invalid length 1, expected struct ListenerConfig with 2 elements"},
      {"[limits]\nmax_connections = -1\n", "invalid value: integer `-1`, expected usize"},
      {l + "[limits]\nidle_timeout_seconds = -1\n", "invalid value: integer `-1`, expected u64"},
      {l + "[limits]\nidle_timeout_seconds = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {l + "[logging]\nretention_days = 70000\n", "invalid value: integer `70000`, expected u16"},
      {l + "[encryption]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"tls = true\n" + l, "invalid type: boolean `true`, expected struct TlsConfig"},
      {l + "[[tls]]\nenabled = true\n", "invalid type: map, expected a boolean"},
      {l + "[storage]\nsqlite_path = 5\n", "invalid type: integer `5`, expected path string"},
      {l + "[logging]\ndirectory = []\n", "invalid type: sequence, expected path string"},
      {l + "[management]\nbind = { a = 1 }\n", "invalid type: map, expected a string"},
      {l + "[portal]\ntls = 1979-05-27\n",
       "invalid type: datetime `1979-05-27`, expected struct TlsConfig"},
      {l + "[limits]\nmax_connections = 1\nmax_connections = 2\n",
       "duplicate key `max_connections` in table `limits`"},
      {l + "[tls]\n[tls]\n", "duplicate key `tls` in document root"},
      {l + "[portal.tls]\n[portal.tls]\n", "duplicate key `tls` in table `portal`"},
      // Inside an inline table the inline table is named, not the table above it.
      {l + "[portal]\ntls = { enabled = true, enabled = false }\n",
       "duplicate key `enabled` in table `portal.tls`"},
      {"portal = { tls = { enabled = true, \"enabled\" = false } }\n" + l,
       "duplicate key `enabled` in table `portal.tls`"},
      {l + "[limits]\nmax_connections = 1\n\"max_connections\" = 2\n",
       "duplicate key `max_connections` in table `limits`"},
      {l + "[portal]\ntls = { x = \"{,\", a.b = 1, a.b = 2 }\n",
       "duplicate key `b` in table `portal.tls.a`"},
      {"a = 1\na.b = 2\n", "dotted key `a` attempted to extend non-table type (integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole message has to match, not just its beginning as in the JSON tests.
    EXPECT_EQ(message_line(c.text), c.message);
  }
}

// toml++ keeps each table sorted by key; the first bad key of the document must still win.
TEST(ConfigToml, FirstBadKeyInDocumentOrder) {
  // max_connections comes first both alphabetically and in the struct, so visiting keys in either
  // order would report -1 instead of the "x" that stands first in the text.
  EXPECT_EQ(message_line(std::string(kListener) +
                         "[limits]\nmax_payload_bytes = \"x\"\nmax_connections = -1\n"),
            "invalid type: string \"x\", expected usize");
  // The same between tables: encryption sorts before tls, but tls is written first.
  EXPECT_EQ(
      message_line(std::string(kListener) + "[tls]\nenabled = 1\n[encryption]\nenabled = 2\n"),
      "invalid type: integer `1`, expected a boolean");
  // Dotted keys follow the rule too: udp_bind is written first, so its 1 is reported and not the 2
  // of tcp_bind.
  EXPECT_EQ(message_line("listener.udp_bind = 1\nlistener.tcp_bind = 2\n"),
            "invalid type: integer `1`, expected a string");
  // A bad value anywhere is reported before a missing listener.
  EXPECT_EQ(message_line("[limits]\nmax_connections = -1\n"),
            "invalid value: integer `-1`, expected usize");
}

// The marker belongs under the second enabled, at column 25, and is seven carets wide like the key
// itself.
TEST(ConfigToml, SyntaxErrorsArePositioned) {
  // A key repeated in an inline table is marked where it stands.
  EXPECT_EQ(
      parse_error(std::string(kListener) + "[portal]\ntls = { enabled = true, enabled = false }\n"),
      "TOML parse error at line 5, column 25\n"
      "  |\n"
      "5 | tls = { enabled = true, enabled = false }\n"
      "  |                         ^^^^^^^\n"
      "duplicate key `enabled` in table `portal.tls`\n");
  // One more than the largest signed 64-bit integer, which is all that TOML integers have to hold.
  // Only the line is pinned, as the column is left open.
  const std::string error = parse_error("[listener]\ntcp_bind = 9223372036854775808\n");
  EXPECT_TRUE(error.starts_with("TOML parse error at line 2, column ")) << error;
}

// An error quotes the faulty source line, and such errors tend to end up in logs or on a terminal,
// so a static key on that line must be masked.
TEST(ConfigToml, QuotedLinesNeverShowAStaticKey) {
  // A cut-off key, as a typing mistake would leave it, has to be masked as well: masking cannot
  // wait for a value of the right length.
  const std::string secret = kKey.substr(0, 40);
  // The faults differ in where the key stands: in a string that is not closed, before stray text,
  // after a dotted name, on a line of its own without the name in front of it, and in an inline
  // table where the error concerns another key.
  const std::string cases[] = {
      "[encryption]\nstatic_private_key = \"" + secret + "\n",
      "[management]\nstatic_private_key = \"" + secret + "\" x\n",
      "encryption.static_private_key = \"" + secret + "\" = 1\n",
      "[encryption]\nstatic_private_key = '''\n" + secret + "\n",
      "encryption = { enabled = 1, static_private_key = \"" + secret + "\" }\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string error = parse_error(text);
    EXPECT_TRUE(error.starts_with("TOML parse error")) << error;
    // Searching for the first 8 characters also catches a line that shows only part of the key.
    EXPECT_EQ(error.find(secret.substr(0, 8)), std::string::npos) << error;
  }
  // The marker still lines up under the masked value.
  EXPECT_EQ(parse_error("[encryption]\nstatic_private_key = 1234\n"),
            "TOML parse error at line 2, column 22\n"
            "  |\n"
            "2 | static_private_key = ****\n"
            "  |                      ^^^^\n"
            "invalid type: integer `1234`, expected a string\n");
}

// The outer message names the file and the command that creates it; the reason itself is the first
// cause.
TEST(ConfigLoad, ReadErrors) {
  TempDir dir;
  auto missing = BrokerConfig::load(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read ZOLT configuration " +
                                           (dir.path() / "zolt.toml").string() +
                                           "; run `zolt-broker bootstrap` first");
  EXPECT_EQ(missing.error().causes().at(0), "No such file or directory (os error 2)");

  // A directory in the file's place exists but cannot be read as a file. Only the start of the
  // message is compared here.
  std::filesystem::create_directory(dir.path() / "zolt.toml");
  auto directory = BrokerConfig::load(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_TRUE(directory.error().message().starts_with("read ZOLT configuration "));
  // The directory has to go, or write_text could not create a file of that name.
  std::filesystem::remove(dir.path() / "zolt.toml");

  // A lone 0xE9 byte is é in Latin-1 but not valid UTF-8. It stands in a comment, so the encoding
  // is checked over the whole file and not just in the values.
  write_text(dir.path() / "zolt.toml", std::string(kListener) + "# caf\xE9\n");
  auto latin1 = BrokerConfig::load(dir.path());
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().causes().at(0), "stream did not contain valid UTF-8");
}

// The three files stop at successive stages: the first does not parse, the second parses but fails
// validation, and the third loads.
TEST(ConfigLoad, ParseAndValidationErrors) {
  TempDir dir;
  write_text(dir.path() / "zolt.toml", "[limits]\n");
  auto parse = BrokerConfig::load(dir.path());
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().message(), "parse ZOLT TOML configuration");
  // The positioned text, with its final newline, becomes a cause below a general message.
  EXPECT_TRUE(parse.error().causes().at(0).ends_with("missing field `listener`\n"));

  write_text(dir.path() / "zolt.toml", kListener);
  auto invalid = BrokerConfig::load(dir.path());
  ASSERT_FALSE(invalid.ok());
  // A validation error comes back alone, without an outer message about the file.
  EXPECT_EQ(invalid.error().chain().size(), 1u);
  EXPECT_TRUE(invalid.error().message().starts_with("TLS and ZOLT AES are both disabled"));

  // Allowing plaintext transport is all that the bare listener lacked to pass validation. The byte
  // order mark must not count as invalid content when the text comes from a file.
  write_text(dir.path() / "zolt.toml", "\xEF\xBB\xBF" + std::string(kListener) +
                                           "[transport]\nallow_insecure_tcp_udp = true\n");
  auto ok = BrokerConfig::load(dir.path());
  ASSERT_TRUE(ok.ok()) << ok.error().joined();
  EXPECT_TRUE(ok->transport.allow_insecure_tcp_udp);
}

}  // namespace
}  // namespace zolt::config
