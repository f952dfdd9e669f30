// Opens relay envelopes under a fixed key. The first byte chooses what the rest is:
//  - even: the text of a WebSocket message, parsed and opened as the session's reader does;
//  - odd: fields separated by NUL (event, scope, session id, machine id, plaintext), sealed
//    as the agent seals its events and replies, then parsed and opened again.
// Properties: an accepted envelope has a version other than 0 and a payload; what opens
// re-seals and opens to the same value; the associated data is the JSON text of the
// envelope's own header; a changed header field or payload bit no longer opens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "envelope/base64.hpp"
#include "envelope/seal.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/cipher.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using envelope::EnvelopeHeader;
using envelope::RelayEnvelope;
using envelope::RoutingHint;
using fuzz::check;
using runtime::Json;

EnvelopeHeader header_of(const RelayEnvelope& env) {
  return EnvelopeHeader{env.v, env.event, env.routing};
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

/// The associated data is the compact JSON of v, event and routing, nothing else.
void check_associated_data(const EnvelopeHeader& header) {
  const std::string ad = envelope::associated_data(header);
  auto parsed = runtime::parse_json(ad);
  check(parsed.ok(), "associated data is JSON");
  const Json expected = {{"v", header.v},
                         {"event", header.event},
                         {"routing",
                          {{"scope", header.routing.scope},
                           {"sessionId", optional_text(header.routing.session_id)},
                           {"machineId", optional_text(header.routing.machine_id)}}}};
  check(*parsed == expected, "associated data holds exactly the header");
}

/// An envelope that opened: its header is bound, its value survives a second sealing.
void check_opened(const RelayEnvelope& env, const Json& value) {
  check_associated_data(header_of(env));

  auto resealed = envelope::encrypt_value(fuzz::fixed_cipher(), env.event, env.routing, value);
  check(resealed.ok(), "an opened value can be sealed again");
  auto again = envelope::parse_envelope(*resealed);
  check(again.ok(), "a sealed envelope parses");
  check(again->v == envelope::kEnvelopeVersion && again->event == env.event &&
            again->routing == env.routing,
        "a sealed envelope keeps its header");
  EnvelopeHeader written = header_of(*again);
  std::string prefix = envelope::associated_data(written);
  prefix.pop_back();
  check(resealed->starts_with(prefix + ",\"payload\":\""),
        "the envelope text is the associated data with the payload added last");
  auto reopened = envelope::decrypt_value(fuzz::fixed_cipher(), *again);
  check(reopened.ok() && *reopened == value, "a sealed value opens to itself");

  RelayEnvelope changed = env;
  changed.event.push_back('x');
  check(!envelope::decrypt_value(fuzz::fixed_cipher(), changed).ok(),
        "a changed event does not open");
  changed = env;
  changed.routing.session_id =
      changed.routing.session_id ? std::nullopt : std::optional<std::string>("s");
  check(!envelope::decrypt_value(fuzz::fixed_cipher(), changed).ok(),
        "a changed session id does not open");

  auto sealed = envelope::decode_base64(env.payload);
  check(sealed.ok(), "an opened payload is base64");
  (*sealed)[sealed->size() - 1] ^= 0x01;
  changed = env;
  changed.payload = envelope::encode_base64(*sealed);
  check(!envelope::decrypt_value(fuzz::fixed_cipher(), changed).ok(),
        "a flipped tag bit does not open");
}

void open_text(std::string_view text) {
  auto env = envelope::parse_envelope(text);
  if (!env) return;
  check(env->v != 0, "version 0 is refused");
  check(!env->payload.empty(), "an empty payload is refused");
  auto value = envelope::decrypt_value(fuzz::fixed_cipher(), *env);
  if (value) check_opened(*env, *value);
}

void seal_fields(fuzz::Input& in) {
  const std::string event(in.field('\0'));
  RoutingHint routing;
  routing.scope = std::string(in.field('\0'));
  const std::uint8_t ids = in.byte();
  const std::string session(in.field('\0'));
  const std::string machine(in.field('\0'));
  if (ids & 1) routing.session_id = session;
  if (ids & 2) routing.machine_id = machine;
  const std::string plaintext(in.rest());

  auto value = runtime::parse_json(plaintext);
  auto sealed = value ? envelope::encrypt_value(fuzz::fixed_cipher(), event, routing, *value)
                      : envelope::encrypt_text(fuzz::fixed_cipher(), event, routing, plaintext);
  const bool header_utf8 = runtime::is_valid_utf8(event) && runtime::is_valid_utf8(routing.scope) &&
                           runtime::is_valid_utf8(routing.session_id.value_or("")) &&
                           runtime::is_valid_utf8(routing.machine_id.value_or(""));
  if (!header_utf8) {
    check(!sealed.ok(), "a header that is not UTF-8 is not sealed");
    return;
  }
  check(sealed.ok(), "any UTF-8 header and text can be sealed");
  auto env = envelope::parse_envelope(*sealed);
  check(env.ok(), "a sealed envelope parses");
  check(env->event == event && env->routing == routing, "the header survives the wire");
  auto opened = envelope::decrypt_value(fuzz::fixed_cipher(), *env);
  if (value) {
    check(opened.ok() && *opened == *value, "a sealed value opens to itself");
    check_opened(*env, *opened);
  } else {
    check(!opened.ok(), "sealed text that is not JSON does not open as a value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    open_text(in.rest());
  } else {
    seal_fields(in);
  }
  return 0;
}
