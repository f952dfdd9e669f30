#include "bin/zv-relay/http/static_files.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bin/zv-relay/http/common.hpp"

namespace zorvane::zv_relay::http {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

/// Largest file served.
constexpr std::uintmax_t kMaxFileBytes = 32 * 1024 * 1024;

bool inside(const fs::path& file, const fs::path& root) {
  const auto rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::optional<fs::path> existing_file(const fs::path& candidate, const fs::path& canonical_root) {
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec || !inside(real, canonical_root) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

std::optional<fs::path> resolve_static(const fs::path& root, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;

  fs::path relative;
  std::string_view last;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (segment.empty()) continue;
    if (segment.front() == '.' || segment.find('\\') != std::string_view::npos) return std::nullopt;
    relative /= std::string(segment);
    last = segment;
  }

  fs::path candidate = canonical_root / relative;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (auto found = existing_file(candidate, canonical_root)) return found;
  if (last.find('.') == std::string_view::npos) {
    return existing_file(canonical_root / "index.html", canonical_root);
  }
  return std::nullopt;
}

std::string_view media_type(const fs::path& file) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const std::string extension = file.extension().string();
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

runtime::net::ServerReply serve_static(const fs::path& root,
                                       const runtime::net::ServerRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return error_reply(405, "method not allowed");
  }
  const auto file = resolve_static(root, request.path);
  std::error_code ec;
  if (!file || fs::file_size(*file, ec) > kMaxFileBytes || ec) return error_reply(404, "not found");
  std::ifstream in(*file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return error_reply(404, "not found");

  runtime::net::ServerResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(media_type(*file))},
                      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                      {"X-Frame-Options", "DENY"},
                      {"Cache-Control", "no-cache"}};
  response.body = std::move(content);
  return runtime::net::ServerReply{std::move(response), {}};
}

}  // namespace zorvane::zv_relay::http
