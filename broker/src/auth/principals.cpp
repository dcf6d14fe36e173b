// Principal lookup, password authentication, policy reload and grant selection.
#include <openssl/evp.h>

#include <cstdlib>

#include "auth/store.h"
#include "topics/topics.h"

namespace zolt::auth {
namespace {

constexpr const char* kLookupPrincipal =
    "SELECT id, client_id, username, principal_kind, password_hash, enabled, max_payload_bytes\n"
    "             FROM zolt_principals WHERE client_id = ?1 AND username = ?2";
constexpr const char* kSelectAcls =
    "SELECT action, topic_filter FROM zolt_acls WHERE principal_id = ?1 ORDER BY action, "
    "topic_filter";
constexpr const char* kSelectGrants =
    "SELECT topic_filter, delivery_mode, share_group\n"
    "         FROM zolt_subscription_grants\n"
    "         WHERE principal_id = ?1 ORDER BY topic_filter, delivery_mode, share_group";

}  // namespace

// Returns disabled principals too, so callers must check enabled themselves. A negative stored
// max_payload_bytes makes the whole lookup fail, whereas NULL gives an empty limit.
Result<std::optional<PrincipalRow>> lookup_principal(sqlite::Connection& db,
                                                     std::string_view client_id,
                                                     std::string_view username) {
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kLookupPrincipal));
  ZOLT_TRY_STATUS(stmt.bind(1, client_id));
  ZOLT_TRY_STATUS(stmt.bind(2, username));
  ZOLT_TRY(bool row, stmt.step());
  if (!row) return std::optional<PrincipalRow>{};
  PrincipalRow p;
  p.id = stmt.column_int64(0);
  p.client_id = stmt.column_text(1);
  p.username = stmt.column_text(2);
  p.principal_kind = stmt.column_text(3);
  p.password_hash = stmt.column_text(4);
  p.enabled = stmt.column_int64(5) != 0;
  ZOLT_TRY(p.max_payload_bytes, stmt.column_optional_u64(6, "max_payload_bytes"));
  return std::optional<PrincipalRow>(std::move(p));
}

// The ORDER BY clauses give the lists a fixed order, which matters for the grants because
// find_delivery_grant returns the first match.
Result<PolicyLists> read_policy_lists(sqlite::Connection& db, std::int64_t principal_id) {
  PolicyLists lists;
  {
    ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectAcls));
    ZOLT_TRY_STATUS(stmt.bind(1, principal_id));
    while (true) {
      ZOLT_TRY(bool row, stmt.step());
      if (!row) break;
      // Whatever isn't "publish" lands in the subscribe list; that holds because the table's CHECK
      // admits just the two actions. A third action would need its own branch here.
      auto& list = stmt.column_text(0) == "publish" ? lists.publish : lists.subscribe;
      list.push_back(stmt.column_text(1));
    }
  }
  ZOLT_TRY(auto stmt, sqlite::Statement::prepare(db, kSelectGrants));
  ZOLT_TRY_STATUS(stmt.bind(1, principal_id));
  while (true) {
    ZOLT_TRY(bool row, stmt.step());
    if (!row) break;
    lists.delivery_grants.push_back(
        {stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
  }
  return lists;
}

// Checks neither enabled nor the password; both callers do their checks before they get here. The
// row is only read, while the lists are moved into the new object.
Result<PrincipalPtr> load_principal_policy(sqlite::Connection& db, const PrincipalRow& row) {
  ZOLT_TRY(auto lists, read_policy_lists(db, row.id));
  auto principal = std::make_shared<AuthorizedPrincipal>();
  principal->max_payload_bytes = row.max_payload_bytes;
  principal->client_id = row.client_id;
  principal->username = row.username;
  principal->principal_kind = row.principal_kind;
  principal->publish_filters = std::move(lists.publish);
  principal->subscribe_filters = std::move(lists.subscribe);
  principal->delivery_grants = std::move(lists.delivery_grants);
  return PrincipalPtr(std::move(principal));
}

// A null pointer means that the credentials were refused, and an Error means that the store could
// not be read. Callers must keep the two apart, since a database failure says nothing about the
// password.
Result<PrincipalPtr> authenticate_principal(const std::filesystem::path& sqlite_path,
                                            std::string_view client_id, std::string_view username,
                                            std::string_view password) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto row, lookup_principal(db, client_id, username));
  // The cheap checks come first: a disabled principal never reaches the memory-hard hash.
  if (!row || !row->enabled) return PrincipalPtr{};
  if (!verify_password(password, row->password_hash)) return PrincipalPtr{};
  return load_principal_policy(db, *row);
}

// Takes no password, so it must serve only clients that have authenticated before. A null result
// tells the caller that the principal has been deleted or disabled since then.
Result<PrincipalPtr> reload_principal(const std::filesystem::path& sqlite_path,
                                      std::string_view client_id, std::string_view username) {
  ZOLT_TRY(auto db, open_database(sqlite_path));
  ZOLT_TRY(auto row, lookup_principal(db, client_id, username));
  if (!row || !row->enabled) return PrincipalPtr{};
  return load_principal_policy(db, *row);
}

// An empty requested_share_group asks for broadcast delivery, anything else for that exact group.
// A request for group "g1" passes over a shared grant for "g2", and over a broadcast grant, even
// when the topic filter is the same.
std::optional<DeliveryGrant> find_delivery_grant(const AuthorizedPrincipal& principal,
                                                 std::string_view requested_filter,
                                                 std::string_view requested_share_group) {
  for (const auto& grant : principal.delivery_grants) {
    const bool mode_matches =
        requested_share_group.empty()
            ? grant.delivery_mode == "broadcast" && grant.share_group.empty()
            : grant.delivery_mode == "shared" && grant.share_group == requested_share_group;
    // The grant's filter must cover the requested one, not the reverse, so the argument order is
    // essential: swapped, a narrow grant could admit a wider subscription.
    if (mode_matches && topics::filter_covers(grant.topic_filter, requested_filter)) return grant;
  }
  return std::nullopt;
}

// The zero bytes mark where one field ends. Client "ab" with user "c" and client "a" with user
// "bc" would otherwise feed the same bytes into the hash and share one key.
std::string auth_cache_key(std::string_view client_id, std::string_view username,
                           std::string_view password) {
  const std::string_view zero("\0", 1);
  return sha256_hex({client_id, zero, username, zero, password});
}

// Hashes the parts as one continuous stream, so {"ab", "c"} and {"a", "bc"} give the same result.
// Callers whose parts vary in length must add their own separators, as auth_cache_key and
// portal_token_hash do.
std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // From here on hashed short-circuits: after a null context or a failed step, no further digest
  // call runs and the check below aborts.
  bool hashed = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto part : parts) {
    hashed = hashed && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  hashed = hashed && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 32;
  EVP_MD_CTX_free(ctx);
  // A key that is not the digest would let unrelated secrets share a cache entry or a session
  // row; SHA-256 failing on memory input means the process cannot be trusted to go on.
  if (!hashed) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(length * 2);
  // Each byte yields its high and then its low four bits, so 0xa7 becomes "a7" and the 32 bytes
  // become 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0f]);
  }
  return key;
}

}  // namespace zolt::auth
