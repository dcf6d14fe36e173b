// One portal connection: the TLS handshake when enabled, one request read under the whole-request
// deadline, the answer written, and an orderly close.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "common/admission.h"
#include "common/error.h"
#include "portal/http.h"
#include "portal/portal.h"

namespace zolt::portal {

inline constexpr std::string_view kTarget = "zolt_broker::portal";

// Answers one parsed request; the router's `handle_portal_request` unless a test puts another.
using RequestHandler = std::function<asio::awaitable<PortalResponse>(
    PortalState, std::shared_ptr<const PortalRequest>)>;

// Success when answered, or when the peer left before its head was complete. Errors (no answer
// is sent): "portal request timed out", "portal response timed out", the reader's messages,
// "portal request body ended early", the TLS or socket error's own text. Runs on the socket's
// executor. `ticket` is released once the request is read and answered, before the answer is
// written.
asio::awaitable<Status> handle_portal_connection(asio::ip::tcp::socket socket, PortalState state,
                                                 std::shared_ptr<asio::ssl::context> tls,
                                                 std::chrono::steady_clock::duration deadline,
                                                 RequestHandler handler,
                                                 AdmissionTicket ticket = {});

}  // namespace zolt::portal
