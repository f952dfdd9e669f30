#include "bin/zorvane/config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <type_traits>

#include "bin/zorvane/config/fields.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::config {
namespace {

using json = nlohmann::json;

bool known_key(std::string_view key) {
  bool found = false;
  const AgentConfig fields;
  detail::for_each_field(
      fields, [&](const auto& field, const auto&) { found = found || field.key == key; });
  return found;
}

/// Stores `value`, which is not null, into `slot` when it has exactly the slot's JSON type.
template <class T>
bool read_value(const json& value, T& slot) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    if (!value.is_string()) return false;
    slot = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    slot = value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) return false;
    slot = value.get<std::uint64_t>();
  } else {
    static_assert(std::is_same_v<T, std::optional<std::uint16_t>>);
    // Negative numbers (even -0) are signed integers and fractions are floats: both refused.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) return false;
    slot = static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  return true;
}

/// A JSON string literal: standard escaping, non-ASCII characters as they are.
std::string quote(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
std::string render_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return quote(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value ? quote(*value) : "null";
  } else {
    static_assert(std::is_same_v<T, std::optional<std::uint16_t>> ||
                  std::is_same_v<T, std::optional<std::uint64_t>>);
    return value ? std::to_string(*value) : "null";
  }
}

Error os_error(const std::string& what, int code) {
  return Error::from(std::error_code(code, std::generic_category())).wrap(what);
}

/// Writes all of `text` to `fd`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// The file that a save replaces: the target of a symbolic link, so that a linked file
/// keeps being the one written, else the path itself.
std::filesystem::path save_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

Result<void> write_atomically(const std::filesystem::path& target, std::string_view text) {
  const auto dir = target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error("failed to create a temporary file beside " + target.string(), errno);
  auto fail = [&](const std::string& what) {
    const int code = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error(what, code);
  };
  // mkostemp creates the file with mode 0600; a restrictive umask cannot widen it, and this
  // keeps it 0600 even under a umask that would have narrowed the owner's bits.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("failed to restrict " + temp);
  if (!write_all(fd, text)) return fail("failed to write " + temp);
  if (::fsync(fd) != 0) return fail("failed to flush " + temp);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_error("failed to write " + temp, code);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_error("failed to replace " + target.string(), code);
  }
  // The rename is durable once the directory is flushed; failing that loses nothing now.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> config_file_path(const EnvLookup& env) {
  if (auto explicit_path = env("CODEX_AGENT_CONFIG");
      explicit_path && !runtime::is_blank(*explicit_path)) {
    return std::filesystem::path(*explicit_path);
  }
  auto home = env("HOME");
  if (!home) home = env("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".zorvane" / "config.json";
}

std::optional<std::filesystem::path> config_file_path() {
  return config_file_path(&process_env);
}

std::optional<AgentConfigFile> parse_config_file(std::string_view text) {
  // A byte order mark is not JSON; everything else is left to the strict parser.
  if (text.starts_with("\xEF\xBB\xBF") || !runtime::is_valid_utf8(text)) return std::nullopt;
  bool duplicate = false;
  std::set<std::string, std::less<>> seen;
  const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (known_key(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  const json document = json::parse(text.begin(), text.end(), watch_keys, false);
  if (document.is_discarded() || duplicate || !document.is_object()) return std::nullopt;

  AgentConfigFile file;
  bool valid = true;
  detail::for_each_field(file.values, [&](const auto& field, auto& record) {
    if (!valid) return;
    const auto it = document.find(std::string(field.key));
    if (it == document.end() || it->is_null()) return;
    detail::with_value(field, record, [&](auto& slot) { valid = read_value(*it, slot); });
    file.keys.emplace(field.key);
  });
  if (!valid) return std::nullopt;
  return file;
}

std::optional<AgentConfigFile> load_config_file(const EnvLookup& env) {
  const auto path = config_file_path(env);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_config_file(buffer.str());
}

std::optional<AgentConfigFile> load_config_file() {
  return load_config_file(&process_env);
}

std::string render_config_file(const AgentConfig& config) {
  std::string out = "{";
  bool first = true;
  detail::for_each_field(config, [&](const auto& field, const auto& record) {
    detail::with_value(field, record, [&](const auto& value) {
      // A count left unset is not written, so that the file reads as it did before counts
      // were settings.
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::uint64_t>>) {
        if (!value) return;
      }
      out += first ? "\n  \"" : ",\n  \"";
      first = false;
      out += field.key;
      out += "\": ";
      out += render_value(value);
    });
  });
  out += "\n}";
  return out;
}

Result<void> save_config_file(const AgentConfig& config, const EnvLookup& env) {
  const auto path = config_file_path(env);
  if (!path) return Error("unable to determine config path");
  if (const auto parent = path->parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::from(ec).wrap("failed to create directory " + parent.string());
  }
  return write_atomically(save_target(*path), render_config_file(config));
}

Result<void> save_config_file(const AgentConfig& config) {
  return save_config_file(config, &process_env);
}

}  // namespace zorvane::config
