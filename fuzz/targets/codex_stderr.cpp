// One line of the Codex app-server's standard error, cleaned as the client cleans it before
// showing and forwarding it.
// Properties: what is kept is valid UTF-8, holds no escape byte, has no white space at
// either end and is not one of the ignored complaints; cleaning it again changes nothing;
// a line without escape bytes is kept exactly when its trimmed UTF-8 text is not blank and
// not ignored.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.hpp"
#include "provider/codex/stderr_filter.hpp"
#include "runtime/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvane;
  using namespace zorvane::provider::codex;
  using fuzz::check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::string stripped = strip_ansi(line);
  check(runtime::is_valid_utf8(stripped), "stripped text is UTF-8");
  check(stripped.size() <= line.size() * 3, "stripping never grows a byte beyond U+FFFD");

  const auto kept = clean_stderr_line(line);
  if (line.find('\x1b') == std::string_view::npos) {
    const std::string plain = runtime::utf8_lossy(line);
    const std::string_view trimmed = runtime::trim(plain);
    const bool expected = !trimmed.empty() && !should_ignore_stderr(trimmed);
    check(kept.has_value() == expected, "a plain line is kept unless blank or ignored");
    if (kept) check(*kept == trimmed, "a plain line is kept trimmed");
  }
  if (!kept) return 0;
  check(!kept->empty() && runtime::is_valid_utf8(*kept), "kept text is UTF-8 and not empty");
  check(runtime::trim(*kept) == *kept, "kept text is trimmed");
  check(!should_ignore_stderr(*kept), "kept text is not an ignored complaint");
  check(kept->find('\x1b') == std::string::npos, "kept text holds no escape byte");
  check(clean_stderr_line(*kept) == kept, "cleaning twice changes nothing");
  return 0;
}
