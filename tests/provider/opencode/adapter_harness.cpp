/*
 * Helpers for OpenCode adapter tests: a loopback port, a direct HTTP probe of the server's
 * /session endpoint, turn parameters, event matchers, and an Adapter that runs one client on a
 * one-thread pool. Each Adapter call blocks the test thread in pool_.run until the client's
 * coroutine finishes. Events come from the subscription taken in the constructor, before start()
 * runs.
 */
#include "tests/provider/opencode/adapter_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "runtime/net/client.hpp"

namespace zorvane::provider::opencode::testing {
namespace asio = boost::asio;

std::uint16_t free_port() {
  asio::io_context io;
  // Binding port 0 lets the OS pick a free port. The acceptor closes on return, so the port is
  // free again but could be taken by another process before the test uses it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

unsigned session_status(std::uint16_t port, const std::optional<std::string>& password) {
  runtime::net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/session";
  // The probe goes straight to loopback rather than through a proxy, and gives up after ten
  // seconds.
  request.via_proxy = false;
  request.total_timeout = std::chrono::seconds(10);
  if (password) request.basic = std::pair(std::string("opencode"), *password);
  return test::run_async([&](asio::any_io_executor) -> asio::awaitable<unsigned> {
    runtime::net::Client client;
    auto reply = co_await client.send(request);
    // Any send failure is folded into status 0, which callers read as no reply.
    co_return reply ? reply->status.code : 0u;
  });
}

Json turn_params(const std::string& thread_id, const std::string& text) {
  return Json{{"input", Json::array({Json{{"text", text}, {"type", "text"}}})},
              {"threadId", thread_id}};
}

test::EventMatch stream_is(std::string stream) {
  return [stream = std::move(stream)](const Json& e) {
    return test::notification_is("opencode/stream")(e) &&
           e["payload"]["params"].value("stream", "") == stream;
  };
}

test::EventMatch server_event_is(std::string type) {
  return [type = std::move(type)](const Json& e) {
    // Builds on stream_is, so only items on the "event" stream are checked for the server event
    // type; a missing type reads as "".
    return stream_is("event")(e) && e["payload"]["params"]["json"].value("type", "") == type;
  };
}

test::EventMatch error_is(std::string message) {
  return [message = std::move(message)](const Json& e) {
    return test::notification_is("opencode/error")(e) &&
           e["payload"]["params"].value("message", "") == message;
  };
}

Adapter::Adapter(OpenCodeSettings settings)
    : client_(std::make_shared<OpenCodeClient>(std::move(settings))),
      events_(client_->subscribe()) {
  // start() runs on the pool's executor and the constructor waits for it, so the subscription in
  // events_ is already in place for the first event.
  pool_.run([this](asio::any_io_executor ex) { return client_->start(ex); });
}

Adapter::~Adapter() {
  // The client is released before the pool finishes, so the pool's wait also covers the client's
  // remaining tasks as they wind down.
  client_.reset();
  pool_.finish();
}

Result<Json> Adapter::call(const std::string& method, const Json& params) {
  return pool_.run(client_->call(method, params));
}

Json Adapter::ok(const std::string& method, const Json& params) {
  auto result = call(method, params);
  if (!result) {
    ADD_FAILURE() << method << " failed: " << result.error().message();
    return nullptr;
  }
  return std::move(*result);
}

void Adapter::respond(std::uint64_t id, const Json& answer) {
  EXPECT_TRUE(pool_.run(client_->respond(id, answer))) << "respond always succeeds";
}

Json Adapter::next(const test::EventMatch& match, std::chrono::milliseconds limit) {
  auto event = pool_.run(test::next_event(events_, match, limit));
  if (!event) {
    ADD_FAILURE() << "an expected event did not come";
    return nullptr;
  }
  return std::move(*event);
}

std::vector<Json> Adapter::until(const test::EventMatch& match, std::chrono::milliseconds limit) {
  std::vector<Json> seen = pool_.run(test::events_until(events_, match, limit));
  // An empty list, or a last event that does not match, means the limit ran out before a match
  // came.
  if (seen.empty() || !match(seen.back())) ADD_FAILURE() << "an expected event did not come";
  return seen;
}

}  // namespace zorvane::provider::opencode::testing
