/*
 * Drives the node test client of the relay from C++. Commands go to the child as JSON lines on
 * stdin, and its JSON reports on stdout are picked out by ReportStream matchers. HTTP calls find
 * their reply by an increasing numeric id, and WebSocket traffic by the connection name in "conn".
 * Replies and frames of different connections may therefore arrive interleaved and stay pending
 * until asked for. Each waiting call blocks the caller up to its timeout.
 */
#include "tests/fakes/relay_client/relay_client.hpp"

#include <stdexcept>

namespace zorvane::test {

using json = nlohmann::json;

RelayClient::RelayClient(std::string base, std::optional<std::filesystem::path> ca) {
  Command command;
  command.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/fakes/relay_client/client.js",
                  "--base", std::move(base)};
  if (ca) command.argv.insert(command.argv.end(), {"--ca", ca->string()});
  process_ = std::make_unique<Spawned>(command);
  reports_ = std::make_unique<ReportStream>(*process_);
  // The ready report goes through the report stream, so anything the client printed before it is
  // kept pending rather than lost.
  const auto ready = reports_->wait([](const json& r) { return r.at("type") == "ready"; },
                                    std::chrono::seconds(20));
  if (!ready) throw std::runtime_error("relay client did not start: " + process_->err());
}

void RelayClient::command(json command) {
  if (!process_->write_stdin(command.dump() + "\n"))
    throw std::runtime_error("relay client is gone");
}

RelayClient::HttpReply RelayClient::http(const std::string& method, const std::string& path,
                                         const Headers& headers, const json& body) {
  // Ids start at 1 and the matcher reads a missing id as 0, so a reply without an id never matches
  // any request.
  const int id = next_id_++;
  json cmd = {
      {"cmd", "http"}, {"id", id}, {"method", method}, {"path", path}, {"headers", headers}};
  // With the default null body no "json" member is sent, so the request goes without a body.
  if (!body.is_null()) cmd["json"] = body;
  command(std::move(cmd));
  const auto reply = reports_->wait(
      [&](const json& r) { return r.at("type") == "http" && r.value("id", 0) == id; },
      std::chrono::seconds(15));
  if (!reply) throw std::runtime_error("no reply to " + method + " " + path);
  return HttpReply{reply->value("status", 0), reply->value("headers", json::object()),
                   reply->value("body", json())};
}

json RelayClient::connect(const std::string& conn, const std::string& path, const Headers& headers,
                          const std::optional<std::string>& key, bool quiet) {
  json cmd = {
      {"cmd", "connect"}, {"conn", conn}, {"path", path}, {"headers", headers}, {"quiet", quiet}};
  if (key) cmd["key"] = *key;
  command(std::move(cmd));
  // The client may also report "error", which is returned like the other two outcomes; the caller
  // has to inspect its type.
  const auto outcome = wait(conn, [](const json& r) {
    return r.at("type") == "open" || r.at("type") == "refused" || r.at("type") == "error";
  });
  if (!outcome) throw std::runtime_error("connection " + conn + " neither opened nor was refused");
  return *outcome;
}

void RelayClient::send(const std::string& conn, const json& value, const json& routing,
                       const std::string& event) {
  command(
      {{"cmd", "send"}, {"conn", conn}, {"value", value}, {"routing", routing}, {"event", event}});
}

std::optional<json> RelayClient::wait(const std::string& conn,
                                      const std::function<bool(const json&)>& match,
                                      std::chrono::milliseconds timeout) {
  // A report without "conn" compares null against the name and is never taken here; it stays
  // pending for another waiter.
  return reports_->wait([&](const json& r) { return r.value("conn", json()) == conn && match(r); },
                        timeout);
}

std::optional<json> RelayClient::relay_message(const std::string& conn, const std::string& type,
                                               std::chrono::milliseconds timeout) {
  auto report = wait(
      conn,
      [&](const json& r) {
        // Frames without a "relay" member, or with another type, stay pending for later calls.
        return r.at("type") == "frame" && r.contains("relay") &&
               r.at("relay").value("type", "") == type;
      },
      timeout);
  if (!report) return std::nullopt;
  return report->at("relay");
}

std::optional<json> RelayClient::opened(const std::string& conn,
                                        const std::function<bool(const json&)>& match,
                                        std::chrono::milliseconds timeout) {
  auto report = wait(
      conn,
      [&](const json& r) {
        return r.at("type") == "frame" && r.contains("opened") && match(r.at("opened"));
      },
      timeout);
  if (!report) return std::nullopt;
  return report->at("opened");
}

std::string RelayClient::sign_in(const std::string& code) {
  const auto reply = http("POST", "/api/signin", {}, json{{"code", code}});
  if (reply.status != 200) throw std::runtime_error("sign-in refused: " + reply.body.dump());
  const auto& cookies = reply.headers.at("set-cookie");
  // Set-Cookie may arrive as an array, and only its first value is used; everything from the first
  // ';' is cut, so "zv_session=abc; HttpOnly" gives "zv_session=abc".
  const std::string cookie =
      cookies.is_array() ? cookies.at(0).get<std::string>() : cookies.get<std::string>();
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace zorvane::test
