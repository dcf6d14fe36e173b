#include "config/config.h"

namespace zolt::config {

Result<BrokerConfig> parse_config_toml(std::string_view) { return Error("not yet implemented"); }

}  // namespace zolt::config
