// Shared pieces of the configuration tests: a private temporary directory and a valid base
// configuration to vary.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace zolt::config::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolt-config-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A 43-character key that decodes to 32 bytes.
inline const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Plaintext mode with both binds: passes validation with every other value at its default.
inline BrokerConfig plain_config() {
  BrokerConfig c;
  c.listener = {"0.0.0.0:6688", "0.0.0.0:6688"};
  c.transport.allow_insecure_tcp_udp = true;
  return c;
}

}  // namespace zolt::config::test
