// Maps a TOML document onto BrokerConfig. toml++ keeps tables sorted by key, so each table's keys
// are visited in the order of their source positions: the first bad key of the file is the one
// reported.
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>

#include "config/config.h"
#include "config/schema.h"
#include "config/toml_error.h"

namespace zolt::config {
namespace {

using schema::Field;
using schema::Section;

// The first thing found wrong while mapping. `keys` is a copy of the path at that moment, so later
// changes to the walk's shared vector do not touch it.
struct Fault {
  std::string message;
  TextSpan span;
  std::vector<std::string> keys;
};

// A region from column 8 to column 12 of one line gives length 4; an empty region keeps the
// default length 1, so the length is never 0.
TextSpan span_of(const toml::source_region& region) {
  TextSpan span;
  span.line = region.begin.line;
  span.column = region.begin.column;
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    span.length = region.end.column - region.begin.column;
  } else if (region.end.line > region.begin.line) {
    span.length = static_cast<std::size_t>(-1);  // to the end of the line
  }
  return span;
}

// Words a value for the type errors. The as_...() results need no null check because the switch
// has already settled the type; the default case takes dates, times and date-times, written by
// toml++'s own stream output.
std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return schema::found_float(node.as_floating_point()->get());
    case toml::node_type::string:
      return schema::found_string(node.as_string()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default: {
      std::ostringstream text;
      node.visit([&](const auto& v) { text << v; });
      return fmt::format("datetime `{}`", text.str());
    }
  }
}

// Walks the document and the schema side by side: a section leads to a table or an array, those to
// fields, and a field may lead to a nested section. The first fault ends the walk. `keys` is one
// path shared by all levels: each pushes its key before descending and pops it only on success, so
// the vector must not be reused after a fault.
class Mapper {
 public:
  std::optional<Fault> section(const toml::node& node, const Section& s,
                               std::vector<std::string>& keys, bool is_root);

 private:
  std::optional<Fault> field(const toml::node& node, const Field& f,
                             std::vector<std::string>& keys);
  std::optional<Fault> table(const toml::table& t, const Section& s, std::vector<std::string>& keys,
                             bool is_root);
  std::optional<Fault> array(const toml::array& a, const Section& s,
                             std::vector<std::string>& keys);

  static Fault fault_at(const toml::node& node, Error error, const std::vector<std::string>& keys) {
    return Fault{error.message(), span_of(node.source()), keys};
  }
};

// Picks the conversion by the type of the schema's target. Nothing is converted between TOML
// types: the string "80" is a type error for an integer field.
std::optional<Fault> Mapper::field(const toml::node& node, const Field& f,
                                   std::vector<std::string>& keys) {
  const auto type_error = [&] {
    return fault_at(node, schema::invalid_type(found_text(node), schema::expected_text(f)), keys);
  };
  // Every unsigned kind: negative values and values above `max` are out of range.
  const auto integer = [&](std::uint64_t max, auto* target) -> std::optional<Fault> {
    const auto* v = node.as_integer();
    if (!v) return type_error();
    const std::int64_t n = v->get();
    // The sign is tested first: cast to unsigned, -1 would become 18446744073709551615 and pass a
    // 64-bit `max`. With a `max` of 65535, 65535 is stored and 65536 is refused, so the narrowing
    // cast below loses nothing.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return fault_at(
          node, schema::invalid_value(fmt::format("integer `{}`", n), schema::expected_text(f)),
          keys);
    }
    *target = static_cast<std::remove_pointer_t<decltype(target)>>(n);
    return std::nullopt;
  };
  return std::visit(
      [&](auto target) -> std::optional<Fault> {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, bool*>) {
          const auto* v = node.as_boolean();
          if (!v) return type_error();
          *target = v->get();
        } else if constexpr (std::is_same_v<T, std::string*> ||
                             std::is_same_v<T, std::optional<std::string>*>) {
          const auto* v = node.as_string();
          if (!v) return type_error();
          *target = v->get();
        } else if constexpr (std::is_same_v<T, schema::PathRef> ||
                             std::is_same_v<T, schema::OptionalPathRef>) {
          const auto* v = node.as_string();
          if (!v) return type_error();
          *target.target = std::filesystem::path(v->get());
        } else if constexpr (std::is_same_v<T, schema::SizeRef>) {
          return integer(std::numeric_limits<std::size_t>::max(), target.target);
        } else if constexpr (std::is_same_v<T, schema::U64Ref>) {
          return integer(std::numeric_limits<std::uint64_t>::max(), target.target);
        } else if constexpr (std::is_same_v<T, schema::U16Ref>) {
          return integer(std::numeric_limits<std::uint16_t>::max(), target.target);
        } else {
          return section(node, *target, keys, false);
        }
        return std::nullopt;
      },
      f.target);
}

// A section may be written as a table, matched by name, or as an array, matched by position.
std::optional<Fault> Mapper::section(const toml::node& node, const Section& s,
                                     std::vector<std::string>& keys, bool is_root) {
  if (const auto* t = node.as_table()) return table(*t, s, keys, is_root);
  if (const auto* a = node.as_array()) return array(*a, s, keys);
  return fault_at(node, schema::invalid_type(found_text(node), schema::struct_text(s)), keys);
}

// Maps the keys that are present, then looks for required fields that never came. A bad value is
// therefore reported ahead of a missing field, whatever their order in the schema.
std::optional<Fault> Mapper::table(const toml::table& t, const Section& s,
                                   std::vector<std::string>& keys, bool is_root) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : t) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  std::vector<bool> seen(s.fields.size(), false);
  for (const auto& entry : entries) {
    // Plain variables, not a structured binding: clang 14 cannot capture a binding in a lambda.
    const toml::key* key = entry.first;
    const toml::node* value = entry.second;
    const auto it = std::find_if(s.fields.begin(), s.fields.end(),
                                 [&](const Field& f) { return f.name == key->str(); });
    // A key the schema does not name is passed over without an error.
    if (it == s.fields.end()) continue;
    seen[static_cast<std::size_t>(it - s.fields.begin())] = true;
    keys.push_back(std::string(key->str()));
    if (auto fault = field(*value, *it, keys)) return fault;
    keys.pop_back();
  }
  // The required fields are the first `s.required` entries of `s.fields`, so an optional field
  // placed among them would be demanded too. The fault carries the path of the table, since the
  // missing key was never pushed.
  for (std::size_t i = 0; i < s.required; ++i) {
    if (seen[i]) continue;
    Fault fault{schema::missing_field(s.fields[i].name).message(), span_of(t.source()), keys};
    if (is_root) fault.span = TextSpan{1, 1, 1};
    return fault;
  }
  return std::nullopt;
}

// Element i fills field i, and its index serves as the path segment. Elements beyond the last
// field are ignored.
std::optional<Fault> Mapper::array(const toml::array& a, const Section& s,
                                   std::vector<std::string>& keys) {
  const std::size_t n = std::min(a.size(), s.fields.size());
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(std::to_string(i));
    if (auto fault = field(*a.get(i), s.fields[i], keys)) return fault;
    keys.pop_back();
  }
  // Checked after the elements: with two required fields, an array of one bad value reports that
  // value, and an array of one good value reports invalid length 1.
  if (a.size() < s.required) {
    return fault_at(
        a, Error::format("invalid length {}, expected {}", a.size(), schema::struct_length_text(s)),
        keys);
  }
  return std::nullopt;
}

// toml_edit-style names of value types in redefinition messages.
std::string_view type_name(std::string_view toml_type) {
  if (toml_type == "floating-point") return "float";
  if (toml_type == "date-time") return "datetime";
  return toml_type;
}

// The path of the table that the key-value lines before `line` belong to.
std::vector<std::string> current_table(const TomlSource& source, std::size_t line) {
  // Goes upward, so the nearest header wins: for `line` 5 it looks at 4, 3, 2 and 1, for 0 or 1 at
  // none. An empty result stands for the document root.
  for (std::size_t i = line; i-- > 1;) {
    std::string_view text = source.raw_line(i);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with('[')) continue;
    text.remove_prefix(text.starts_with("[[") ? 2 : 1);
    const auto close = text.find(']');
    return split_dotted_key(text.substr(0, close));
  }
  return {};
}

// A repeated key inside inline tables on one line: the keys that name the enclosing inline
// tables, outermost first, and where the repeated key's text begins and ends (0-based).
struct InlinePosition {
  std::vector<std::string> tables;
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
};

// Where column `column` (1-based) of `line` sits among the line's inline tables; none when it is
// inside no inline table, or inside an array (whose tables have no name to report).
std::optional<InlinePosition> inline_position(std::string_view line, std::size_t column) {
  // One open brace or bracket. `key` is the name the brace was assigned to, left empty for an
  // array; `segment` moves past each comma met directly at this depth.
  struct Frame {
    char open;
    std::vector<std::string> key;
    std::size_t segment;  // where the current key-value pair of this frame begins
  };
  std::vector<Frame> frames;
  std::size_t segment = 0;  // of the line's own key-value pair
  const std::size_t end = std::min(line.size(), column == 0 ? 0 : column - 1);
  // Trimmed text between `from` and the last equals sign before `to`; empty when that sign lies
  // before `from`, since it then belongs to an earlier pair. The result is a view into `line`,
  // which the pointer subtraction for key_begin relies on.
  auto key_text = [&](std::size_t from, std::size_t to) {
    const auto eq = line.substr(0, to).rfind('=');
    if (eq == std::string_view::npos || eq < from) return std::string_view();
    std::string_view key = line.substr(from, eq - from);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    return key;
  };
  for (std::size_t i = 0; i < end; ++i) {
    const char c = line[i];
    // Quoted text is stepped over so that brackets, commas and # inside it do not count. Only
    // double quotes honour the backslash, as single-quoted TOML strings have no escapes.
    if (c == '"' || c == '\'') {
      for (++i; i < end && line[i] != c; ++i)
        if (c == '"' && line[i] == '\\') ++i;
      continue;
    }
    // Refers into `frames`, so it must not be used after a push or pop in the same pass; a new
    // frame's key is read through it before the push.
    std::size_t& current = frames.empty() ? segment : frames.back().segment;
    if (c == '{') {
      frames.push_back({'{', split_dotted_key(key_text(current, i)), i + 1});
    } else if (c == '[') {
      frames.push_back({'[', {}, i + 1});
    } else if ((c == '}' || c == ']') && !frames.empty()) {
      frames.pop_back();
    } else if (c == ',') {
      current = i + 1;
    } else if (c == '#') {
      break;
    }
  }
  if (frames.empty()) return std::nullopt;
  InlinePosition position;
  for (const Frame& frame : frames) {
    if (frame.open == '[') return std::nullopt;
    position.tables.insert(position.tables.end(), frame.key.begin(), frame.key.end());
  }
  // In `tls = { a = 1, a = 2 }` with column 19, the brace records tls, the comma moves the segment
  // to 14, and the second `a` is found with key_begin 15 and key_end 16. When no key is found,
  // both are the start of the segment.
  const std::string_view key = key_text(frames.back().segment, end);
  position.key_begin =
      key.empty() ? frames.back().segment : static_cast<std::size_t>(key.data() - line.data());
  position.key_end = position.key_begin + key.size();
  return position;
}

std::string duplicate_message(const std::vector<std::string>& path) {
  if (path.empty()) return "duplicate key";
  const std::string& key = path.back();
  if (path.size() == 1) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key,
                     fmt::join(path.begin(), path.end() - 1, "."));
}

// Rewrites toml++'s redefinition errors into the duplicate-key messages operators know from
// other TOML tools, positioned at the offending key.
std::string syntax_message(std::string_view description, const TomlSource& source, TextSpan& span) {
  constexpr std::string_view kRedefine = "cannot redefine existing ";
  const auto at = description.find(kRedefine);
  if (at == std::string_view::npos) return std::string(description);
  const std::string_view rest = description.substr(at + kRedefine.size());
  const std::string_view line = source.raw_line(span.line);

  if (rest.ends_with(" as dotted key-value pair")) {
    // 25 is the length of the suffix just matched: `integer as dotted key-value pair` leaves
    // `integer`.
    const std::string_view type = rest.substr(0, rest.size() - 25);
    // A column of 0 or past the end of the line gives an empty tail; substr would throw on such a
    // start.
    std::string_view tail = span.column >= 1 && span.column - 1 < line.size()
                                ? line.substr(span.column - 1)
                                : std::string_view();
    std::string segment;
    if (!tail.empty() && (tail.front() == '"' || tail.front() == '\'')) {
      const auto close = tail.find(tail.front(), 1);
      segment = std::string(tail.substr(1, close == tail.npos ? tail.npos : close - 1));
    } else {
      const auto end = tail.find_first_of(" \t.=");
      segment = std::string(tail.substr(0, end));
    }
    return fmt::format("dotted key `{}` attempted to extend non-table type ({})", segment,
                       type_name(type));
  }
  const auto open = rest.find('\'');
  const auto close = rest.rfind('\'');
  if (open == std::string_view::npos || close <= open) return std::string(description);
  std::vector<std::string> path = split_dotted_key(rest.substr(open + 1, close - open - 1));
  const bool header = description.find("table header") != std::string_view::npos;
  // For a table header the path quoted in the description is used as it is. For a key-value pair
  // the path is rebuilt from the nearest header, the enclosing inline tables and the key, and the
  // span is moved to that key.
  if (!header) {
    std::vector<std::string> table = current_table(source, span.line);
    std::size_t first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
    const auto eq = line.find('=', first);
    std::size_t last = eq == std::string_view::npos ? line.size() : eq;
    while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
    if (auto inline_table = inline_position(line, span.column)) {
      table.insert(table.end(), inline_table->tables.begin(), inline_table->tables.end());
      first = inline_table->key_begin;
      last = inline_table->key_end;
    }
    // The key as written on the line: toml++'s message garbles a quoted key.
    std::vector<std::string> key = split_dotted_key(line.substr(first, last - first));
    table.insert(table.end(), key.empty() ? path.begin() : key.begin(),
                 key.empty() ? path.end() : key.end());
    path = std::move(table);
    // For `  bind = "x"` under `[portal]`, `first` is 2 and `last` is 6: column 3, length 4, and
    // the message names `bind` in table `portal`.
    span.column = first + 1;
    span.length = std::max<std::size_t>(last - first, 1);
  }
  return duplicate_message(path);
}

}  // namespace

// Parses the text, then maps it onto a fresh BrokerConfig, so settings absent from the text keep
// their initial values. After a fault the partly filled config is dropped. Limits and rules
// between sections are not checked here but in BrokerConfig::validate.
Result<BrokerConfig> parse_config_toml(std::string_view text) {
  // The byte order mark is removed before both the line split and the parse, so that the two count
  // columns over the same text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const TomlSource source(text);
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so its handler has to come first or the position
    // would be lost.
    TextSpan span{e.source().begin.line, e.source().begin.column, 1};
    const std::string message = syntax_message(e.description(), source, span);
    return Error(source.format_error(span, message, {}));
  } catch (const std::exception& e) {
    return Error(source.format_error(TextSpan{0, 0, 1}, e.what(), {}));
  }
  BrokerConfig config;
  // The schema's targets point into `config`, which must stay in place until the mapping is done.
  const schema::Schema shape(config);
  std::vector<std::string> keys;
  if (auto fault = Mapper().section(document, shape.root(), keys, true)) {
    return Error(source.format_error(fault->span, fault->message, fault->keys));
  }
  return config;
}

}  // namespace zolt::config
