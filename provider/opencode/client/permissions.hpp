#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "provider/opencode/client/backend.hpp"

namespace zorvane::provider::opencode {

/// Forwards a prompt to the remote user as an "opencode/permission" server request under a
/// new id, unless the same prompt (session and permission id) was forwarded before.
void forward_permission(Backend& backend, PermissionRequest request);

/// Sends the remote user's answer to the prompt of `id` ("always", "once" or "reject", read
/// deny by default). When it cannot be delivered, an "opencode/error" event says why and the
/// prompt stays answerable. An unknown id is ignored.
boost::asio::awaitable<void> answer_permission(Backend& backend, std::uint64_t id,
                                               const Json& answer);

}  // namespace zorvane::provider::opencode
