// The principal routes and their body rules against a real store in a temporary directory, the
// generated secrets, and the pure pieces of the monitoring routes.
#include <gtest/gtest.h>

#include <memory>

#include "auth_test_support.h"
#include "common/base64url.h"
#include "common/blocking_pool.h"
#include "common/ed25519_pem.h"
#include "portal/routes.h"

namespace zolt::portal {
namespace {

using auth::DeliveryGrant;
using auth::test::run_awaitable;

const std::vector<DeliveryGrant> kNoGrants;

struct Reply {
  std::uint16_t status = 0;
  Json body;
};
DeliveryGrant broadcast(std::string filter) {
  return {std::move(filter), "broadcast", ""};
}

// ---- Body rules ----------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string body;
  std::string error;  // empty: parses
  std::optional<std::uint64_t> limit = std::nullopt;
  std::vector<std::string> subscribe = {};
  std::vector<DeliveryGrant> grants = {};
  bool enabled = true;
};

const std::string kIds = R"("clientId":" c ","username":"u","principalKind":"client")";

TEST(PortalPrincipalBody, RulesOfTheUpdateBody) {
  const BodyCase cases[] = {
      {"not an object", "[1]", "clientId is required"},
      {"all missing: clientId first", "{}", "clientId is required"},
      {"blank clientId", R"({"clientId":" \u3000","username":"u","principalKind":"k"})",
       "clientId is required"},
      {"numeric username", R"({"clientId":"c","username":7,"principalKind":"k"})",
       "username is required"},
      {"kind missing", R"({"clientId":"c","username":"u"})", "principalKind is required"},
      {"grants absent: broadcast per subscribe filter",
       "{" + kIds + R"(,"subscribe":["a/#",5,"b"]})",
       "",
       std::nullopt,
       {"a/#", "b"},
       {broadcast("a/#"), broadcast("b")}},
      {"grants not an array: the default grants",
       "{" + kIds + R"(,"subscribe":["a"],
       "deliveryGrants":{"topicFilter":"a"}})",
       "",
       std::nullopt,
       {"a"},
       {broadcast("a")}},
      {"grants empty: none",
       "{" + kIds + R"(,"subscribe":["a"],"deliveryGrants":[]})",
       "",
       std::nullopt,
       {"a"},
       kNoGrants},
      {"grant elements dropped and defaulted",
       "{" + kIds + R"(,"subscribe":["a"],"deliveryGrants":[{"deliveryMode":"shared"},
       {"topicFilter":3},"a",{"topicFilter":"a"},
       {"topicFilter":"a","deliveryMode":"shared","shareGroup":"g"}]})",
       "",
       std::nullopt,
       {"a"},
       {broadcast("a"), {"a", "shared", "g"}}},
      {"limit 65536", "{" + kIds + R"(,"maxPayloadBytes":65536})", "", 65536},
      {"limit 0", "{" + kIds + R"(,"maxPayloadBytes":0})", "", 0},
      {"limit u64 max", "{" + kIds + R"(,"maxPayloadBytes":18446744073709551615})", "",
       18446744073709551615ull},
      {"limit beyond 64 bits", "{" + kIds + R"(,"maxPayloadBytes":18446744073709551616})", ""},
      {"limit -1", "{" + kIds + R"(,"maxPayloadBytes":-1})", ""},
      {"limit 1.5", "{" + kIds + R"(,"maxPayloadBytes":1.5})", ""},
      {"limit as text", "{" + kIds + R"(,"maxPayloadBytes":"65536"})", ""},
      {"limit null", "{" + kIds + R"(,"maxPayloadBytes":null})", ""},
      {"enabled false", "{" + kIds + R"(,"enabled":false})", "", std::nullopt, {}, {}, false},
      {"enabled as text means true", "{" + kIds + R"(,"enabled":"false"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = parse_json(c.body);
    ASSERT_TRUE(json.ok()) << c.body;
    auto update = parse_principal_update(*json);
    if (!c.error.empty()) {
      ASSERT_FALSE(update.ok());
      EXPECT_EQ(update.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(update.ok()) << update.error().message();
    EXPECT_EQ(update->client_id, " c ");  // as sent, untrimmed
    EXPECT_EQ(update->max_payload_bytes, c.limit);
    EXPECT_EQ(update->subscribe, c.subscribe);
    EXPECT_EQ(update->delivery_grants, c.grants);
    EXPECT_EQ(update->enabled, c.enabled);
  }
}

TEST(PortalPrincipalBody, ProvisionTakesTheGivenPasswordAndIgnoresOneInTheBody) {
  auto json = parse_json("{" + kIds + R"(,"password":"from-browser","publish":["p",1]})");
  ASSERT_TRUE(json.ok());
  auto provision = parse_principal_provision(*json, "generated-password");
  ASSERT_TRUE(provision.ok());
  EXPECT_EQ(provision->password, "generated-password");
  EXPECT_EQ(provision->publish, std::vector<std::string>{"p"});
  EXPECT_TRUE(provision->enabled);
}

TEST(PortalPrincipalBody, OnlyAJsonFalseProvisionsADisabledPrincipal) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {R"(,"enabled":true)", true},
      {R"(,"enabled":false)", false},
      {R"(,"enabled":"false")", true},
      {R"(,"enabled":0)", true},
      {R"(,"enabled":null)", true},
  };
  for (const auto& [member, enabled] : cases) {
    SCOPED_TRACE(member);
    auto json = parse_json("{" + kIds + member + "}");
    ASSERT_TRUE(json.ok());
    auto provision = parse_principal_provision(*json, "generated-password");
    ASSERT_TRUE(provision.ok());
    EXPECT_EQ(provision->enabled, enabled);
  }
}

// ---- Generated secrets -------------------------------------------------------------------

TEST(PortalSecrets, PasswordIs24RandomBytesIn32Characters) {
  auto a = generate_principal_password();
  auto b = generate_principal_password();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(a->str(), b->str());
  auto bytes = base64url_decode(a->view());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 24u);
}

TEST(PortalSecrets, ServiceKeyPemCarriesTheNamedPublicKey) {
  auto pair = generate_service_key_pair();
  ASSERT_TRUE(pair.ok()) << pair.error().joined();
  EXPECT_EQ(pair->public_key.size(), 43u);
  const std::string_view pem = pair->private_key_pem.view();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\r\n"));
  EXPECT_EQ(pem.find("\n"), pem.find("\r\n") + 1);
  auto decoded = decode_ed25519_pkcs8_pem(pem);
  ASSERT_TRUE(decoded.ok()) << decoded.error().joined();
  EXPECT_EQ(base64url_encode(decoded->public_key), pair->public_key);
}

// ---- Principal routes against a real store -----------------------------------------------

class PortalPrincipalRoutes : public auth::test::TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(auth::initialize_schema(db_).ok());
    auth::test::insert_principal(db_, "zolt-admin", "admin", "administrator");
    auth::CredentialServiceOptions options;
    options.sqlite_path = db_;
    auto created = run_awaitable(io_, auth::CredentialService::create(options, pool_));
    ASSERT_TRUE(created.ok()) << created.error().joined();
    credentials_.emplace(std::move(created).value());
  }
  void TearDown() override {
    credentials_.reset();
    TempDirTest::TearDown();
  }

  // The handler's answer: its status and parsed body, or its error.
  Result<Reply> run(asio::awaitable<RouteResult> (*handler)(RouteContext), std::string body = {}) {
    auto request = std::make_shared<PortalRequest>();
    request->body = std::move(body);
    RouteContext context{PortalState{log_store::LogStore(nullptr), *credentials_, nullptr, false},
                         request,
                         {"zolt-admin", "admin", "csrf", 0},
                         "token",
                         "portal:zolt-admin:admin"};
    auto answer = run_awaitable(io_, handler(std::move(context)));
    if (!answer.ok()) return std::move(answer).error();
    return Reply{answer->status, Json::parse(answer->body)};
  }
  Result<Reply> create(const std::string& body) { return run(create_principal_route, body); }
  Result<Reply> update(const std::string& body) { return run(update_principal_route, body); }
  Result<Reply> remove(const std::string& body) { return run(delete_principal_route, body); }
  Json listed(const std::string& client_id) {
    auto list = run(list_principals_route);
    EXPECT_TRUE(list.ok());
    for (const auto& p : list->body)
      if (p["clientId"] == client_id) return p;
    return nullptr;
  }
  std::string audit_count() {
    return auth::test::scalar(db_, "SELECT count(*) FROM zolt_credential_audit");
  }

  asio::io_context io_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  std::optional<auth::CredentialService> credentials_;
};

TEST_F(PortalPrincipalRoutes, CreateShowsThePasswordOnceAndTheListShowsTheRules) {
  auto created = create(R"({"clientId":"c1","username":"u1","principalKind":"client",
      "maxPayloadBytes":65536,"publish":["p/#"],"subscribe":["s/#","t"],
      "deliveryGrants":[{"topicFilter":"s/#","deliveryMode":"shared","shareGroup":"g"}]})");
  ASSERT_TRUE(created.ok()) << created.error().joined();
  EXPECT_EQ(created->status, 201);
  ASSERT_EQ(created->body.size(), 1u);
  const std::string password = created->body["password"];
  EXPECT_EQ(password.size(), 32u);

  EXPECT_EQ(listed("c1"), Json::parse(R"({"clientId":"c1","deliveryGrants":[
      {"deliveryMode":"shared","shareGroup":"g","topicFilter":"s/#"}],"enabled":true,
      "maxPayloadBytes":65536,"principalKind":"client","publish":["p/#"],
      "subscribe":["s/#","t"],"username":"u1"})"));
  auto auth = run_awaitable(io_, credentials_->authenticate("c1", "u1", password));
  EXPECT_TRUE(auth.principal);
  EXPECT_EQ(auth::test::scalar(db_, "SELECT actor FROM zolt_credential_audit"),
            "portal:zolt-admin:admin");

  // Without deliveryGrants every subscribe filter gets a broadcast grant; with [] none.
  ASSERT_TRUE(create(R"({"clientId":"c2","username":"u","principalKind":"client",
      "subscribe":["a","b"]})")
                  .ok());
  EXPECT_EQ(listed("c2")["deliveryGrants"].size(), 2u);
  ASSERT_TRUE(create(R"({"clientId":"c3","username":"u","principalKind":"client",
      "subscribe":["a"],"deliveryGrants":[]})")
                  .ok());
  EXPECT_EQ(listed("c3")["deliveryGrants"], Json::array());
  EXPECT_EQ(listed("c3")["maxPayloadBytes"], nullptr);
}

TEST_F(PortalPrincipalRoutes, RefusalsCarryTheirMessageAndWriteNothing) {
  const std::string before = audit_count();
  const struct {
    const char* name;
    Result<Reply> (PortalPrincipalRoutes::*route)(const std::string&);
    std::string body;
    std::string error;
  } cases[] = {
      {"create, not JSON", &PortalPrincipalRoutes::create, "{", "invalid principal JSON"},
      {"create, nested too deep", &PortalPrincipalRoutes::create,
       std::string(100000, '[') + std::string(100000, ']'), "invalid principal JSON"},
      {"update, not JSON", &PortalPrincipalRoutes::update, "", "invalid principal JSON"},
      {"delete, not JSON", &PortalPrincipalRoutes::remove, "nope", "invalid principal JSON"},
      {"create, no kind", &PortalPrincipalRoutes::create, R"({"clientId":"c","username":"u"})",
       "principalKind is required"},
      {"delete, blank user", &PortalPrincipalRoutes::remove, R"({"clientId":"c","username":" "})",
       "username is required"},
      {"store validation", &PortalPrincipalRoutes::create,
       R"({"clientId":"c","username":"u","principalKind":"client","subscribe":["a/#/b"]})",
       "invalid ZOLT topic filter: a/#/b"},
      {"grant without its subscribe ACL", &PortalPrincipalRoutes::create,
       R"({"clientId":"c","username":"u","principalKind":"client","subscribe":["a"],
           "deliveryGrants":[{"topicFilter":"b"}]})",
       "subscription grant must reference a subscribe ACL"},
      {"update of an unknown principal", &PortalPrincipalRoutes::update,
       R"({"clientId":"c","username":"u","principalKind":"client"})", "ZOLT principal not found"},
      {"demote oneself", &PortalPrincipalRoutes::update,
       R"({"clientId":"zolt-admin","username":"admin","principalKind":"client"})",
       "the current administrator cannot be demoted or disabled from the portal"},
      {"disable oneself", &PortalPrincipalRoutes::update,
       R"({"clientId":"zolt-admin","username":"admin","principalKind":"administrator",
           "enabled":false})",
       "the current administrator cannot be demoted or disabled from the portal"},
      {"re-provision oneself disabled", &PortalPrincipalRoutes::create,
       R"({"clientId":"zolt-admin","username":"admin","principalKind":"administrator",
           "enabled":false})",
       "the current administrator cannot be demoted or disabled from the portal"},
      {"re-provision oneself as another kind", &PortalPrincipalRoutes::create,
       R"({"clientId":"zolt-admin","username":"admin","principalKind":"client"})",
       "the current administrator cannot be demoted or disabled from the portal"},
      {"delete oneself", &PortalPrincipalRoutes::remove,
       R"({"clientId":"zolt-admin","username":"admin"})",
       "the current administrator cannot be deleted from the portal"},
      // A trailing space is another principal: it passes the self-protection and reaches the
      // store.
      {"delete oneself with a trailing space", &PortalPrincipalRoutes::remove,
       R"({"clientId":"zolt-admin ","username":"admin"})", "ZOLT principal not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = (this->*c.route)(c.body);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.error);
  }
  EXPECT_EQ(audit_count(), before);
  EXPECT_EQ(listed("zolt-admin")["principalKind"], "administrator");
  EXPECT_EQ(listed("zolt-admin")["enabled"], true);
}

TEST_F(PortalPrincipalRoutes, TheSignedInAdministratorMayKeepItselfAndReprovisionItself) {
  // enabled absent means true, so this update keeps the administrator as it is.
  auto kept = update(R"({"clientId":"zolt-admin","username":"admin",
      "principalKind":"administrator","publish":["x"]})");
  ASSERT_TRUE(kept.ok()) << kept.error().joined();
  EXPECT_EQ(kept->body, Json({{"ok", true}}));
  EXPECT_EQ(listed("zolt-admin")["publish"], Json::array({"x"}));

  auto created = create(R"({"clientId":"zolt-admin","username":"admin",
      "principalKind":"administrator"})");
  ASSERT_TRUE(created.ok()) << created.error().joined();
  const std::string password = created->body["password"];
  EXPECT_TRUE(
      run_awaitable(io_, credentials_->authenticate("zolt-admin", "admin", password)).principal);
  EXPECT_EQ(auth::test::scalar(db_,
                               "SELECT event_type FROM zolt_credential_audit ORDER BY id "
                               "DESC LIMIT 1"),
            "principal_reprovisioned");
}

TEST_F(PortalPrincipalRoutes, CreateHonoursEnabledOnCreationAndReprovisioning) {
  auto created = create(R"({"clientId":"c","username":"u","principalKind":"worker",
      "enabled":false})");
  ASSERT_TRUE(created.ok()) << created.error().joined();
  EXPECT_EQ(listed("c")["enabled"], false);
  // A disabled principal cannot authenticate with the password it was just given.
  EXPECT_FALSE(run_awaitable(io_, credentials_->authenticate("c", "u", created->body["password"]))
                   .principal);

  // Re-provisioning sets the flag as sent: absent enables again, false disables again.
  ASSERT_TRUE(create(R"({"clientId":"c","username":"u","principalKind":"worker"})").ok());
  EXPECT_EQ(listed("c")["enabled"], true);
  ASSERT_TRUE(create(R"({"clientId":"c","username":"u","principalKind":"worker",
      "enabled":false})")
                  .ok());
  EXPECT_EQ(listed("c")["enabled"], false);
  EXPECT_EQ(listed("c")["principalKind"], "worker");
}

TEST_F(PortalPrincipalRoutes, UpdateAndDeleteReachTheStore) {
  ASSERT_TRUE(create(R"({"clientId":"c","username":"u","principalKind":"client",
      "publish":["p"]})")
                  .ok());
  ASSERT_TRUE(update(R"({"clientId":"c","username":"u","principalKind":"sensor",
      "enabled":false,"maxPayloadBytes":10})")
                  .ok());
  EXPECT_EQ(listed("c"), Json::parse(R"({"clientId":"c","deliveryGrants":[],"enabled":false,
      "maxPayloadBytes":10,"principalKind":"sensor","publish":[],"subscribe":[],
      "username":"u"})"));
  auto removed = remove(R"({"clientId":"c","username":"u"})");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->body, Json({{"ok", true}}));
  EXPECT_EQ(listed("c"), nullptr);
}

TEST(PortalDashboard, CountsPrincipalsAndNamesWhatTheBrokerRuns) {
  struct Case {
    bool tls, aes, plaintext;
    const char* transport;
  };
  const Case cases[] = {
      {true, true, false, "TLS + ZOLT AES"},
      {true, false, false, "TLS"},
      {false, true, false, "ZOLT AES-only mode (TLS off)"},
      {false, false, true, "Plaintext TCP/UDP (TLS and ZOLT AES off, insecure opt-in)"},
  };
  std::vector<auth::PrincipalRecord> principals(3);
  principals[0].enabled = false;
  principals[2].enabled = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    config::BrokerConfig config;
    config.tls.enabled = c.tls;
    config.encryption.enabled = c.aes;
    config.transport.allow_insecure_tcp_udp = c.plaintext;
    for (const bool portal_tls : {false, true}) {
      EXPECT_EQ(dashboard_json(principals, config, portal_tls),
                Json({{"enabledPrincipals", 1},
                      {"portal", portal_tls ? "HTTPS \u2014 TLS 1.3 with the portal certificate"
                                            : "HTTP \u2014 private-network setup only"},
                      {"principals", 3},
                      {"transport", c.transport}}));
    }
  }
  EXPECT_EQ(dashboard_json({}, config::BrokerConfig{}, false)["principals"], 0);
}

// ---- Log request ---------------------------------------------------------------------------

TEST(PortalLogRequest, KeysSetTheirFiltersAndTheDayDefaultsToToday) {
  const log_store::LogQuery none = log_query_from({{"unknown", "x"}, {"Level", "x"}});
  EXPECT_FALSE(none.level || none.client_id || none.connection_id || none.principal_kind ||
               none.remote_ip || none.request_id || none.username || none.search);
  const log_store::LogQuery all = log_query_from({{"level", "warn"},
                                                  {"client_id", ""},
                                                  {"connection_id", "k"},
                                                  {"principal_kind", "client"},
                                                  {"remote_ip", "127"},
                                                  {"request_id", "r"},
                                                  {"username", "u"},
                                                  {"search", "s"}});
  EXPECT_EQ(all.level, "warn");
  EXPECT_EQ(all.client_id, "");  // an empty value filters on the field's presence
  EXPECT_EQ(all.connection_id, "k");
  EXPECT_EQ(all.principal_kind, "client");
  EXPECT_EQ(all.remote_ip, "127");
  EXPECT_EQ(all.request_id, "r");
  EXPECT_EQ(all.username, "u");
  EXPECT_EQ(all.search, "s");

  EXPECT_EQ(log_day_from({}), log_store::today_log_day());
  EXPECT_EQ(log_day_from({{"day", "../x"}}), "../x");  // refused by the query, not here
}

}  // namespace
}  // namespace zolt::portal
