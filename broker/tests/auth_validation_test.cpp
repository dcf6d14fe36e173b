// Field and policy validation (byte lengths, blank texts, share groups) and Argon2id hashing,
// cross-checked with Debian's python3-argon2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "support/python.h"

namespace zolt::auth {
namespace {

// The field, grant and policy tests walk tables of inputs, each row carrying the exact message
// expected, or an empty one when the input must pass. Since messages are compared whole, rewording
// one in the validators means changing its rows here. The password tests instead make real hashes
// with hash_password, take them apart or damage them, and feed them to verify_password. The last
// test exchanges hashes with Python in both directions.
struct FieldCase {
  std::string client_id;
  std::string username;
  std::size_t password_bytes;
  std::string kind;
  std::string error;  // empty: passes
};

// Limits are tested on both sides: 128 bytes pass and 129 fail, 12 password bytes pass and 11
// fail, 64 kind bytes pass and 65 fail. Blank means Unicode white space too, such as a no-break
// space or a line separator, while spaces around a visible character are accepted.
TEST(AuthValidation, PrincipalFields) {
  const std::string euro = "\xe2\x82\xac";  // three bytes, one character
  std::string euros43;
  // 43 times 3 bytes is 129, one over the limit, so this id passes if characters are counted and
  // fails if bytes are.
  for (int i = 0; i < 43; ++i) euros43 += euro;
  const FieldCase cases[] = {
      {std::string(128, 'c'), "u", 12, "client", ""},
      {std::string(129, 'c'), "u", 12, "client", "client_id must be 1-128 characters"},
      {euros43, "u", 12, "client", "client_id must be 1-128 characters"},  // 43 chars, 129 bytes
      {" \t\xc2\xa0\xe3\x80\x80", "u", 12, "client", "client_id must be 1-128 characters"},
      {"", "u", 12, "client", "client_id must be 1-128 characters"},
      {"  c  ", "u", 12, "client", ""},
      {"c", std::string(129, 'u'), 12, "client", "username must be 1-128 characters"},
      {"c", "\xe2\x80\xa8", 12, "client", "username must be 1-128 characters"},
      {"c", "u", 11, "client", "password must be at least 12 characters"},
      {"c", "u", 12, std::string(64, 'k'), ""},
      {"c", "u", 12, std::string(65, 'k'), "principal_kind must be 1-64 characters"},
      {"c", "u", 12, " ", "principal_kind must be 1-64 characters"},
      // The first failing rule wins.
      {"", "", 0, "", "client_id must be 1-128 characters"},
      {"c", "u", 0, "", "password must be at least 12 characters"},
  };
  for (const auto& c : cases) {
    // The validator gets only the password's length, never its text.
    auto status = validate_principal_fields(c.client_id, c.username, c.password_bytes, c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.client_id << "/" << c.username << ": "
                               << status.error().message();
    } else {
      // ASSERT leaves the test here, so error() is not read from a status that holds none; the
      // rows after it are then not run.
      ASSERT_FALSE(status.ok()) << c.client_id << "/" << c.username;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// The topic filter is judged before the share group: "a//b" with the group "bad" plus a tab
// reports the filter. Control characters are refused in a group, including DEL and the two-byte
// U+0085, but other non-ASCII text such as an accented letter passes. The mode is case-sensitive.
TEST(AuthValidation, DeliveryGrants) {
  // The U+0085 row splits its literal before the "b", which would otherwise be read as another
  // digit of the hex escape.
  const struct {
    DeliveryGrant grant;
    std::string error;
  } cases[] = {
      {{"a/#", "broadcast", ""}, ""},
      {{"a/#", "shared", "workers"}, ""},
      {{"a/#", "shared", std::string(128, 'g')}, ""},
      {{"a/#", "shared", std::string(129, 'g')}, "shared subscription grants require a valid share group"},
      {{"a/#", "shared", ""}, "shared subscription grants require a valid share group"},
      {{"a/#", "shared", "a\tb"}, "shared subscription grants require a valid share group"},
      {{"a/#", "shared", "a\xc2\x85" "b"}, "shared subscription grants require a valid share group"},
      {{"a/#", "shared", "a\x7f"}, "shared subscription grants require a valid share group"},
      {{"a/#", "shared", "caf\xc3\xa9"}, ""},
      {{"a/#", "broadcast", "g"}, "broadcast subscription grants cannot have a share group"},
      {{"a/#", "Broadcast", ""}, "delivery mode must be broadcast or shared"},
      {{"a/#/b", "broadcast", ""}, "invalid subscription grant topic filter"},
      {{"a//b", "shared", "bad\t"}, "invalid subscription grant topic filter"},
  };
  for (const auto& c : cases) {
    auto status = validate_delivery_grant(c.grant);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.grant.share_group << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.grant.topic_filter << " " << c.grant.share_group;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// Both ACL lists are checked before the grants, so "#/x" is reported although the grant beside it
// is wrong too. A grant must repeat a subscribe filter literally: "s/a" is refused even though
// "s/#" covers it.
TEST(AuthValidation, Policy) {
  using V = std::vector<std::string>;
  using G = std::vector<DeliveryGrant>;
  const struct {
    V publish, subscribe;
    G grants;
    std::string error;
  } cases[] = {
      {{"a/1", "b/#"}, {"s/#"}, {{"s/#", "shared", "w"}}, ""},
      {{}, {}, {}, ""},
      {{"a", "a"}, {}, {}, ""},  // duplicates are the store's business
      {{"a/+/b", "a//b"}, {}, {}, "invalid ZOLT topic filter: a//b"},
      {{}, {"s/#", "#/x"}, {{"zzz", "broadcast", "x"}}, "invalid ZOLT topic filter: #/x"},
      {{}, {"s/#"}, {{"s/a", "broadcast", ""}}, "subscription grant must reference a subscribe ACL"},
      {{}, {}, {{"s", "broadcast", ""}}, "subscription grant must reference a subscribe ACL"},
      {{}, {"s"}, {{"s", "broadcast", "g"}}, "broadcast subscription grants cannot have a share group"},
  };
  for (const auto& c : cases) {
    auto status = validate_principal_policy(c.publish, c.subscribe, c.grants);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.error;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
  // The grants keep the order of the filters given; "b" stays ahead of "a".
  EXPECT_EQ(default_broadcast_grants({"b", "a"}),
            (std::vector<DeliveryGrant>{{"b", "broadcast", ""}, {"a", "broadcast", ""}}));
}

TEST(AuthPassword, HashesAreArgon2idPhcWithFreshSalts) {
  auto first = hash_password("twelve bytes");
  auto second = hash_password("twelve bytes");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_THAT(first.value(), ::testing::StartsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
  // Equal passwords must give different strings, which shows that the salt is not fixed.
  EXPECT_NE(first.value(), second.value());
  // 16-byte salt and 32-byte hash in unpadded base64: 22 and 43 characters.
  const auto& h = first.value();
  // Offset 20 falls inside the parameters, past the "$" at 14, so the search finds the one at 30
  // and the salt starts at 31. A longer or shorter prefix would need this offset checked again.
  const auto salt_start = h.find('$', 20) + 1;
  const auto hash_start = h.find('$', salt_start) + 1;
  EXPECT_EQ(hash_start - salt_start - 1, 22u);
  EXPECT_EQ(h.size() - hash_start, 43u);
  EXPECT_TRUE(verify_password("twelve bytes", h));
  EXPECT_FALSE(verify_password("twelve bytez", h));
  EXPECT_FALSE(verify_password("", h));
}

// The damaged copies come from a real hash of the very password tried, so the damage alone has to
// make them fail.
TEST(AuthPassword, UnusableHashesNeverVerify) {
  auto made = hash_password("the password");
  ASSERT_TRUE(made.ok());
  const std::string good = made.value();
  std::string damaged_salt = good;
  // Four past "p=1$" is the salt's first character, and "!" is not in the base64 alphabet.
  damaged_salt[good.find("p=1$") + 4] = '!';
  std::string padded = good + "=";
  // Cutting at the last "$" drops the hash and its separator, leaving the salt as the final field.
  std::string no_hash = good.substr(0, good.rfind('$'));
  const std::string bad[] = {
      "",
      "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",  // bcrypt
      "$argon2x$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo",
      "$argon2id$v=18$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=19456,t=2,p=1,q=4$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo",
      damaged_salt,
      padded,
      no_hash,
      good + "$extra",
  };
  for (const auto& h : bad) EXPECT_FALSE(verify_password("the password", h)) << h;
}

// Hashes made by another implementation verify here (other parameters, other variants, a string
// without v=), and ours verify there.
TEST(AuthPassword, InteroperatesWithPythonArgon2) {
  // The script prints one verdict on our hash, then four hashes of its own: Argon2id with other
  // costs, Argon2i with two lanes and a 16-byte hash, Argon2id with v= removed, and Argon2d
  // version 16. The password is repeated in the script and must match the one hashed below.
  const std::string script = R"py(
import sys
from argon2 import PasswordHasher, Type
from argon2.low_level import hash_secret, Type as LType
ours = sys.stdin.read().strip()
print("ours-ok" if PasswordHasher().verify(ours, "shared secret!") else "ours-bad")
print(PasswordHasher(time_cost=3, memory_cost=65536, parallelism=1, type=Type.ID).hash("shared secret!"))
print(PasswordHasher(time_cost=2, memory_cost=8192, parallelism=2, hash_len=16, type=Type.I).hash("shared secret!"))
v19 = hash_secret(b"shared secret!", b"somesaltsomesalt", time_cost=2, memory_cost=8192,
                  parallelism=1, hash_len=32, type=LType.ID).decode()
print(v19.replace("$v=19", ""))
print(hash_secret(b"shared secret!", b"somesaltsomesalt", time_cost=2, memory_cost=8192,
                  parallelism=1, hash_len=32, type=LType.D, version=16).decode())
)py";
  auto ours = hash_password("shared secret!");
  ASSERT_TRUE(ours.ok());
  const auto out = zolt::test::run_python(script, ours.value());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text ended by a newline counts as a line; an unfinished tail is dropped.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  // Guards the indexing below and shows the script's whole output if it printed too little or too
  // much.
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "ours-ok");
  EXPECT_THAT(lines[1], ::testing::StartsWith("$argon2id$v=19$m=65536,t=3,p=1$"));
  // Confirms that v= really was removed. The hash was computed as version 19, so verify_password
  // has to try 19 when the field is missing.
  EXPECT_THAT(lines[3], ::testing::StartsWith("$argon2id$m=8192"));
  EXPECT_THAT(lines[4], ::testing::StartsWith("$argon2d$v=16$"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(verify_password("shared secret!", lines[i])) << lines[i];
    // One changed character must fail, so accepting every foreign hash would not pass.
    EXPECT_FALSE(verify_password("shared secret?", lines[i])) << lines[i];
  }
}

}  // namespace
}  // namespace zolt::auth
