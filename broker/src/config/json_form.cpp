// The settings document of the portal: the file's sections and keys as JSON, with null for the
// optional values the file expresses by leaving a key out.
#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "common/text.h"
#include "config/config.h"
#include "config/json_reader.h"
#include "config/schema.h"

namespace zolt::config {
namespace {

using schema::Field;
using schema::Section;

// JSON text must be valid UTF-8. The path is refused and not repaired, because a repaired one
// would name a different file when the page saves it back.
Result<Json> path_json(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return Error("path contains invalid UTF-8 characters");
  return Json(path.native());
}

// Builds one object by following the schema's pointers into the record, calling itself for nested
// sections. The first path that cannot be written fails the whole document.
Result<Json> section_json(const Section& s) {
  Json out = Json::object();
  for (const Field& f : s.fields) {
    auto value = std::visit(
        [](auto target) -> Result<Json> {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, bool*> || std::is_same_v<T, std::string*>) {
            return Json(*target);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>*>) {
            return *target ? Json(**target) : Json(nullptr);
          } else if constexpr (std::is_same_v<T, schema::PathRef>) {
            return path_json(*target.target);
          } else if constexpr (std::is_same_v<T, schema::OptionalPathRef>) {
            if (!*target.target) return Json(nullptr);
            return path_json(**target.target);
          } else if constexpr (std::is_same_v<T, const Section*>) {
            return section_json(*target);
          } else {
            // The size, 64-bit and 16-bit references end up here; widening to 64 bits loses
            // nothing.
            return Json(static_cast<std::uint64_t>(*target.target));
          }
        },
        f.target);
    if (!value.ok()) return std::move(value).error();
    out[std::string(f.name)] = std::move(*value);
  }
  return out;
}

// Words the "found" half of a type error; the schema supplies the "expected" half.
std::string found_text(const json::Token& token) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, json::Null>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return fmt::format("boolean `{}`", v);
        } else if constexpr (std::is_same_v<T, json::Negative>) {
          return fmt::format("integer `{}`", v.value);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return fmt::format("integer `{}`", v);
        } else if constexpr (std::is_same_v<T, double>) {
          return schema::found_float(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return schema::found_string(v);
        } else if constexpr (std::is_same_v<T, json::ArrayStart>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      token);
}

// Copies tokens from the reader straight into the record the schema points at, without building a
// document tree first. `section` and `field` call each other for nested sections. After an error
// the record is partly filled, so the caller must drop it. The reader is held by reference and
// must outlive the mapper.
class Mapper {
 public:
  explicit Mapper(json::Reader& reader) : r_(reader) {}

  // A section may come as an object with named members or as an array with its values in schema
  // order.
  Status section(const Section& s) {
    ZOLT_TRY(json::Token token, r_.value_start());
    if (std::holds_alternative<json::ObjectStart>(token)) return object(s);
    if (std::holds_alternative<json::ArrayStart>(token)) return array(s);
    return type_error(token, schema::struct_text(s));
  }

 private:
  Error type_error(const json::Token& token, std::string_view expected) {
    // Only the schema's message is kept; the reader turns it into an error of its own, which
    // carries the position.
    return r_.error(schema::invalid_type(found_text(token), expected).message());
  }

  Status object(const Section& s) {
    r_.enter();
    // One flag per schema field, used both to refuse duplicates and to find missing required
    // fields.
    std::vector<bool> seen(s.fields.size(), false);
    for (bool first = true;; first = false) {
      ZOLT_TRY(bool more, r_.next_member(first));
      if (!more) break;
      ZOLT_TRY(std::string name, r_.member_name());
      const auto it = std::find_if(s.fields.begin(), s.fields.end(),
                                   [&](const Field& f) { return f.name == name; });
      if (it == s.fields.end()) {
        // Unknown members are ignored, but their value must still be consumed for the reader to
        // reach the next member.
        ZOLT_TRY_STATUS(r_.skip_value());
        continue;
      }
      const auto index = static_cast<std::size_t>(it - s.fields.begin());
      if (seen[index]) return r_.error(fmt::format("duplicate field `{}`", name));
      seen[index] = true;
      ZOLT_TRY_STATUS(field(*it));
    }
    // Relies on the schema listing a section's required fields first, so a new required field must
    // go before the optional ones. The error names the first one missing in that order.
    for (std::size_t i = 0; i < s.required; ++i) {
      if (!seen[i]) return r_.error(schema::missing_field(s.fields[i].name).message());
    }
    return {};
  }

  Status array(const Section& s) {
    r_.enter();
    std::size_t count = 0;
    for (bool first = true;; first = false) {
      ZOLT_TRY(bool more, r_.next_element(first));
      if (!more) break;
      // With two fields, `[a, b, c]` fails on reaching `c`, when `count` is already 2.
      if (count == s.fields.size()) return r_.peek_error("trailing characters");
      ZOLT_TRY_STATUS(field(s.fields[count]));
      ++count;
    }
    // An array may stop early once the required fields are filled; the fields after that keep the
    // values they had.
    if (count < s.required) {
      return r_.error(
          fmt::format("invalid length {}, expected {}", count, schema::struct_length_text(s)));
    }
    return {};
  }

  Status field(const Field& f) {
    // Nested sections are handed on before a token is read, because `section` reads the opening
    // token itself. That is also why the visitor below has no branch for them.
    if (const auto* nested = std::get_if<const Section*>(&f.target)) return section(**nested);
    ZOLT_TRY(json::Token token, r_.value_start());
    const auto mismatch = [&] { return type_error(token, schema::expected_text(f)); };
    // Separates a wrong value from a wrong type: a negative or too large integer is an invalid
    // value, while a string, a double or null is a type mismatch. For a 16-bit field 70000 exceeds
    // 65535 and is refused, where the cast alone would store 4464.
    const auto integer = [&](std::uint64_t max, auto* target) -> Status {
      if (const auto* n = std::get_if<json::Negative>(&token)) {
        return r_.error(schema::invalid_value(fmt::format("integer `{}`", n->value),
                                              schema::expected_text(f))
                            .message());
      }
      const auto* u = std::get_if<std::uint64_t>(&token);
      if (!u) return mismatch();
      if (*u > max) {
        return r_.error(
            schema::invalid_value(fmt::format("integer `{}`", *u), schema::expected_text(f))
                .message());
      }
      *target = static_cast<std::remove_pointer_t<decltype(target)>>(*u);
      return {};
    };
    const bool is_null = std::holds_alternative<json::Null>(token);
    const std::string* text = std::get_if<std::string>(&token);
    return std::visit(
        [&](auto target) -> Status {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, bool*>) {
            const auto* b = std::get_if<bool>(&token);
            if (!b) return mismatch();
            *target = *b;
          } else if constexpr (std::is_same_v<T, std::string*>) {
            if (!text) return mismatch();
            *target = *text;
          } else if constexpr (std::is_same_v<T, std::optional<std::string>*>) {
            // Null clears an optional value; for the other kinds of field it is a type mismatch.
            if (is_null) {
              target->reset();
            } else if (text) {
              *target = *text;
            } else {
              return mismatch();
            }
          } else if constexpr (std::is_same_v<T, schema::PathRef>) {
            if (!text) return mismatch();
            *target.target = std::filesystem::path(*text);
          } else if constexpr (std::is_same_v<T, schema::OptionalPathRef>) {
            if (is_null) {
              target.target->reset();
            } else if (text) {
              *target.target = std::filesystem::path(*text);
            } else {
              return mismatch();
            }
          } else if constexpr (std::is_same_v<T, schema::SizeRef>) {
            return integer(std::numeric_limits<std::size_t>::max(), target.target);
          } else if constexpr (std::is_same_v<T, schema::U64Ref>) {
            return integer(std::numeric_limits<std::uint64_t>::max(), target.target);
          } else if constexpr (std::is_same_v<T, schema::U16Ref>) {
            return integer(std::numeric_limits<std::uint16_t>::max(), target.target);
          }
          return {};
        },
        f.target);
  }

  json::Reader& r_;
};

}  // namespace

Result<Json> BrokerConfig::to_json() const {
  BrokerConfig copy = *this;  // the schema binds mutable members
  // The schema points into `copy`, which must therefore stay alive until the document is built.
  const schema::Schema shape(copy);
  return section_json(shape.root());
}

Result<BrokerConfig> BrokerConfig::from_json(std::string_view body) {
  BrokerConfig config;
  // The schema is bound to a default-constructed record, so members absent from the body keep
  // their defaults.
  const schema::Schema shape(config);
  json::Reader reader(body);
  ZOLT_TRY_STATUS(Mapper(reader).section(shape.root()));
  ZOLT_TRY_STATUS(reader.finish());
  // The types have been checked by now, but not the rules in `validate`, which this function does
  // not call.
  return config;
}

}  // namespace zolt::config
