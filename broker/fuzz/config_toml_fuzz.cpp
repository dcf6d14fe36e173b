// The TOML configuration reader and its validation. A configuration that validates must render
// to a file that reads back and validates, and renders again to the same text. (Rendering spells
// out what reading leaves unset, such as the log directory, so the records themselves may differ.)
#include "config/config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = zolt::config::parse_config_toml(zolt::fuzz::as_text(data, size));
  if (!config.ok() || !config->validate().ok()) return 0;
  const std::string rendered = zolt::config::render_config_toml(*config);
  auto back = zolt::config::parse_config_toml(rendered);
  zolt::fuzz::check(back.ok(), "a rendered configuration does not read");
  zolt::fuzz::check(back->validate().ok(), "a rendered configuration does not validate");
  zolt::fuzz::check(zolt::config::render_config_toml(*back) == rendered,
                    "a rendered configuration renders differently once read");
  zolt::fuzz::check(zolt::config::effective_log_directory(*back) ==
                        zolt::config::effective_log_directory(*config),
                    "a rendered configuration logs elsewhere");
  return 0;
}
