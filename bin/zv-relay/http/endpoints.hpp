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
/// POST /api/signin: a one-time code for a session; 409 when the browser has a session and
/// the body does not say "replace": true.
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

// What the signed-in user holds (account.cpp): GET /api/account lists sessions and tokens;
// POST /api/sessions/revoke, /api/tokens/revoke and /api/agents/remove end them.
ServerReply account(Relay& relay, const ServerRequest& request);
ServerReply sessions_revoke(Relay& relay, const ServerRequest& request);
ServerReply tokens_revoke(Relay& relay, const ServerRequest& request);
ServerReply agents_remove(Relay& relay, const ServerRequest& request);

// The relay WebSocket (relay_socket.cpp): an accepted upgrade carries the agent's or the
// console's session.
ServerReply relay_socket(Relay& relay, const ServerRequest& request);

}  // namespace zorvane::zv_relay::http
