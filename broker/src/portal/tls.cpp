// The portal's own TLS 1.3 configuration, from [portal.tls].
#include "broker/broker.h"
#include "portal/portal.h"

namespace zolt::portal {

Result<std::shared_ptr<asio::ssl::context>> load_portal_tls_config(const config::TlsConfig& tls) {
  return broker::build_tls13_server_config(tls, "portal TLS");
}

}  // namespace zolt::portal
