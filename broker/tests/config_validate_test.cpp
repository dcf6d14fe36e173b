/*
 * Starts from a known good broker configuration, changes it in one place and compares the message
 * of validate() with an expected text. The table of cases drives most of this, and its entries
 * also fix the order of some checks and the sections that are skipped while switched off. The
 * remaining tests cover the cause behind an error, when a static key is decoded, the default and
 * bootstrap values, redaction and the derived log directory. Every test builds its own
 * configuration, so they share only constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/base64url.h"
#include "config/config.h"
#include "config_fixtures.h"

namespace zolt::config {
namespace {

using test::kKey;
using test::plain_config;

// One row of the table: change edits a fresh plain_config(), and message must equal the whole
// outer error text. Rewording an error in validate() therefore needs the same edit here.
struct Case {
  const char* name;
  std::function<void(BrokerConfig&)> change;
  const char* message;  // nullptr: valid
};

// This text and kInsecure are the two halves of one rule: the opt-in flag must be true exactly
// when TLS and ZOLT AES are both off. Off with neither gives this message, on with either gives
// the other.
const char* const kBothOff =
    "TLS and ZOLT AES are both disabled; set transport.allow_insecure_tcp_udp=true to opt in to "
    "plaintext TCP/UDP";
const char* const kInsecure =
    "transport.allow_insecure_tcp_udp=true is valid only when both TLS and ZOLT AES are disabled";

// Gives a valid TLS setup for a case to damage afterwards. The opt-in has to be cleared first,
// because plain_config() has it set and the case would otherwise stop at kInsecure.
void tls_on(BrokerConfig& c) {
  c.transport.allow_insecure_tcp_udp = false;
  // The order is enabled, certificate, private key. These tests create neither file, yet cases
  // with both paths are expected to pass, so the check is about the paths being given.
  c.tls = {true, "cert.pem", "key.pem"};
}
// Gives valid AES without TLS. A case that spoils the key must call this first, since the
// assignment replaces the whole encryption section and would undo an earlier change.
void aes_only(BrokerConfig& c) {
  c.transport.allow_insecure_tcp_udp = false;
  c.encryption = {true, kKey};
}
// Switches on all that the management checks need and leaves bind, size and timeouts as
// plain_config() has them. Cases call it before their own change: a disabled section is not
// examined, so without it a bad value would pass unnoticed.
void management_on(BrokerConfig& c) {
  c.management.enabled = true;
  c.management.encryption_enabled = true;
  c.management.static_private_key = kKey;
}

// Limits are tried on both sides where that matters: a queue of 66575 bytes is refused and 66576
// accepted, a header of 65535 accepted and 65536 refused. The case with TLS, the opt-in and empty
// paths expects kInsecure, which pins the transport check ahead of the one for missing files.
const Case kCases[] = {
    {"plaintext opt-in", [](BrokerConfig&) {}, nullptr},
    {"all off", [](BrokerConfig& c) { c.transport.allow_insecure_tcp_udp = false; }, kBothOff},
    {"tls with insecure, empty paths",
     [](BrokerConfig& c) { c.tls.enabled = true; }, kInsecure},
    {"tls without key path",
     [](BrokerConfig& c) { tls_on(c); c.tls.private_key_file.clear(); },
     "TLS requires certificate_file and private_key_file"},
    {"tls and encryption without key", [](BrokerConfig& c) { tls_on(c); c.encryption.enabled = true; },
     nullptr},
    {"tls ignores a bad encryption key",
     [](BrokerConfig& c) { tls_on(c); c.encryption = {true, "bad="}; }, nullptr},
    {"aes with insecure",
     [](BrokerConfig& c) { c.encryption = {true, kKey}; }, kInsecure},
    {"aes without key",
     [](BrokerConfig& c) { aes_only(c); c.encryption.static_private_key.reset(); },
     "TLS-off ZOLT AES requires encryption.static_private_key"},
    {"aes short key", [](BrokerConfig& c) { aes_only(c); c.encryption.static_private_key = "abc"; },
     "encryption.static_private_key must decode to exactly 32 bytes"},
    {"aes empty key", [](BrokerConfig& c) { aes_only(c); c.encryption.static_private_key = ""; },
     "encryption.static_private_key must decode to exactly 32 bytes"},
    {"aes padded key",
     [](BrokerConfig& c) { aes_only(c); c.encryption.static_private_key = kKey + "="; },
     "decode encryption.static_private_key as base64url"},
    {"aes valid", aes_only, nullptr},
    {"encryption off ignores a malformed key",
     [](BrokerConfig& c) { c.encryption.static_private_key = "!!"; }, nullptr},
    {"empty sqlite path", [](BrokerConfig& c) { c.storage.sqlite_path.clear(); },
     "storage.sqlite_path is required"},
    {"owner user alone", [](BrokerConfig& c) { c.storage.unix_owner_user = "svc"; },
     "storage.unix_owner_user and storage.unix_owner_group must both be set to non-empty values"},
    {"owner group blank",
     [](BrokerConfig& c) {
       c.storage.unix_owner_user = "svc";
       // U+3000 is the ideographic space, which is not ASCII. Trimming ASCII blanks alone would
       // leave it behind and take the group as set, whereas the case wants it treated as empty.
       c.storage.unix_owner_group = " \u3000 ";
     },
     "storage.unix_owner_user and storage.unix_owner_group must both be set to non-empty values"},
    {"owners both set",
     [](BrokerConfig& c) {
       c.storage.unix_owner_user = "svc";
       c.storage.unix_owner_group = "svc";
     },
     nullptr},
    {"storage before limits",
     [](BrokerConfig& c) {
       // Two faults at once: the expected message names the cache, so validation has to stop at
       // the first error and look at storage before limits.
       c.storage.auth_cache_entries = 0;
       c.limits.max_connections = 0;
     },
     "storage.auth_cache_entries must be greater than zero"},
    {"retention zero", [](BrokerConfig& c) { c.logging.retention_days = 0; },
     "logging.retention_days must be greater than zero"},
    {"log bytes zero", [](BrokerConfig& c) { c.logging.max_file_bytes = 0; },
     "logging.max_file_bytes must be greater than zero"},
    {"management disabled is not examined",
     [](BrokerConfig& c) {
       // Values of these kinds are refused in the cases that call management_on(), so a pass here
       // shows that the enabled flag guards the bind, the size and the key together.
       c.management.bind = "nonsense";
       c.management.max_request_bytes = 0;
       c.management.static_private_key = "!";
     },
     nullptr},
    {"management host name",
     [](BrokerConfig& c) { management_on(c); c.management.bind = "localhost:6690"; },
     "invalid management.bind"},
    {"management without encryption",
     [](BrokerConfig& c) { management_on(c); c.management.encryption_enabled = false; },
     "management listener requires encryption_enabled=true"},
    {"management without key",
     [](BrokerConfig& c) { management_on(c); c.management.static_private_key.reset(); },
     "management listener requires management.static_private_key"},
    {"management short key",
     [](BrokerConfig& c) { management_on(c); c.management.static_private_key = "abc"; },
     "management.static_private_key must decode to exactly 32 bytes"},
    {"management bad key",
     [](BrokerConfig& c) { management_on(c); c.management.static_private_key = "a b"; },
     "decode management.static_private_key as base64url"},
    {"management request bytes above",
     [](BrokerConfig& c) { management_on(c); c.management.max_request_bytes = 1048577; },
     "management.max_request_bytes must be between 1 and 1048576"},
    {"management request bytes zero",
     [](BrokerConfig& c) { management_on(c); c.management.max_request_bytes = 0; },
     "management.max_request_bytes must be between 1 and 1048576"},
    {"management request bytes max",
     [](BrokerConfig& c) { management_on(c); c.management.max_request_bytes = 1048576; }, nullptr},
    {"management auth timeout zero",
     [](BrokerConfig& c) { management_on(c); c.management.authentication_timeout_seconds = 0; },
     "management timeouts must be greater than zero"},
    {"management request timeout zero",
     [](BrokerConfig& c) { management_on(c); c.management.request_timeout_seconds = 0; },
     "management timeouts must be greater than zero"},
    {"management ipv6", [](BrokerConfig& c) { management_on(c); c.management.bind = "[::1]:6690"; },
     nullptr},
    {"portal bad bind", [](BrokerConfig& c) { c.portal.bind = "0.0.0.0"; }, "invalid portal.bind"},
    {"portal port too large", [](BrokerConfig& c) { c.portal.bind = "0.0.0.0:65536"; },
     "invalid portal.bind"},
    {"portal disabled is not examined",
     [](BrokerConfig& c) {
       // Switching the portal off must skip its nested TLS section as well as the bind, so both
       // are disturbed here.
       c.portal.enabled = false;
       c.portal.bind = "x";
       c.portal.tls.enabled = true;
     },
     nullptr},
    {"portal tls without key",
     [](BrokerConfig& c) { c.portal.tls = {true, "cert.pem", ""}; },
     "portal TLS requires certificate_file and private_key_file"},
    {"connections zero", [](BrokerConfig& c) { c.limits.max_connections = 0; },
     "limits.max_connections must be greater than zero"},
    {"header bytes zero", [](BrokerConfig& c) { c.limits.max_header_bytes = 0; },
     "limits.max_header_bytes must be between 1 and 65535"},
    {"header bytes max", [](BrokerConfig& c) { c.limits.max_header_bytes = 65535; }, nullptr},
    {"header bytes above", [](BrokerConfig& c) { c.limits.max_header_bytes = 65536; },
     "limits.max_header_bytes must be between 1 and 65535"},
    {"payload bytes zero", [](BrokerConfig& c) { c.limits.max_payload_bytes = 0; },
     "limits.max_payload_bytes must be between 1 and 4294967295"},
    {"payload bytes above",
     [](BrokerConfig& c) {
       // This is 2^32, one more than the largest accepted value, 4294967295.
       c.limits.max_payload_bytes = 4294967296;
       // The queue must hold a maximum-size record, so it is raised to 2^40 bytes to leave the
       // payload range as the only fault. The ULL suffix is needed because an int is too narrow
       // for a shift by 40.
       c.limits.max_outbound_queue_bytes = 1ULL << 40;
     },
     "limits.max_payload_bytes must be between 1 and 4294967295"},
    {"queue one byte short", [](BrokerConfig& c) { c.limits.max_outbound_queue_bytes = 66575; },
     "limits.max_outbound_queue_bytes must hold at least one maximum-size ZOLT record (66576 bytes)"},
    {"queue exactly one record", [](BrokerConfig& c) { c.limits.max_outbound_queue_bytes = 66576; },
     nullptr},
    {"topic bytes zero", [](BrokerConfig& c) { c.topic_defaults.max_bytes = 0; },
     "topic_defaults max_bytes, max_messages, and max_age_seconds must be greater than zero"},
    {"topic messages zero", [](BrokerConfig& c) { c.topic_defaults.max_messages = 0; },
     "topic_defaults max_bytes, max_messages, and max_age_seconds must be greater than zero"},
    {"topic age zero", [](BrokerConfig& c) { c.topic_defaults.max_age_seconds = 0; },
     "topic_defaults max_bytes, max_messages, and max_age_seconds must be greater than zero"},
};

// Runs the rows in table order. A row that wrongly validates ends the whole test at the ASSERT, so
// later rows are not tried, while a wrong message is recorded and the loop goes on.
TEST(ConfigValidate, EveryCheckInOrder) {
  for (const Case& test : kCases) {
    // The failure lines are the same for every row, so this trace is what tells which row failed.
    SCOPED_TRACE(test.name);
    BrokerConfig c = plain_config();
    test.change(c);
    const Status status = c.validate();
    if (test.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a status that is ok.
      EXPECT_TRUE(status.ok()) << status.error().joined();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), test.message);
    }
  }
}

// An error's chain holds the outer message followed by its causes. The table compares the outer
// message alone, so this test guards against the underlying reason being dropped.
TEST(ConfigValidate, BindAndKeyErrorsCarryTheirCause) {
  BrokerConfig c = plain_config();
  c.portal.bind = "localhost:8080";
  Status status = c.validate();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain().size(), 2u);

  // A fresh configuration removes the bad portal bind, so the next error can only come from the
  // key.
  c = plain_config();
  aes_only(c);
  // The valid key is 43 characters without padding. Adding "=" gives the padded form of the same
  // 32 bytes, which the decoder must refuse.
  c.encryption.static_private_key = kKey + "=";
  status = c.validate();
  ASSERT_FALSE(status.ok());
  ASSERT_EQ(status.error().chain().size(), 2u);
  EXPECT_FALSE(status.error().causes()[0].empty());  // the decoder's own text
}

// The result has two layers: ok() says that decoding did not fail, has_value() that there is a key
// to use. A section that is switched off gives ok with no value, even when a key is present.
TEST(ConfigStaticKeys, DecodeOnlyWhenTheSectionUsesThem) {
  EncryptionConfig e{false, kKey};
  ASSERT_TRUE(e.decode_static_key().ok());
  EXPECT_FALSE(e.decode_static_key()->has_value());
  e.enabled = true;
  auto key = e.decode_static_key();
  ASSERT_TRUE(key.ok() && key->has_value());
  // The fixture key has 0 as its first byte and 31 as its last, so the two checks catch a reversed
  // or shifted decoding.
  EXPECT_EQ((*key)->bytes[0], 0);
  EXPECT_EQ((*key)->bytes[31], 31);

  // Management needs both of its flags before it yields a key, so each is switched off in turn
  // while the key stays set.
  ManagementConfig m;
  m.enabled = true;
  m.static_private_key = kKey;
  EXPECT_FALSE(m.decode_static_key()->has_value());  // encryption_enabled is off
  m.encryption_enabled = true;
  EXPECT_TRUE(m.decode_static_key()->has_value());
  m.enabled = false;
  EXPECT_FALSE(m.decode_static_key()->has_value());
}

// Two configurations are made from the same directory because a fixed key would pass every other
// check here; only comparing them shows that each call creates its own.
TEST(ConfigDefaults, BootstrapIsValidAesOnlyWithAFreshKey) {
  auto a = BrokerConfig::bootstrap_default("broker/data");
  auto b = BrokerConfig::bootstrap_default("broker/data");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->validate().ok());
  ASSERT_TRUE(a->encryption.static_private_key && b->encryption.static_private_key);
  EXPECT_NE(*a->encryption.static_private_key, *b->encryption.static_private_key);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(a->encryption.static_private_key->size(), 43u);
  EXPECT_EQ(base64url_decode(*a->encryption.static_private_key)->size(), 32u);
  EXPECT_TRUE(a->encryption.enabled);
  EXPECT_FALSE(a->tls.enabled);
  EXPECT_EQ(a->listener.tcp_bind, "0.0.0.0:6688");
  EXPECT_EQ(a->listener.udp_bind, "0.0.0.0:6688");
  EXPECT_EQ(a->storage.sqlite_path, "broker/data/zolt-broker.sqlite3");
  EXPECT_EQ(a->logging.directory, std::filesystem::path("broker/data/logs"));
  // No management key is made, and the configuration still validates.
  EXPECT_FALSE(a->management.static_private_key);
  EXPECT_EQ(a->portal, PortalConfig{});
  EXPECT_EQ(a->limits, LimitsConfig{});
}

// Pins the values of a default-constructed configuration as literals, so that a changed default
// shows up here. The sizes are 4 MiB for the outbound queue, 64 MiB for a topic and 100 MiB for a
// log file.
TEST(ConfigDefaults, AbsentValues) {
  const BrokerConfig c;
  EXPECT_EQ(c.portal.bind, "0.0.0.0:8080");
  EXPECT_TRUE(c.portal.enabled);
  EXPECT_FALSE(c.portal.tls.enabled);
  EXPECT_EQ(c.management.bind, "127.0.0.1:6690");
  EXPECT_FALSE(c.management.enabled);
  EXPECT_EQ(c.storage.sqlite_path, "data/zolt-broker.sqlite3");
  EXPECT_EQ(c.limits.max_outbound_queue_bytes, 4194304u);
  EXPECT_EQ(c.topic_defaults.max_bytes, 67108864u);
  EXPECT_EQ(c.logging.max_file_bytes, 104857600u);
  EXPECT_EQ(c.storage.auth_cache_entries, 4096u);
}

// Key text is removed while paths to key files stay, since a path does not contain the key.
TEST(ConfigDefaults, RedactedDropsOnlyTheKeys) {
  BrokerConfig c = plain_config();
  c.encryption.static_private_key = kKey;
  c.management.static_private_key = kKey;
  c.tls.private_key_file = "tls.key";
  c.portal.tls.private_key_file = "portal.key";
  const BrokerConfig r = c.redacted();
  EXPECT_FALSE(r.encryption.static_private_key);
  EXPECT_FALSE(r.management.static_private_key);
  EXPECT_EQ(r.tls.private_key_file, "tls.key");
  EXPECT_EQ(r.portal.tls.private_key_file, "portal.key");
  EXPECT_TRUE(c.encryption.static_private_key);  // the original keeps its secrets
  // clone() must keep the keys that redacted() drops.
  EXPECT_EQ(c.clone(), c);
}

// Without a configured directory, logs go into "logs" beside the database, and a bare file name
// counts as lying in ".". The comparison uses native() because path equality works by components
// and would overlook a doubled slash.
TEST(ConfigDefaults, EffectiveLogDirectory) {
  BrokerConfig c;
  c.storage.sqlite_path = "broker/data/zolt-broker.sqlite3";
  EXPECT_EQ(effective_log_directory(c).native(), "broker/data/logs");
  c.storage.sqlite_path = "zolt-broker.sqlite3";
  EXPECT_EQ(effective_log_directory(c).native(), "./logs");
  // Only "/" separates components here, so a backslash path is one bare file name.
  c.storage.sqlite_path = "C:\\zolt\\data\\zolt-broker.sqlite3";
  EXPECT_EQ(effective_log_directory(c).native(), "./logs");
  // An explicit directory wins over the database path and is returned unchanged.
  c.logging.directory = "D:/logs";
  EXPECT_EQ(effective_log_directory(c).native(), "D:/logs");
}

}  // namespace
}  // namespace zolt::config
