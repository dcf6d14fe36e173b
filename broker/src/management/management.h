// The management API "ZOLT-MGMT/1": a registered management service logs in over TCP with an
// Ed25519 signature over a fresh challenge, agrees an AES-256-GCM session key with the broker's
// static X25519 management key, and then lists, provisions, updates and deletes principals inside
// its policy through sealed, numbered frames, one reply per request. Changes go through the
// `CredentialService` facades with the service's id as the audit actor, so live sessions of a
// changed principal reload their rules.
//
// One task accepts; one task per connection runs the login and the request loop and logs WARN
// "ZOLT management connection rejected" with the failure's outermost message when the connection
// ends with one. Connections awaiting their login are admitted per address and in total
// (common/admission.h); a logged-in service never counts. No key, password or signature
// reaches an event or an error text; a provisioned password travels only inside a sealed reply.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "common/admission.h"
#include "common/error.h"
#include "common/json.h"
#include "config/config.h"

namespace zolt::management {

inline constexpr const char* kManagementTarget = "zolt_broker::management";

// Accepts until an accept fails (or the task is cancelled) and returns that failure; logs nothing
// of its own end. Each accepted socket gets a detached connection task on the listener's
// executor; one that admission refuses is closed at once, with the WARN event (error: why, and
// `refused`: how many since the last such warning) at most once per interval. `listener` is
// shared so that the shutdown can close it.
asio::awaitable<Error> run_management_listener(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                               config::ManagementConfig config,
                                               auth::CredentialService credentials);

// One connection: the login, then the request loop until the peer ends the stream between two
// frames; a failure is logged as the WARN event. `ticket` is released at the login and dropped
// with the connection. Never throws.
asio::awaitable<void> run_management_connection(asio::ip::tcp::socket socket, std::string remote,
                                                config::ManagementConfig config,
                                                auth::CredentialService credentials,
                                                AdmissionTicket ticket);

// Delivery grants in the snake_case form of provision results: {delivery_mode, share_group,
// topic_filter}. Principal objects are the store's own `auth::principal_json`.
Json delivery_grants_snake_json(const std::vector<auth::DeliveryGrant>& grants);

}  // namespace zolt::management
