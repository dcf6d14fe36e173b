// The rules every principal written to the store satisfies. Lengths count bytes (the messages say
// "characters"); only the blank test trims.
#include <algorithm>

#include "auth/auth.h"
#include "auth/store.h"
#include "common/text.h"
#include "topics/topics.h"

namespace zolt::auth {
namespace {

// The size is that of the untrimmed text: 127 letters and two trailing spaces make 129 bytes and
// fail a limit of 128. With two-byte characters, 64 fit and 65 do not.
bool within(std::string_view text, std::size_t max_bytes) {
  return !is_blank(text) && text.size() <= max_bytes;
}

// Code points 0 to 31 and 127 to 159; the C1 range arrives as the two bytes C2 80 .. C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, byte C2 would be negative and pass the "< 0x20" test below, so
    // ordinary non-ASCII text would be refused.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C2 alone decides nothing, as it also leads printable characters: C2 85 is refused, C2 A9
    // passes. The bound keeps a C2 in last place from reading past the end.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Status validate_identity(std::string_view client_id, std::string_view username) {
  if (!within(client_id, 128)) return Error("client_id must be 1-128 characters");
  if (!within(username, 128)) return Error("username must be 1-128 characters");
  return {};
}

}  // namespace

// Takes only the password's length, so the text need not be passed here. The first broken rule is
// the one reported, in the order client id, user name, password, kind; 11 bytes are refused, 12
// accepted.
Status validate_principal_fields(std::string_view client_id, std::string_view username,
                                 std::size_t password_bytes, std::string_view principal_kind) {
  ZOLT_TRY_STATUS(validate_identity(client_id, username));
  if (password_bytes < 12) return Error("password must be at least 12 characters");
  if (!within(principal_kind, 64)) return Error("principal_kind must be 1-64 characters");
  return {};
}

// The update has no password: the same rules and messages without the password one.
Status validate_update_fields(std::string_view client_id, std::string_view username,
                              std::string_view principal_kind) {
  ZOLT_TRY_STATUS(validate_identity(client_id, username));
  if (!within(principal_kind, 64)) return Error("principal_kind must be 1-64 characters");
  return {};
}

Status validate_principal_policy(const std::vector<std::string>& publish,
                                 const std::vector<std::string>& subscribe,
                                 const std::vector<DeliveryGrant>& delivery_grants) {
  // Both lists go through the same test, publish first, so an invalid filter is reported before
  // any grant is looked at.
  for (const auto* list : {&publish, &subscribe}) {
    for (const auto& filter : *list) {
      if (!topics::is_valid_topic_filter(filter)) {
        return Error::format("invalid ZOLT topic filter: {}", filter);
      }
    }
  }
  for (const auto& grant : delivery_grants) {
    // The match is on equal text, not on topic matching: a grant for a narrower filter is refused
    // even if a listed one covers it. Publish filters do not count.
    if (std::find(subscribe.begin(), subscribe.end(), grant.topic_filter) == subscribe.end()) {
      return Error("subscription grant must reference a subscribe ACL");
    }
    // The filter equals a subscribe entry that passed above, so what this call can still refuse is
    // the mode or the share group.
    ZOLT_TRY_STATUS(validate_delivery_grant(grant));
  }
  return {};
}

Status validate_delivery_grant(const DeliveryGrant& grant) {
  if (!topics::is_valid_topic_filter(grant.topic_filter)) {
    return Error("invalid subscription grant topic filter");
  }
  // Modes are compared exactly, case included: "Broadcast" falls through to the last error.
  if (grant.delivery_mode == "broadcast") {
    if (!grant.share_group.empty()) {
      return Error("broadcast subscription grants cannot have a share group");
    }
    return {};
  }
  if (grant.delivery_mode == "shared") {
    // The limit counts bytes, so 128 pass and 129 fail. The size is tested before the scan, which
    // therefore runs over 128 bytes at most.
    if (grant.share_group.empty() || grant.share_group.size() > 128 ||
        has_control_character(grant.share_group)) {
      return Error("shared subscription grants require a valid share group");
    }
    return {};
  }
  return Error("delivery mode must be broadcast or shared");
}

// Keeps order and repeats, and does not check the filters. Since write_acls_and_grants fails on a
// repeated grant, a list meant for it must hold distinct filters.
std::vector<DeliveryGrant> default_broadcast_grants(const std::vector<std::string>& subscribe) {
  std::vector<DeliveryGrant> grants;
  grants.reserve(subscribe.size());
  for (const auto& filter : subscribe) grants.push_back({filter, "broadcast", ""});
  return grants;
}

}  // namespace zolt::auth
