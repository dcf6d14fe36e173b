/*
 * Writes one info event per logged record, telling who sent what to whom and how large it was. A
 * header, parsed as Json or as a FlatHeader, is first reduced to a LoggedHeader of views; the
 * log_communication overloads then add the principal and the peer's texts and end in one function
 * that emits. Nothing is copied from the header, so it must outlive the call. Each overload asks
 * communication_logged() first, which keeps a disabled log cheap. The one shared store is a
 * per-thread cache of address texts, which needs no lock.
 */
#include "broker/communication.h"

#include <array>
#include <shared_mutex>

#include "common/event.h"

namespace zolt::broker {
namespace {

// Stands in for a name that neither the principal nor the header supplies.
constexpr std::string_view kUnauthenticated = "<unauthenticated>";

// A missing member, one of another type and an empty string all give an empty view. That suits
// topic and requestId, which are left out of the event when empty.
std::string_view nonempty_string_member(const Json& header, const char* key) {
  if (!header.is_object()) return {};
  auto it = header.find(key);
  if (it == header.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Keeps "absent" apart from "empty": an absent clientId is later replaced by the placeholder,
// while an empty one is logged as empty.
std::optional<std::string_view> string_member(const Json& header, const char* key) {
  if (!header.is_object()) return std::nullopt;
  auto it = header.find(key);
  if (it == header.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The texts of one remote address, kept per thread: every record of a session names the same
// peer, so its texts are formatted once rather than twice per record.
struct RemoteTexts {
  asio::ip::address address;
  std::uint16_t port = 0;
  bool filled = false;
  std::string remote;  // endpoint_text
  std::string ip;      // the address alone
};

// The reference stays good until the same thread looks up another peer that falls in the same
// slot, so it must not be kept across a co_await.
const RemoteTexts& remote_texts(const asio::ip::address& address, std::uint16_t port) {
  // Direct-mapped: a worker serves a few hundred peers at most between two of its own records,
  // and a miss only formats again.
  constexpr std::size_t kSlots = 256;
  thread_local std::array<RemoteTexts, kSlots> cache;
  std::size_t hash = port * 0x9e3779b9u;
  if (address.is_v4()) {
    hash ^= address.to_v4().to_uint();
  } else {
    for (const unsigned char byte : address.to_v6().to_bytes()) hash = hash * 31 + byte;
  }
  RemoteTexts& slot = cache[(hash ^ (hash >> 13)) % kSlots];
  // The whole key is compared, not the hash, so two peers sharing a slot overwrite each other's
  // texts but never get the wrong ones.
  if (!slot.filled || slot.port != port || slot.address != address) {
    slot.address = address;
    slot.port = port;
    slot.filled = true;
    slot.remote = endpoint_text(address, port);
    slot.ip = address.to_string();
  }
  return slot;
}

}  // namespace

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool communication_logged() {
  using events::Level;
  // The question that needs only the level comes first; a no there skips the one that also takes
  // the target.
  return events::maybe_enabled(Level::kInfo) && events::enabled(Level::kInfo, kTarget);
}

// The views point into the header's own strings: it must neither change nor be destroyed while the
// result is in use.
LoggedHeader logged_header_of(const Json& header) {
  return {nonempty_string_member(header, "topic"), nonempty_string_member(header, "requestId"),
          string_member(header, "clientId"), string_member(header, "username")};
}

LoggedHeader logged_header_of(const protocol::FlatHeader& header) {
  using Kind = protocol::FlatHeader::Kind;
  const auto text = [&header](std::string_view key) -> std::optional<std::string_view> {
    const protocol::FlatHeader::Member* member = header.find(key);
    // A number or other kind under one of these keys counts as missing, so both header forms log
    // alike.
    if (member == nullptr || member->kind != Kind::kString) return std::nullopt;
    return member->text;
  };
  return {text("topic").value_or(""), text("requestId").value_or(""), text("clientId"),
          text("username")};
}

void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const Json& header, protocol::RecordType type,
                       bool encrypted, std::uint64_t header_bytes, std::uint64_t payload_bytes,
                       std::uint64_t wire_bytes) {
  // Tested before the arguments below are built, which saves four member lookups per record when
  // the log is off.
  if (!communication_logged()) return;
  log_communication(direction, protocol, remote_ip, remote_port, session, logged_header_of(header),
                    type, encrypted, header_bytes, payload_bytes, wire_bytes);
}

void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const LoggedHeader& header,
                       protocol::RecordType type, bool encrypted, std::uint64_t header_bytes,
                       std::uint64_t payload_bytes, std::uint64_t wire_bytes) {
  if (!communication_logged()) return;
  // Read under the session's lock rather than copied out: the sessions of one principal share
  // its count of owners, and every worker bumping it for every record meets on one cache line.
  const LoggedPrincipal principal(session);
  // The local principal has to live until this call returns, because the event's name fields are
  // views of its strings.
  log_communication(direction, protocol, remote_ip, remote_port, session, principal, header, type,
                    encrypted, header_bytes, payload_bytes, wire_bytes);
}

void log_communication(std::string_view direction, std::string_view protocol,
                       const asio::ip::address& remote_ip, std::uint16_t remote_port,
                       const Session& session, const LoggedPrincipal& logged_principal,
                       const LoggedHeader& header, protocol::RecordType type, bool encrypted,
                       std::uint64_t header_bytes, std::uint64_t payload_bytes,
                       std::uint64_t wire_bytes) {
  using events::Level;
  if (!communication_logged()) return;
  const std::string_view topic = header.topic;
  const std::string_view request_id = header.request_id;
  const auth::AuthorizedPrincipal* principal = logged_principal.get();
  std::string_view client_id = kUnauthenticated;
  std::string_view username = kUnauthenticated;
  std::string_view kind = kUnauthenticated;
  // Once a principal is installed its names win, whatever the header says.
  if (principal) {
    client_id = principal->client_id;
    username = principal->username;
    kind = principal->principal_kind;
  } else {
    // These are names the sender only claims. A header with clientId "dev1" and no username logs
    // "dev1" and "<unauthenticated>"; the kind keeps the placeholder, which marks the claim as
    // unproven.
    client_id = header.client_id.value_or(kUnauthenticated);
    username = header.username.value_or(kUnauthenticated);
  }
  const RemoteTexts& texts = remote_texts(remote_ip, remote_port);
  const std::string_view remote = texts.remote;
  const std::string_view ip = texts.ip;
  const std::string_view record = protocol::record_type_name(type);
  // The field list is fixed; only the two optional tail fields vary.
#define ZOLT_COMMUNICATION_FIELDS                                                             \
  events::Field{"direction", direction}, events::Field{"protocol", protocol},                 \
      events::Field{"connection_id", session.connection_id}, events::Field{"remote", remote}, \
      events::Field{"remote_ip", ip}, events::Field{"remote_port", remote_port},              \
      events::Field{"client_id", client_id}, events::Field{"username", username},             \
      events::Field{"principal_kind", kind}, events::Field{"record", record},                 \
      events::Field{"encrypted", encrypted}, events::Field{"header_bytes", header_bytes},     \
      events::Field{"payload_bytes", payload_bytes}, events::Field {                          \
    "wire_bytes", wire_bytes                                                                  \
  }
  constexpr std::string_view kMessage = "ZOLT communication";
  // The fields go in as a braced list whose length is fixed when compiled, hence one call per
  // combination: 14 fields, 15 with a topic or a request id, 16 with both.
  if (!topic.empty() && !request_id.empty()) {
    events::emit(Level::kInfo, kTarget, kMessage,
                 {ZOLT_COMMUNICATION_FIELDS, events::Field{"topic", topic},
                  events::Field{"request_id", request_id}});
  } else if (!topic.empty()) {
    events::emit(Level::kInfo, kTarget, kMessage,
                 {ZOLT_COMMUNICATION_FIELDS, events::Field{"topic", topic}});
  } else if (!request_id.empty()) {
    events::emit(Level::kInfo, kTarget, kMessage,
                 {ZOLT_COMMUNICATION_FIELDS, events::Field{"request_id", request_id}});
  } else {
    events::emit(Level::kInfo, kTarget, kMessage, {ZOLT_COMMUNICATION_FIELDS});
  }
#undef ZOLT_COMMUNICATION_FIELDS
}

}  // namespace zolt::broker
