// The keyed shape of BrokerConfig shared by the TOML reader and the JSON form: every section's
// fields in declaration order, each bound to the member it fills, and the texts that name what a
// reader found or expected in its type errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace zolt::config::schema {

struct SizeRef {
  std::size_t* target;
};
struct U64Ref {
  std::uint64_t* target;
};
struct U16Ref {
  std::uint16_t* target;
};
struct PathRef {
  std::filesystem::path* target;
};
struct OptionalPathRef {
  std::optional<std::filesystem::path>* target;
};
struct Section;

struct Field {
  std::string_view name;
  std::variant<bool*, std::string*, std::optional<std::string>*, PathRef, OptionalPathRef, SizeRef,
               U64Ref, U16Ref, const Section*>
      target;
};

struct Section {
  std::string_view record;  // "BrokerConfig", "TlsConfig", ...
  std::vector<Field> fields;
  std::size_t required = 0;  // the first `required` fields have no default
};

// The root section bound to `config`, with every nested section. Holds pointers into `config`
// and into itself, so it is neither copied nor moved.
class Schema {
 public:
  explicit Schema(BrokerConfig& config);
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  const Section& root() const { return root_; }

 private:
  Section listener_, tls_, encryption_, transport_, limits_, topic_defaults_, storage_, logging_,
      management_, portal_tls_, portal_, root_;
};

// "a boolean", "a string", "path string", "usize", "u64", "u16" or "struct TlsConfig".
std::string expected_text(const Field& field);
std::string struct_text(const Section& section);  // "struct TlsConfig"
// "struct ListenerConfig with 2 elements"
std::string struct_length_text(const Section& section);

// Found texts of type errors.
std::string found_string(std::string_view text);  // string "text", quoted and escaped
std::string found_float(double value);             // floating point `1.5`

inline Error invalid_type(std::string_view found, std::string_view expected) {
  return Error::format("invalid type: {}, expected {}", found, expected);
}
inline Error invalid_value(std::string_view found, std::string_view expected) {
  return Error::format("invalid value: {}, expected {}", found, expected);
}
inline Error missing_field(std::string_view name) {
  return Error::format("missing field `{}`", name);
}

}  // namespace zolt::config::schema
