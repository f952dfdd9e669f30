// The kept connection of a Client whose requests reuse connections: one at most, taken out by
// the request that uses it and put back after a reply that allows it.
#include <poll.h>

#include "runtime/net/exchange.hpp"

namespace zorvane::runtime::net::detail {
namespace {

/// True when nothing is waiting to be read on the idle connection: a server that closed it,
/// or sent anything unasked, has made it unusable.
bool still_idle(ConnectedStream& stream) {
  const int fd = std::visit(
      [](auto& s) { return beast::get_lowest_layer(s).socket().native_handle(); }, stream);
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

}  // namespace

std::unique_ptr<IdleConnection> take_idle(Client::Shared& shared, const std::string& key) {
  std::unique_ptr<IdleConnection> idle;
  {
    std::lock_guard lock(shared.idle_mutex);
    idle.swap(shared.idle);
  }
  if (!idle || idle->key != key || !still_idle(idle->stream)) return nullptr;
  return idle;
}

void keep_idle(Exchange& ex) {
  ex.tcp().expires_never();
  auto idle = std::make_unique<IdleConnection>(
      IdleConnection{std::move(ex.key), std::move(ex.stream.connected()), std::move(ex.buffer)});
  std::lock_guard lock(ex.owner->idle_mutex);
  ex.owner->idle.swap(idle);
}

}  // namespace zorvane::runtime::net::detail
