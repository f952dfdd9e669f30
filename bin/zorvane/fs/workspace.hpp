#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::fs {

/// Answers one "fs/" request of the remote interface: the reply object, or an error whose
/// message is the failure reply's text ("unsupported fs method" for an unknown method).
/// `params` may be any JSON value; the arguments must live until the awaitable starts, which
/// copies them before its first suspension.
boost::asio::awaitable<Result<nlohmann::json>> handle_fs_request(std::string_view method,
                                                                 const nlohmann::json& params,
                                                                 const std::filesystem::path& root);

}  // namespace zorvane::fs
