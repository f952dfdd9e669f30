/*
 * Builds and reads the clear JSON part of a relay envelope. The writing side appends compact JSON
 * by hand in a fixed member order, escaping strings byte by byte, so a given header always yields
 * the same associated-data bytes; header_is_utf8 lets callers refuse texts that are not valid
 * UTF-8 before writing. The reading side parses with Boost.JSON into a stack-backed arena. It
 * pulls each member through small helpers that return the first missing-field or wrong-type error,
 * and copies the strings out before the arena goes away.
 */
#include "envelope/header.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "runtime/utf8.hpp"

namespace zorvane::envelope {
namespace {

/// The escape of byte `c` inside a JSON string, or empty when it is copied unchanged.
std::string_view escape_of(unsigned char c, char (&scratch)[6]) {
  // The returned view may point into scratch, so it holds only until the next call with the same
  // buffer; append_string consumes it before then.
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    default:
      break;
  }
  if (c >= 0x20) return {};
  constexpr char hex[] = "0123456789abcdef";
  scratch[0] = '\\';
  scratch[1] = 'u';
  scratch[2] = '0';
  scratch[3] = '0';
  scratch[4] = hex[c >> 4];
  scratch[5] = hex[c & 0x0F];
  return {scratch, 6};
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  char scratch[6];
  // run marks the start of the stretch not yet copied, so unescaped bytes go out in one append per
  // stretch: for a"b it appends a, then the quote's escape, then b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = escape_of(static_cast<unsigned char>(text[i]), scratch);
    if (escape.empty()) continue;
    out.append(text.substr(run, i - run));
    out.append(escape);
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

void append_associated_data(std::string& out, std::uint8_t v, std::string_view event,
                            const RoutingHint& routing) {
  // The member order and spelling are fixed because the sealing and opening code each rebuild
  // these bytes, and any difference makes authentication fail.
  out += "{\"v\":";
  out += std::to_string(v);
  out += ",\"event\":";
  append_string(out, event);
  out += ",\"routing\":{\"scope\":";
  append_string(out, routing.scope);
  out += ",\"sessionId\":";
  append_optional(out, routing.session_id);
  out += ",\"machineId\":";
  append_optional(out, routing.machine_id);
  out += "}}";
}

bool header_is_utf8(std::string_view event, const RoutingHint& routing) {
  return runtime::is_valid_utf8(event) && runtime::is_valid_utf8(routing.scope) &&
         (!routing.session_id || runtime::is_valid_utf8(*routing.session_id)) &&
         (!routing.machine_id || runtime::is_valid_utf8(*routing.machine_id));
}

std::string associated_data(const EnvelopeHeader& header) {
  std::string out;
  append_associated_data(out, header.v, header.event, header.routing);
  return out;
}

namespace {

// Opening uses Boost.JSON rather than the project's JSON library: its parser
// scans long strings (the base64 payload is most of an envelope) many times faster, which
// keeps opening an envelope within reach of the cost of parsing the payload itself.

namespace bj = boost::json;

Error missing_field(std::string_view key) {
  return Error("missing field `" + std::string(key) + "`");
}

Error wrong_type(std::string_view key, std::string_view expected) {
  return Error("invalid type for field `" + std::string(key) + "`: expected " +
               std::string(expected));
}

Result<std::string> string_member(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  if (found == nullptr) return missing_field(key);
  const bj::string* text = found->if_string();
  if (text == nullptr) return wrong_type(key, "a string");
  return std::string(text->data(), text->size());
}

/// A member that may be a string, null or missing; the latter two mean absent.
Result<std::optional<std::string>> optional_string_member(const bj::object& object,
                                                          std::string_view key) {
  const bj::value* found = object.if_contains(key);
  if (found == nullptr || found->is_null()) return std::optional<std::string>();
  const bj::string* text = found->if_string();
  if (text == nullptr) return wrong_type(key, "a string or null");
  return std::optional<std::string>(std::in_place, text->data(), text->size());
}

Result<std::uint8_t> version_member(const bj::object& object) {
  const bj::value* found = object.if_contains("v");
  if (found == nullptr) return missing_field("v");
  // Boost.JSON keeps non-negative integers as int64 unless they are too large, so both kinds are
  // tried; negatives, values over 255 and numbers parsed as double all reach the error.
  if (const auto* u = found->if_uint64(); u != nullptr && *u <= 255) {
    return static_cast<std::uint8_t>(*u);
  }
  if (const auto* i = found->if_int64(); i != nullptr && *i >= 0 && *i <= 255) {
    return static_cast<std::uint8_t>(*i);
  }
  return Error("invalid value for field `v`: expected a whole number from 0 to 255");
}

Result<RoutingHint> routing_member(const bj::object& object) {
  const bj::value* found = object.if_contains("routing");
  if (found == nullptr) return missing_field("routing");
  const bj::object* routing = found->if_object();
  if (routing == nullptr) return wrong_type("routing", "an object");
  auto scope = string_member(*routing, "scope");
  if (!scope) return std::move(scope).error();
  auto session_id = optional_string_member(*routing, "sessionId");
  if (!session_id) return std::move(session_id).error();
  auto machine_id = optional_string_member(*routing, "machineId");
  if (!machine_id) return std::move(machine_id).error();
  return RoutingHint{std::move(*scope), std::move(*session_id), std::move(*machine_id)};
}

}  // namespace

Result<RelayEnvelope> parse_envelope(std::string_view text) {
  // The arena takes its first 2048 bytes from the stack and allocates beyond that; the parsed
  // value dies with this function, which is why each member is copied out.
  unsigned char scratch[2048];
  bj::monotonic_resource memory(scratch, sizeof scratch);
  boost::system::error_code ec;
  const bj::value doc = bj::parse(text, ec, &memory);
  if (ec) return Error("invalid JSON: " + ec.message());
  const bj::object* object = doc.if_object();
  if (object == nullptr) return Error("invalid type: expected an envelope object");

  // Every member is read before the version and payload values are judged, so a missing or
  // mistyped member is reported ahead of version 0 or an empty payload.
  auto v = version_member(*object);
  if (!v) return std::move(v).error();
  auto event = string_member(*object, "event");
  if (!event) return std::move(event).error();
  auto routing = routing_member(*object);
  if (!routing) return std::move(routing).error();
  auto payload = string_member(*object, "payload");
  if (!payload) return std::move(payload).error();

  if (*v == 0) return Error("invalid envelope version");
  if (payload->empty()) return Error("missing payload");
  // Keys are unique in a parsed object: beyond the four members and the routing's known
  // ones, anything present is extra.
  const bj::object& routing_object = object->at("routing").get_object();
  // sessionId and machineId count as known whenever present, null or not, and scope is required; a
  // routing object of scope, sessionId and one other key gives 2 known against size 3, so
  // extra_members is set.
  const std::size_t routing_known =
      1 + routing_object.contains("sessionId") + routing_object.contains("machineId");
  const bool extra = object->size() != 4 || routing_object.size() != routing_known;
  return RelayEnvelope{*v, std::move(*event), std::move(*routing), std::move(*payload), extra};
}

}  // namespace zorvane::envelope
