/*
 * Pins the JSON form of BrokerConfig in both directions: the exact compact text that to_json and
 * write_compact_json produce, and what from_json accepts, fills in or refuses. Bodies are mostly
 * built around kListener, the one section from_json insists on, and a successful parse is compared
 * with listener_only() or field by field. Failures go through json_error and two tables, one for
 * well-formed JSON that does not fit the config and one for broken JSON. The tables match by
 * prefix, so a row pins line and column only where it spells them out.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "config/config.h"
#include "config_fixtures.h"

namespace zolt::config {
namespace {

using test::kKey;

// MappingErrors cuts off the first 11 characters, `"listener":`, to get the bare object, so the
// text must keep starting with exactly that.
const std::string kListener = R"("listener":{"tcp_bind":"0.0.0.0:6688","udp_bind":"0.0.0.0:6688"})";

// Parsing fills this in whenever a body sets nothing beyond the two binds. It leaves plaintext
// transport off, which from_json accepts because it does not apply the validation that load does.
BrokerConfig listener_only() {
  BrokerConfig c;
  c.listener = {"0.0.0.0:6688", "0.0.0.0:6688"};
  return c;
}

// A body that parses yields "<parsed>", which matches no expected message, so an unexpected
// success fails the row instead of reading an error that is not there.
std::string json_error(const std::string& body) {
  auto result = BrokerConfig::from_json(body);
  return result.ok() ? "<parsed>" : result.error().message();
}

// Members are sorted at each level, not in declaration order: "limits" comes before "listener",
// although the listener is first by position. Unset optional values are written as null and not
// dropped, while an unset certificate path is an empty string.
TEST(ConfigJson, DocumentHasEveryMemberInSortedOrder) {
  BrokerConfig c = listener_only();
  // The key is set so that the null in the expected text proves redacted() removed it.
  c.encryption.static_private_key = kKey;
  auto json = c.redacted().to_json();
  ASSERT_TRUE(json.ok());
  auto text = write_compact_json(*json);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"encryption":{"enabled":false,"static_private_key":null},)"
            R"("limits":{"idle_timeout_seconds":120,"max_connections":2000,"max_header_bytes":1024,)"
            R"("max_outbound_queue_bytes":4194304,"max_payload_bytes":65536,"subscriber_resume_ttl_seconds":300},)"
            R"("listener":{"tcp_bind":"0.0.0.0:6688","udp_bind":"0.0.0.0:6688"},)"
            R"("logging":{"directory":null,"max_file_bytes":104857600,"retention_days":7},)"
            R"("management":{"authentication_timeout_seconds":10,"bind":"127.0.0.1:6690","enabled":false,)"
            R"("encryption_enabled":false,"max_request_bytes":65536,"request_timeout_seconds":15,"static_private_key":null},)"
            R"("portal":{"bind":"0.0.0.0:8080","enabled":true,"tls":{"certificate_file":"","enabled":false,"private_key_file":""}},)"
            R"("storage":{"auth_cache_entries":4096,"auth_cache_seconds":30,"sqlite_path":"data/zolt-broker.sqlite3",)"
            R"("unix_owner_group":null,"unix_owner_user":null},)"
            R"("tls":{"certificate_file":"","enabled":false,"private_key_file":""},)"
            R"("topic_defaults":{"max_age_seconds":600,"max_bytes":67108864,"max_messages":10000},)"
            R"("transport":{"allow_insecure_tcp_udp":false}})");
}

TEST(ConfigJson, PathThatIsNotUnicodeFails) {
  BrokerConfig c = listener_only();
  // The byte 0xFF never occurs in UTF-8. A path can hold it, but JSON text cannot, so to_json has
  // to fail rather than write something that would load as another path.
  c.tls.certificate_file = "cert\xFF.pem";
  auto json = c.to_json();
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "path contains invalid UTF-8 characters");
}

// Whatever to_json writes, from_json must read back as an equal config, including values at the
// edge of their type and strings that need escaping.
TEST(ConfigJson, RoundTrip) {
  auto boot = BrokerConfig::bootstrap_default("/srv/zolt");
  ASSERT_TRUE(boot.ok());
  BrokerConfig c = *boot;
  // The last three numbers differ from each other and from the defaults, so a member that is mixed
  // up or lost on the way breaks the comparison.
  c.management = {true, "127.0.0.1:1", true, kKey, 7, 8, 9};
  // An empty owner is set, not absent: it has to come back as "" and not as null.
  c.storage.unix_owner_user = "";
  c.storage.unix_owner_group = "caf\xC3\xA9 \"\\\n";
  c.portal.tls = {true, "a\\b.pem", "k.pem"};
  // The largest u64, 2^64 - 1. A detour through a double would round it to 2^64 and lose the
  // value.
  c.limits.idle_timeout_seconds = 18446744073709551615ULL;
  c.logging.retention_days = 65535;
  // The other two configs cover what c does not: untouched defaults, and keys that are null
  // because redacted() cleared them.
  for (const BrokerConfig& config : {c, listener_only(), c.redacted()}) {
    auto json = config.to_json();
    ASSERT_TRUE(json.ok());
    auto back = BrokerConfig::from_json(*write_compact_json(*json));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, config);
  }
}

TEST(ConfigJson, DefaultsAndSkippedMembers) {
  // Each body must equal the bare listener config. Names are case-sensitive, so "Listener":5 is an
  // unknown member and its type is not checked. An array fills a struct by position, and the
  // listener comes first in the document. The last body nests 10000 arrays under an unknown
  // member, which must be skipped without hitting a depth limit.
  const std::string bodies[] = {
      "{" + kListener + "}",
      "{" + kListener + R"(,"portal":{},"management":{}})",
      " \t\r\n{" + kListener + "}\n",
      "{" + kListener + R"(,"Listener":5,"extra":[{"a":[1,{"b":null}]}],"tls":{"x":{"y":[]}}})",
      R"({"listener":["0.0.0.0:6688","0.0.0.0:6688"]})",
      R"([["0.0.0.0:6688","0.0.0.0:6688"]])",
      "{" + kListener + R"(,"encryption":{"static_private_key":null}})",
      "{\"deep\":" + std::string(10000, '[') + std::string(10000, ']') + "," + kListener + "}",
  };
  for (const std::string& body : bodies) {
    // The nested body is over 20000 characters long, so the trace shows only its start.
    SCOPED_TRACE(body.substr(0, 120));
    auto c = BrokerConfig::from_json(body);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(*c, listener_only());
  }
}

TEST(ConfigJson, ValuesByPositionAndOptionalMembers) {
  // A short array sets the leading members and leaves the rest at their defaults: [100] changes
  // max_connections while max_header_bytes stays 1024. -0 counts as zero, although -1 is refused
  // for unsigned members.
  auto c = BrokerConfig::from_json("{" + kListener +
                                   R"(,"limits":[100],"encryption":{"static_private_key":""},)"
                                   R"("topic_defaults":{"max_age_seconds":-0},)"
                                   R"("portal":["1.2.3.4:5",false,[true,"c","k"]]})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->limits.max_connections, 100u);
  EXPECT_EQ(c->limits.max_header_bytes, 1024u);
  EXPECT_EQ(c->topic_defaults.max_age_seconds, 0u);
  // Unlike null, an empty string leaves the key set.
  EXPECT_EQ(c->encryption.static_private_key, std::optional<std::string>(""));
  EXPECT_EQ(c->portal.bind, "1.2.3.4:5");
  EXPECT_FALSE(c->portal.enabled);
  EXPECT_EQ(c->portal.tls, (TlsConfig{true, "c", "k"}));
}

// The JSON here is well formed but does not fit the config. A missing field is reported at the
// closing brace of its object: in `{"Listener":{}}` that is column 15, and for a listener lacking
// tcp_bind it is the listener's own brace at column 28.
TEST(ConfigJson, MappingErrors) {
  const std::string l = kListener + ",";
  // Number rows turn on range and form: 70000 exceeds the u16 limit of 65535, 1e2 is a float even
  // though it is whole, and 2^64 no longer fits u64 and is treated as a float. A repeated member
  // is refused even when both values agree. The last two rows give more array elements than the
  // struct has members, which is an error here, whereas the TOML reader ignores extras.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `listener` at line 1 column 2"},
      {R"({"Listener":{}})", "missing field `listener` at line 1 column 15"},
      {R"({"listener":{"udp_bind":"b"}})", "missing field `tcp_bind` at line 1 column 28"},
      {R"({"listener":{"tcp_bind":"a"}})", "missing field `udp_bind` at line 1 column 28"},
      {"[]", "invalid length 0, expected struct BrokerConfig with 10 elements at line 1 column 2"},
      {R"({"listener":["a"]})",
       "invalid length 1, expected struct ListenerConfig with 2 elements at line 1 column 17"},
      {"null", "invalid type: null, expected struct BrokerConfig at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct BrokerConfig at line 1 column 3"},
      {"{" + l + R"("tls":null})", "invalid type: null, expected struct TlsConfig"},
      {"{" + l + R"("tls":{},"tls":{}})", "duplicate field `tls`"},
      {"{" + l + R"("tls":{"enabled":true,"enabled":true}})", "duplicate field `enabled`"},
      {"{" + l + R"("logging":{"retention_days":70000}})",
       "invalid value: integer `70000`, expected u16"},
      {"{" + l + R"("limits":{"max_connections":-1}})",
       "invalid value: integer `-1`, expected usize"},
      {"{" + l + R"("limits":{"idle_timeout_seconds":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + l + R"("limits":{"idle_timeout_seconds":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"{" + l + R"("limits":{"idle_timeout_seconds":1e2}})",
       "invalid type: floating point `100.0`, expected u64"},
      {"{" + l + R"("limits":{"idle_timeout_seconds":18446744073709551616}})",
       "invalid type: floating point"},
      {"{" + l + R"("limits":{"idle_timeout_seconds":"10"}})",
       "invalid type: string \"10\", expected u64"},
      {"{" + l + R"("tls":{"enabled":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {"{" + l + R"("storage":{"sqlite_path":null}})", "invalid type: null, expected path string"},
      {"{" + l + R"("management":{"bind":[]}})", "invalid type: sequence, expected a string"},
      {"{" + l + R"("transport":{"allow_insecure_tcp_udp":{}}})",
       "invalid type: map, expected a boolean"},
      {"{" + l + R"("transport":[true,1]})", "trailing characters"},
      {"[" + kListener.substr(11) + ",{},{},{},{},{},{},{},{},{},{}]", "trailing characters"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(json_error(body).starts_with(message)) << json_error(body);
  }
}

// Many of these bodies also lack a listener, yet the syntax fault is the one reported.
TEST(ConfigJson, ReaderErrors) {
  const std::string l = kListener;
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{" + l, "EOF while parsing an object"},
      {"[", "EOF while parsing a list"},
      {R"({"listener)", "EOF while parsing a string"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"x":["a" 1]})", "expected `,` or `]`"},
      {"{" + l + " 1}", "expected `,` or `}`"},
      {R"({"a":tru})", "expected ident"},
      {R"({"a":?})", "expected value"},
      {R"({"a":"\q"})", "invalid escape"},
      {R"({"a":01})", "invalid number"},
      {R"({"a":1e999})", "number out of range"},
      {"{\"caf\xE9\":1}", "invalid unicode code point"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{1:2}", "key must be a string"},
      {R"({"a":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"a":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {R"({"a":"\ud800x"})", "unexpected end of hex escape"},
      {"{" + l + ",}", "trailing comma"},
      {"{" + l + "} x", "trailing characters"},
      {"{" + l + "}\n\n  x", "trailing characters at line 3 column 3"},
      {"{\"x\":" + std::string(20000, '['), "EOF while parsing a list"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body.substr(0, 100));
    EXPECT_TRUE(json_error(body).starts_with(message)) << json_error(body);
  }
}

}  // namespace
}  // namespace zolt::config
