// The envelope's clear part without any key: the header parser the relay server also routes
// by, and the base64 codec of the payload.
// Properties: a parsed envelope has a version from 1 to 255 and a payload; its associated
// data is JSON naming exactly its header; base64 that decodes is canonical (it re-encodes to
// the same text), and any bytes encode to base64 that decodes back to them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "envelope/base64.hpp"
#include "envelope/seal.hpp"
#include "fuzz/support/check.hpp"
#include "runtime/json.hpp"

namespace {

using namespace zorvane;
using fuzz::check;

void check_base64(std::string_view text) {
  if (auto bytes = envelope::decode_base64(text)) {
    check(envelope::encode_base64(*bytes) == text, "decoded base64 re-encodes to its text");
    check(bytes->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : 0) -
                               (text.ends_with("=") && !text.ends_with("==") ? 1 : 0),
          "decoded length follows from the text's length and padding");
  }
  const std::string encoded = envelope::encode_base64(text);
  check(encoded.size() % 4 == 0, "base64 comes in groups of four");
  auto decoded = envelope::decode_base64(encoded);
  check(decoded.ok() && *decoded == text, "encoded bytes decode to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_base64(text);

  auto env = envelope::parse_envelope(text);
  if (!env) return 0;
  check(env->v >= 1, "version 0 is refused");
  check(!env->payload.empty(), "an empty payload is refused");
  check_base64(env->payload);

  const envelope::EnvelopeHeader header{env->v, env->event, env->routing};
  auto ad = runtime::parse_json(envelope::associated_data(header));
  check(ad.ok() && ad->is_object() && ad->size() == 3, "associated data is a JSON object of three");
  const runtime::Json& routing = (*ad)["routing"];
  check((*ad)["v"] == env->v && (*ad)["event"] == env->event && routing.size() == 3 &&
            routing["scope"] == env->routing.scope,
        "associated data names the version, event and scope");
  const auto same_id = [&](const char* key, const std::optional<std::string>& id) {
    if (!routing.contains(key)) return false;
    return id ? routing.at(key) == *id : routing.at(key).is_null();
  };
  check(same_id("sessionId", env->routing.session_id) &&
            same_id("machineId", env->routing.machine_id),
        "associated data names the ids, absent ones as null");
  return 0;
}
