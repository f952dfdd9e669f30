#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/net/url.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {

enum class Method { Get, Post, Put, Patch, Delete };

/// "GET", "POST", ...
std::string_view method_name(Method method);

/// An HTTP status code with its standard reason phrase.
struct Status {
  unsigned code = 0;

  bool success() const { return code >= 200 && code < 300; }
  /// The standard reason phrase ("Unauthorized" for 401); empty for a code without one.
  std::string_view reason() const;
  /// The code and its reason phrase: "401 Unauthorized", or only "599" without a phrase.
  std::string describe() const;
};

struct Header {
  std::string name;
  std::string value;
};

/// One request. Only `url` is required; the body is sent only when `body` is set.
struct Request {
  Method method = Method::Get;
  /// An absolute http or https URL; user information in it is refused.
  std::string url;
  /// Appended to the URL's query, form-urlencoded, in this order.
  QueryParams query;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::string content_type;
  /// Sent as "Authorization: Bearer <token>"; never shown in any message.
  std::optional<std::string> bearer;
  /// Sent as HTTP Basic authorization (user, password); never shown in any message.
  std::optional<std::pair<std::string, std::string>> basic;
  /// Whether the proxy variables apply; false for a server on this machine (an OpenCode
  /// server on loopback), which a proxy cannot reach.
  bool via_proxy = true;
  /// Limit for resolving and connecting (and the TLS handshake).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  /// Limit for the whole exchange, from the first step to the last byte of the reply;
  /// for a streamed reply it ends once the reply's header has arrived.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  /// For a streamed reply: the longest wait for each next piece of its body; none when unset.
  std::optional<std::chrono::milliseconds> idle_timeout;

  /// Sets a compact JSON body with the content type "application/json".
  Request& json(const nlohmann::json& value);
};

/// A complete reply.
struct Response {
  Status status;
  std::vector<Header> headers;
  std::string body;

  /// The first header of that name (compared without regard to letter case).
  std::optional<std::string> header(std::string_view name) const;
  /// The body parsed as JSON; Error("error decoding response body: ...") otherwise.
  Result<nlohmann::json> json() const;
};

/// "<prefix><code> <reason> <body>" for a reply with a failed status; the body is shown as
/// UTF-8 text (invalid bytes replaced).
std::string failed_status_message(std::string_view prefix, const Status& status,
                                  std::string_view body);

/// `reply` itself when it is a failure or has a 2xx status; otherwise
/// Error(failed_status_message(prefix, status, body)).
Result<Response> require_success(Result<Response> reply, std::string_view prefix);

/// A reply whose body is read piece by piece as it arrives; only the request's idle_timeout,
/// when set, limits the wait for each piece. Transfer encodings are removed: chunks are bytes
/// of the body itself. Destroying it closes the connection; one next_chunk() at a time.
class BodyStream {
 public:
  class Impl;
  explicit BodyStream(std::unique_ptr<Impl> impl);
  ~BodyStream();
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;

  const Status& status() const;
  const std::vector<Header>& headers() const;
  /// The next bytes of the body (never empty); nullopt once the body has ended.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
  /// The rest of the body as one text (for reporting a failed status).
  boost::asio::awaitable<Result<std::string>> read_rest();

 private:
  std::unique_ptr<Impl> impl_;
};

/// How a Client's requests use connections.
enum class Connections {
  /// Each request opens a connection of its own.
  PerRequest,
  /// After a send() whose reply allows it (HTTP/1.1 keep-alive), the connection is kept for
  /// the next send() to the same scheme, host and port; one idle connection at most. A
  /// request that finds a kept connection closed by the server is sent again on a fresh one.
  /// The kept connection belongs to the io_context of the send() that made it: such a Client
  /// is used on one io_context only, and is destroyed before that io_context.
  Reused,
};

/// An HTTP/1.1 client over TCP or TLS. TLS always verifies the server's certificate chain
/// against the system trust store (OpenSSL's default paths, which honour SSL_CERT_FILE and
/// SSL_CERT_DIR), read at a Client's first https request, and its host name. Each request
/// uses a fresh connection unless the Client is made with Connections::Reused. The proxy
/// variables are followed (see choose_proxy): plain http is sent to the proxy in absolute
/// form, https goes through a CONNECT tunnel with TLS end to end; a proxy's 407 is the failure
/// "proxy authentication failed: <proxy>: 407 ...", and a proxy that cannot be reached is
/// never bypassed.
/// Failures read "<METHOD> <url> failed: <cause>", with the URL's query and user
/// information left out; a time limit running out is such a failure ("timed out").
class Client {
 public:
  Client();
  explicit Client(Connections connections);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// Sends the request and reads the whole reply, whatever its status.
  boost::asio::awaitable<Result<Response>> send(Request request);
  /// Sends the request and returns once the reply's header has arrived.
  boost::asio::awaitable<Result<BodyStream>> open_stream(Request request);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorvane::runtime::net
