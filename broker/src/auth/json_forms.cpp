/*
 * Turns principal records and their delivery grants into JSON objects with fixed camelCase keys,
 * the grants nested inside the principal.
 */
#include "auth/auth.h"

namespace zolt::auth {

Json delivery_grants_json(const std::vector<DeliveryGrant>& grants) {
  // Starting from an explicit array makes a principal without grants show [] and not null.
  Json array = Json::array();
  for (const auto& grant : grants) {
    array.push_back({{"deliveryMode", grant.delivery_mode},
                     {"shareGroup", grant.share_group},
                     {"topicFilter", grant.topic_filter}});
  }
  return array;
}

Json principal_json(const PrincipalRecord& record) {
  // An unset payload limit is written as null, while a set limit of 0 stays 0.
  return {{"clientId", record.client_id},
          {"deliveryGrants", delivery_grants_json(record.delivery_grants)},
          {"enabled", record.enabled},
          {"maxPayloadBytes",
           record.max_payload_bytes ? Json(*record.max_payload_bytes) : Json(nullptr)},
          {"principalKind", record.principal_kind},
          {"publish", record.publish},
          {"subscribe", record.subscribe},
          {"username", record.username}};
}

}  // namespace zolt::auth
