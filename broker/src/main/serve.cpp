#include <sys/resource.h>
#include <sys/stat.h>

#include "config/config.h"
#include "main/commands.h"
#include "main/runtime.h"

namespace zolt::cli {

Status run_serve(Runtime& runtime, const std::filesystem::path& data_dir) {
  (void)runtime;
  ::umask(077);
  ZOLT_TRY(config::BrokerConfig config, config::BrokerConfig::load(data_dir));
  return Error("the broker service is not available in this build");
}

}  // namespace zolt::cli
