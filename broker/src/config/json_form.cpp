#include "config/config.h"

namespace zolt::config {

Result<Json> BrokerConfig::to_json() const { return Error("not yet implemented"); }
Result<BrokerConfig> BrokerConfig::from_json(std::string_view) { return Error("not yet implemented"); }

}  // namespace zolt::config
