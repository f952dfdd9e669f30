#include "envelope/seal.hpp"

#include <nlohmann/json.hpp>

#include "envelope/base64.hpp"
#include "runtime/json.hpp"

namespace zorvane::envelope {
namespace {

constexpr std::string_view kPayloadMember = ",\"payload\":\"";

/// One use of a per-thread working buffer: sealing a stream of events then allocates only the
/// envelope text itself. The buffer is emptied afterwards, and let go when a rare large value
/// grew it.
class ScratchUse {
 public:
  explicit ScratchUse(std::string& buffer) : buffer_(buffer) {}
  ~ScratchUse() {
    buffer_.clear();
    if (buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;

 private:
  static constexpr std::size_t kKeptCapacity = 1 << 20;
  std::string& buffer_;
};

}  // namespace

Result<std::string> encrypt_text(const EnvelopeCipher& cipher, std::string_view event,
                                 const RoutingHint& routing, std::string_view plaintext) {
  thread_local std::string sealed;
  const ScratchUse sealed_use(sealed);

  if (!header_is_utf8(event, routing)) return Error("envelope header text is not valid UTF-8");

  // The envelope text is the associated data with the payload member put before its last "}".
  // Room for all of it at once: the header's fixed text and its strings (escapes aside),
  // then the payload member.
  constexpr std::size_t kHeaderText = 96;
  const std::size_t sealed_size = kNonceSize + plaintext.size() + kTagSize;
  const std::size_t header_size = kHeaderText + event.size() + routing.scope.size() +
                                  (routing.session_id ? routing.session_id->size() : 0) +
                                  (routing.machine_id ? routing.machine_id->size() : 0);
  std::string text;
  text.reserve(header_size + kPayloadMember.size() + (sealed_size + 2) / 3 * 4 + 2);
  append_associated_data(text, kEnvelopeVersion, event, routing);
  if (auto r = cipher.seal(plaintext, text, sealed); !r) return std::move(r).error();

  text.pop_back();
  text += kPayloadMember;
  append_base64(sealed, text);
  text += "\"}";
  return text;
}

Result<std::string> encrypt_value(const EnvelopeCipher& cipher, std::string_view event,
                                  const RoutingHint& routing, const nlohmann::json& value) {
  thread_local std::string plaintext;
  const ScratchUse plaintext_use(plaintext);
  if (auto written = runtime::append_json(plaintext, value); !written) {
    return std::move(written).error();
  }
  return encrypt_text(cipher, event, routing, plaintext);
}

Result<std::string> decrypt_text(const EnvelopeCipher& cipher, const RelayEnvelope& envelope) {
  auto sealed = decode_base64(envelope.payload);
  if (!sealed) return std::move(sealed).error();
  if (sealed->size() <= kNonceSize) return Error("payload too short");

  std::string header;
  append_associated_data(header, envelope.v, envelope.event, envelope.routing);
  return cipher.open(*sealed, header);
}

Result<nlohmann::json> decrypt_value(const EnvelopeCipher& cipher, const RelayEnvelope& envelope) {
  auto plaintext = decrypt_text(cipher, envelope);
  if (!plaintext) return std::move(plaintext).error();
  return runtime::parse_json(*plaintext);
}

}  // namespace zorvane::envelope
