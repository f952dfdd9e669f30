#include "bin/zorvane/config/identity.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "runtime/random.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::config {
namespace {

/// "agent-" and the first 8 hexadecimal digits of a random UUID version 4.
std::string generate_agent_id() {
  return "agent-" + runtime::new_uuid_v4().substr(0, 8);
}

/// 32 random bytes in padded standard base64 (44 characters). A failing random source
/// throws rather than yield a weak key; the entry point reports it as an error.
std::string generate_pairing_key() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  std::array<unsigned char, 4 * ((bytes.size() + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

}  // namespace

void ensure_ids(AgentConfig& config) {
  if (runtime::is_blank(config.agent_id)) config.agent_id = generate_agent_id();
  if (runtime::is_blank(config.name)) config.name = config.agent_id;
  if (runtime::is_blank(config.machine_id)) config.machine_id = config.agent_id;
  if (runtime::is_blank(config.pairing_key)) config.pairing_key = generate_pairing_key();
}

}  // namespace zorvane::config
