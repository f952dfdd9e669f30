#include "runtime/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/fakes/relay/test_pki.hpp"
#include "tests/support/scoped.hpp"

namespace zorvane::runtime::net {
namespace {
namespace asio = boost::asio;
using nlohmann::json;
using test::FakeRelay;

/// Connects to `url` and sends one text message on the connection's strand.
Result<void> connect_and_send(const std::string& url, const std::string& text) {
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<Result<void>> {
    auto socket = co_await WebSocket::connect(io.get_executor(), url, {});
    if (!socket) co_return std::move(socket).error();
    auto& ws = **socket;
    co_return co_await asio::co_spawn(ws.executor(), ws.write_text(text), asio::use_awaitable);
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return done.get();
}

TEST(WebSocket, RefusedConnectionNamesTheStep) {
  auto sent = connect_and_send("ws://127.0.0.1:1/api/relay?token=secret", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "connect: Connection refused");
}

TEST(WebSocket, WssVerifiesTheChainAndTheHostName) {
  test::TestPki pki;
  test::FakeRelayOptions options;
  options.tls_cert = pki.cert;
  options.tls_key = pki.key;
  FakeRelay relay(options);
  // The WebSocket's TLS context lives as long as the process: trust is set before its first use.
  test::ScopedEnv trust("SSL_CERT_FILE", pki.ca.string());
  const std::string port = std::to_string(relay.port());

  auto mismatch = connect_and_send("wss://127.0.0.1:" + port + "/api/relay", "no");
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().message(),
              ::testing::AllOf(::testing::StartsWith("TLS handshake: certificate verify failed"),
                               ::testing::EndsWith(": IP address mismatch")));

  auto sent = connect_and_send("wss://localhost:" + port + "/api/relay?role=agent", "hello");
  ASSERT_TRUE(sent) << sent.error().message();
  const auto is_frame = [](const json& report) { return report.at("type") == "frame"; };
  const auto frame = relay.wait_report(is_frame, std::chrono::seconds(10));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at("text"), "hello");
  EXPECT_EQ(frame->at("conn"), 1) << "only the verified connection got through";
}

}  // namespace
}  // namespace zorvane::runtime::net
