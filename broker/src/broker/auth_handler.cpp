// Auth: the credential service's cached password check, then the principal's installation.
#include "broker/handlers.h"
#include "broker/writer.h"

namespace zolt::broker {

asio::awaitable<Status> handle_auth(StatePtr state, SessionPtr session, Json header) {
  using protocol::RecordType;
  ZOLT_CO_TRY(std::string client_id, protocol::require_str_field(header, "clientId"));
  ZOLT_CO_TRY(std::string username, protocol::require_str_field(header, "username"));
  ZOLT_CO_TRY(std::string password, protocol::require_str_field(header, "password"));
  // The password leaves the header at once; only the credential service sees it.
  header.erase("password");
  // Keyed by the client id too, so one device that keeps failing does not slow the others
  // behind the same address.
  const std::string throttle_key =
      sign_in_address_key(session->remote_addr.address()) + '\0' + client_id;
  co_await state->auth_failures->wait_turn(throttle_key);
  auth::Authentication outcome =
      co_await state->credentials.authenticate(client_id, username, std::move(password));
  const std::string request_id = protocol::header_request_id(header);
  if (!outcome.principal) {
    state->auth_failures->record_failure(throttle_key, SignInThrottle::Clock::now());
    ZOLT_CO_TRY_STATUS(
        queue_record(*session, RecordType::AuthError,
                     {{"requestId", request_id}, {"code", "authentication_failed"}}));
    co_return Error("authentication failed");
  }
  {
    std::unique_lock lock(session->principal_mutex);
    session->principal = outcome.principal;
  }
  session->seen_revision.store(outcome.seen_revision);
  {
    std::unique_lock lock(session->revision_mutex);
    session->policy_revision = outcome.revision;
  }
  Json token = nullptr;
  if (!state->config.encryption.enabled) {
    std::string fresh = random_b64url(16);
    std::optional<std::string> previous;
    {
      std::unique_lock lock(session->udp_token_mutex);
      previous = std::exchange(session->udp_token, fresh);
    }
    std::unique_lock lock(state->udp_mutex);
    if (previous) state->udp_associations.erase(*previous);
    state->udp_associations[fresh] = session;
    token = fresh;
  }
  co_return queue_record(
      *session, RecordType::AuthOk,
      {{"requestId", request_id},
       {"connectionId", session->connection_id},
       {"principal",
        {{"clientId", outcome.principal->client_id}, {"username", outcome.principal->username}}},
       {"keyRequired", state->config.encryption.enabled},
       {"udpAssociationToken", token}});
}

}  // namespace zolt::broker
