// The configuration file's text, read as the agent reads it at every start.
// Properties: an accepted file is UTF-8 without a byte order mark; the configuration made from
// it renders to a file of the 32 keys that reads back to the same values, and rendering that
// again gives the same bytes.

#include "bin/zorvane/config/config_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using config::AgentConfig;
using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = config::parse_config_file(text);
  if (!file) return 0;
  check(runtime::is_valid_utf8(text) && !text.starts_with("\xEF\xBB\xBF"),
        "an accepted file is UTF-8 without a byte order mark");

  const AgentConfig& first = file->values;
  const std::string rendered = config::render_config_file(first);
  auto json = runtime::parse_json(rendered);
  check(json.ok() && json->is_object() && json->size() == 32, "a rendered file has 32 keys");

  const auto reread = config::parse_config_file(rendered);
  check(reread.has_value(), "a rendered file is accepted");
  const AgentConfig& second = reread->values;
  check(second == first, "a rendered file reads back to the same configuration");
  check(config::render_config_file(second) == rendered, "rendering is stable");
  return 0;
}
