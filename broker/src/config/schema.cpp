/*
 * Binds a tree of named fields to the members of one BrokerConfig and words the type errors about
 * them. The constructor links the sections by pointer, so whoever walks the tree from the root can
 * write straight into the configuration. The text functions keep no state: some describe what a
 * field or section expects, the others what the input held.
 */
#include "config/schema.h"

#include <cmath>

#include <fmt/format.h>

namespace zolt::config::schema {

// Fields hold raw pointers into `c`, which must therefore outlive the schema. Field order carries
// meaning, because `required` counts from the front of each list.
Schema::Schema(BrokerConfig& c) {
  // The closing 2 makes both addresses required. A field inserted ahead of them would take over a
  // required place and push udp_bind out of the count.
  listener_ = {"ListenerConfig",
               {{"tcp_bind", &c.listener.tcp_bind}, {"udp_bind", &c.listener.udp_bind}},
               2};
  tls_ = {"TlsConfig",
          {{"enabled", &c.tls.enabled},
           {"certificate_file", PathRef{&c.tls.certificate_file}},
           {"private_key_file", PathRef{&c.tls.private_key_file}}}};
  // The key is an optional string, so a missing key stays distinct from an empty one;
  // save_runtime_configuration() depends on this to carry over the current key.
  encryption_ = {"EncryptionConfig",
                 {{"enabled", &c.encryption.enabled},
                  {"static_private_key", &c.encryption.static_private_key}}};
  transport_ = {"TransportConfig", {{"allow_insecure_tcp_udp", &c.transport.allow_insecure_tcp_udp}}};
  auto& l = c.limits;
  // The wrappers keep the kinds apart in the variant: std::size_t and std::uint64_t can be the
  // same type, yet their error texts differ, "usize" against "u64".
  limits_ = {"LimitsConfig",
             {{"max_connections", SizeRef{&l.max_connections}},
              {"max_header_bytes", SizeRef{&l.max_header_bytes}},
              {"max_payload_bytes", SizeRef{&l.max_payload_bytes}},
              {"max_outbound_queue_bytes", SizeRef{&l.max_outbound_queue_bytes}},
              {"idle_timeout_seconds", U64Ref{&l.idle_timeout_seconds}},
              {"subscriber_resume_ttl_seconds", U64Ref{&l.subscriber_resume_ttl_seconds}}}};
  auto& t = c.topic_defaults;
  topic_defaults_ = {"TopicDefaults",
                     {{"max_bytes", SizeRef{&t.max_bytes}},
                      {"max_messages", SizeRef{&t.max_messages}},
                      {"max_age_seconds", U64Ref{&t.max_age_seconds}}}};
  auto& s = c.storage;
  storage_ = {"StorageConfig",
              {{"sqlite_path", PathRef{&s.sqlite_path}},
               {"unix_owner_user", &s.unix_owner_user},
               {"unix_owner_group", &s.unix_owner_group},
               {"auth_cache_seconds", U64Ref{&s.auth_cache_seconds}},
               {"auth_cache_entries", SizeRef{&s.auth_cache_entries}}}};
  logging_ = {"LoggingConfig",
              {{"directory", OptionalPathRef{&c.logging.directory}},
               {"retention_days", U16Ref{&c.logging.retention_days}},
               {"max_file_bytes", U64Ref{&c.logging.max_file_bytes}}}};
  auto& m = c.management;
  management_ = {"ManagementConfig",
                 {{"enabled", &m.enabled},
                  {"bind", &m.bind},
                  {"encryption_enabled", &m.encryption_enabled},
                  {"static_private_key", &m.static_private_key},
                  {"max_request_bytes", SizeRef{&m.max_request_bytes}},
                  {"authentication_timeout_seconds", U64Ref{&m.authentication_timeout_seconds}},
                  {"request_timeout_seconds", U64Ref{&m.request_timeout_seconds}}}};
  // Has the same record name as tls_ but needs its own Section, because the pointers lead to the
  // portal's members.
  portal_tls_ = {"TlsConfig",
                 {{"enabled", &c.portal.tls.enabled},
                  {"certificate_file", PathRef{&c.portal.tls.certificate_file}},
                  {"private_key_file", PathRef{&c.portal.tls.private_key_file}}}};
  portal_ = {"PortalConfig",
             {{"bind", &c.portal.bind}, {"enabled", &c.portal.enabled}, {"tls", &portal_tls_}}};
  // The closing 1 makes `listener` the only section without a default, so it has to stay first.
  root_ = {"BrokerConfig",
           {{"listener", &listener_},
            {"tls", &tls_},
            {"encryption", &encryption_},
            {"transport", &transport_},
            {"limits", &limits_},
            {"topic_defaults", &topic_defaults_},
            {"storage", &storage_},
            {"logging", &logging_},
            {"management", &management_},
            {"portal", &portal_}},
           1};
}

std::string struct_text(const Section& section) { return fmt::format("struct {}", section.record); }

// Counts all fields, not just the required ones: the root gives "struct BrokerConfig with 10
// elements".
std::string struct_length_text(const Section& section) {
  return fmt::format("struct {} with {} elements", section.record, section.fields.size());
}

// The visitor has an overload for each alternative of the target, so a new kind of field needs its
// text added here. Optional fields read the same as their plain counterparts.
std::string expected_text(const Field& field) {
  struct Visitor {
    std::string operator()(bool*) const { return "a boolean"; }
    std::string operator()(std::string*) const { return "a string"; }
    std::string operator()(std::optional<std::string>*) const { return "a string"; }
    std::string operator()(PathRef) const { return "path string"; }
    std::string operator()(OptionalPathRef) const { return "path string"; }
    std::string operator()(SizeRef) const { return "usize"; }
    std::string operator()(U64Ref) const { return "u64"; }
    std::string operator()(U16Ref) const { return "u16"; }
    std::string operator()(const Section* s) const { return struct_text(*s); }
  };
  return std::visit(Visitor{}, field.target);
}

// Escapes quotes, backslashes and ASCII control characters so that the quoted text stays on one
// line. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences whole.
std::string found_string(std::string_view text) {
  std::string out = "string \"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// NaN and infinity are handled first, as the suffix step would turn "inf" into "inf.0".
std::string found_float(double value) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    text = fmt::format("{}", value);
    // Text with neither a point nor an exponent would look like an integer, so 2 is shown as 2.0.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  }
  return fmt::format("floating point `{}`", text);
}

}  // namespace zolt::config::schema
