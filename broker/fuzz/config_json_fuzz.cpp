// The configuration's JSON form (the settings API's request body). A body that reads must write
// back to a document that reads to the same configuration.
#include "config/config.h"
#include "fuzz_input.h"

using zolt::config::BrokerConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = BrokerConfig::from_json(zolt::fuzz::as_text(data, size));
  if (!config.ok()) return 0;
  (void)config->validate();
  auto document = config->to_json();
  if (!document.ok()) return 0;  // a path that is not UTF-8 has no JSON form
  auto back = BrokerConfig::from_json(document->dump());
  zolt::fuzz::check(back.ok(), "the written settings document does not read");
  zolt::fuzz::check(*back == *config, "the written settings document reads differently");
  return 0;
}
