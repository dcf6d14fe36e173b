#include "config/config.h"

namespace zolt::config {

Result<BrokerConfig> BrokerConfig::load(const std::filesystem::path&) {
  return Error("not yet implemented");
}
Status write_config_file(const BrokerConfig&) { return Error("not yet implemented"); }

}  // namespace zolt::config
