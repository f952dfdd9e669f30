// The HTTP client's values: methods, statuses, requests and replies.
#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "runtime/net/client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::runtime::net {
namespace bhttp = boost::beast::http;

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

std::string_view Status::reason() const {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::string Status::describe() const {
  std::string out = std::to_string(code);
  if (const auto phrase = reason(); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

Request& Request::json(const nlohmann::json& value) {
  body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  content_type = "application/json";
  return *this;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Result<nlohmann::json> Response::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (const auto end = what.find("] ");
        what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Error("error decoding response body: " + std::string(what));
  }
}

std::string failed_status_message(std::string_view prefix, const Status& status,
                                  std::string_view body) {
  std::string out(prefix);
  out += status.describe();
  out += ' ';
  out += utf8_lossy(body);
  return out;
}

Result<Response> require_success(Result<Response> reply, std::string_view prefix) {
  if (!reply || reply->status.success()) return reply;
  return Error(failed_status_message(prefix, reply->status, reply->body));
}

}  // namespace zorvane::runtime::net
