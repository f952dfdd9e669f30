#pragma once

#include "bin/zv-relay/http/common.hpp"

namespace zorvane::zv_relay::http {

// One function per endpoint of docs/relay-protocol.md. Each answers on its own, refusals
// included; the dispatcher has checked the method and the Origin.

// Device login (device.cpp).
ServerReply device_start(Relay& relay, const ServerRequest& request);
ServerReply device_poll(Relay& relay, const ServerRequest& request);
ServerReply device_approve(Relay& relay, const ServerRequest& request);

// Console sign-in (signin.cpp).
/// GET /signin?code=: the one-time link; redirects to "/" with the session cookie.
ServerReply signin_link(Relay& relay, const ServerRequest& request);
ServerReply signin(Relay& relay, const ServerRequest& request);
ServerReply signout(Relay& relay, const ServerRequest& request);
ServerReply session(Relay& relay, const ServerRequest& request);

// Agents and notifications (agents.cpp).
ServerReply agent_register(Relay& relay, const ServerRequest& request);
ServerReply agents_list(Relay& relay, const ServerRequest& request);
ServerReply agent_provider(Relay& relay, const ServerRequest& request);
ServerReply notification_emit(Relay& relay, const ServerRequest& request);
ServerReply notifications_list(Relay& relay, const ServerRequest& request);
ServerReply notifications_ack(Relay& relay, const ServerRequest& request);

// The relay WebSocket (relay_socket.cpp): an accepted upgrade carries the agent's or the
// console's session.
ServerReply relay_socket(Relay& relay, const ServerRequest& request);

}  // namespace zorvane::zv_relay::http
