#include "portal/routes.h"

namespace zolt::portal {
namespace {

// The string elements of an array member, in order; nothing when it is absent or not an array.
std::vector<std::string> string_elements(const Json& body, const char* key) {
  std::vector<std::string> out;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string string_or(const Json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The members both bodies share, read in the order their failures are reported.
struct PrincipalFields {
  std::string client_id;
  std::string username;
  std::string principal_kind;
  std::optional<std::uint64_t> max_payload_bytes;
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  std::vector<auth::DeliveryGrant> delivery_grants;
};

Result<PrincipalFields> parse_principal_fields(const Json& body) {
  PrincipalFields fields;
  ZOLT_TRY(fields.client_id, required_string(body, "clientId"));
  ZOLT_TRY(fields.username, required_string(body, "username"));
  ZOLT_TRY(fields.principal_kind, required_string(body, "principalKind"));
  // Only a non-negative integer that fits 64 bits is a limit: negative, fractional, textual and
  // null values all mean none, as the page sends an empty field.
  if (const auto it = body.find("maxPayloadBytes"); it != body.end() && it->is_number_unsigned())
    fields.max_payload_bytes = it->get<std::uint64_t>();
  fields.publish = string_elements(body, "publish");
  fields.subscribe = string_elements(body, "subscribe");
  const auto grants = body.find("deliveryGrants");
  if (grants != body.end() && grants->is_array()) {
    for (const auto& element : *grants) {
      if (auto grant = parse_delivery_grant(element)) fields.delivery_grants.push_back(*grant);
    }
  } else {
    fields.delivery_grants = auth::default_broadcast_grants(fields.subscribe);
  }
  return fields;
}

// Only a JSON false disables: absent, null, "false" and the like all leave the principal enabled.
bool enabled_member(const Json& body) {
  const auto enabled = body.find("enabled");
  return enabled == body.end() || !enabled->is_boolean() || enabled->get<bool>();
}

}  // namespace

std::optional<auth::DeliveryGrant> parse_delivery_grant(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto filter = element.find("topicFilter");
  if (filter == element.end() || !filter->is_string()) return std::nullopt;
  return auth::DeliveryGrant{filter->get<std::string>(),
                             string_or(element, "deliveryMode", "broadcast"),
                             string_or(element, "shareGroup", "")};
}

Result<auth::PrincipalUpdate> parse_principal_update(const Json& body) {
  ZOLT_TRY(PrincipalFields fields, parse_principal_fields(body));
  return auth::PrincipalUpdate{
      std::move(fields.client_id),      std::move(fields.username),
      std::move(fields.principal_kind), enabled_member(body),
      fields.max_payload_bytes,         std::move(fields.publish),
      std::move(fields.subscribe),      std::move(fields.delivery_grants),
  };
}

Result<auth::PrincipalProvision> parse_principal_provision(const Json& body, std::string password) {
  ZOLT_TRY(PrincipalFields fields, parse_principal_fields(body));
  return auth::PrincipalProvision{
      std::move(fields.client_id), std::move(fields.username),
      std::move(password),         std::move(fields.principal_kind),
      fields.max_payload_bytes,    std::move(fields.publish),
      std::move(fields.subscribe), std::move(fields.delivery_grants),
      enabled_member(body),
  };
}

}  // namespace zolt::portal
