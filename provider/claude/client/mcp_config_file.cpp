/*
 * Serializes a JSON config into a newly created file with a random name, and returns an owner
 * whose destructor deletes that file. The owner is built as soon as the file exists, so every
 * failed write or close after creation also removes the partial file.
 */
#include "provider/claude/client/mcp_config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "runtime/json.hpp"
#include "runtime/random.hpp"

namespace zorvane::provider::claude {

namespace {

Error os_error(int code) {
  return Error::from(std::error_code(code, std::system_category()));
}

}  // namespace

Result<McpConfigFile> McpConfigFile::write(const Json& config, const std::filesystem::path& dir) {
  auto text = runtime::to_json_text(config);
  if (!text.ok()) return std::move(text).error();
  std::filesystem::path path = dir / ("zv-mcp-" + runtime::new_uuid_v4() + ".json");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno).wrap("cannot create " + path.string());
  McpConfigFile file(std::move(path));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write interrupted by a signal is retried with the same remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns zero sets no errno, so EIO is reported in that case.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return os_error(code).wrap("cannot write " + file.path().string());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // An EINTR from close is not treated as a failure, so the file is returned.
  if (::close(fd) != 0 && errno != EINTR) {
    return os_error(errno).wrap("cannot write " + file.path().string());
  }
  return file;
}

McpConfigFile::~McpConfigFile() {
  // A moved-from object has an empty path, so it deletes nothing.
  if (path_.empty()) return;
  std::error_code ignored;
  // Removal errors are swallowed, since a destructor cannot report them.
  std::filesystem::remove(path_, ignored);
}

}  // namespace zorvane::provider::claude
