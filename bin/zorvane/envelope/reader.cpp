// The envelope reader uses Boost.JSON rather than the project's JSON library: its parser
// scans long strings (the base64 payload is most of an envelope) many times faster, which
// keeps opening an envelope within reach of the cost of parsing the payload itself.

#include <boost/json/src.hpp>

#include "bin/zorvane/envelope/envelope.hpp"

namespace zorvane::envelope {
namespace {

namespace bj = boost::json;

Error missing_field(std::string_view key) {
  return Error("missing field `" + std::string(key) + "`");
}

Error wrong_type(std::string_view key, std::string_view expected) {
  return Error("invalid type for field `" + std::string(key) + "`: expected " +
               std::string(expected));
}

// Copies a required string member; a missing member and a non-string member get distinct errors
// naming the key.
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
  // Any type other than string or null is an error rather than being read as absent.
  if (text == nullptr) return wrong_type(key, "a string or null");
  return std::optional<std::string>(std::in_place, text->data(), text->size());
}

Result<std::uint8_t> version_member(const bj::object& object) {
  const bj::value* found = object.if_contains("v");
  if (found == nullptr) return missing_field("v");
  // Boost.JSON stores a non-negative integer as int64 when it fits and as uint64 only beyond that,
  // so both are checked. A number written with a fraction or exponent, such as 1.0, parses as a
  // double and is refused.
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
  // Members are read in the order scope, sessionId, machineId, and the first failure is the one
  // returned.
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
  // The parsed tree is allocated from this stack buffer, with further blocks from the heap once it
  // is used up. Every string is therefore copied into a std::string before returning, and `doc`
  // must not outlive `memory`.
  unsigned char scratch[2048];
  bj::monotonic_resource memory(scratch, sizeof scratch);
  boost::system::error_code ec;
  const bj::value doc = bj::parse(text, ec, &memory);
  if (ec) return Error("invalid JSON: " + ec.message());
  const bj::object* object = doc.if_object();
  // Valid JSON that is not an object, such as an array or a bare string, is refused here.
  if (object == nullptr) return Error("invalid type: expected an envelope object");

  // All four members are checked for presence and type first, so a malformed field is reported
  // before a zero version or an empty payload.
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
  return RelayEnvelope{*v, std::move(*event), std::move(*routing), std::move(*payload)};
}

}  // namespace zorvane::envelope
