/*
 * Wraps a text in double quotes, copying its characters as they are.
 */
#include "config/config.h"

namespace zolt::config {

std::string encode_toml_string(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string render_config_toml(const BrokerConfig&) { return {}; }

}  // namespace zolt::config
