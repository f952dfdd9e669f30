/*
 * Table-driven test of how destination_of sorts a frame sent by an agent into user consoles, agent
 * consoles or nowhere. The envelope helper splices a routing object into a fixed version 1 codex
 * envelope with a non-empty payload. The cases cover the scope mapping, scope names in the wrong
 * case, an empty payload, a wrong version, text that is not an envelope or not JSON, extra members
 * at the top level or inside routing, and a duplicated key. is_envelope is checked separately.
 */
#include "bin/zv-relay/sessions/forwarding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::zv_relay::sessions {
namespace {

std::string envelope(const std::string& routing) {
  // routing is inserted as raw JSON text, so callers pass object syntax.
  return R"({"v":1,"event":"codex","routing":)" + routing +
         R"(,"payload":"AAAAAAAAAAAAAAAAAAAAAAAA"})";
}

TEST(ForwardingTest, AnAgentsFrameGoesByItsRoutingScope) {
  // Scope "user" goes to the owner's consoles. "machine" and "session" go to the agent's consoles
  // even when ids are missing or members come in another order. Unknown or upper-case scopes, an
  // empty payload and v 0 go nowhere. A member name written with a JSON escape is refused like any
  // other extra member.
  const std::pair<std::string, Destination> cases[] = {
      {envelope(R"({"scope":"user","sessionId":null,"machineId":null})"),
       Destination::UserConsoles},
      {envelope(R"({"scope":"machine","sessionId":null,"machineId":"m"})"),
       Destination::AgentConsoles},
      {envelope(R"({"scope":"session","sessionId":"th","machineId":null})"),
       Destination::AgentConsoles},
      {envelope(R"({"machineId":"m","scope":"session"})"), Destination::AgentConsoles},
      {envelope(R"({"scope":"everyone"})"), Destination::Nowhere},
      {envelope(R"({"scope":"USER"})"), Destination::Nowhere},
      {R"({"v":1,"event":"codex","routing":{"scope":"user"},"payload":""})", Destination::Nowhere},
      {R"({"v":0,"event":"codex","routing":{"scope":"user"},"payload":"AA=="})",
       Destination::Nowhere},
      {R"({"type":"hello"})", Destination::Nowhere},
      {"not json", Destination::Nowhere},
      // Members beyond an envelope's own: a console could take them for the relay's.
      {R"({"type":"notification","v":1,"event":"codex","routing":{"scope":"user"},"payload":"AA=="})",
       Destination::Nowhere},
      {R"({"v":1,"event":"codex","routing":{"scope":"user"},"payload":"AA==","typ\u0065":"x"})",
       Destination::Nowhere},
      {R"({"v":1,"event":"codex","routing":{"scope":"user"},"payload":"AA==","notification":{}})",
       Destination::Nowhere},
      {envelope(R"({"scope":"machine","machineId":"m","type":"presence"})"), Destination::Nowhere},
      {envelope(R"({"scope":"session","sessionId":"th","sessionId":"th"})"),
       Destination::AgentConsoles},
  };
  // Streaming the frame names the failing case in the report.
  for (const auto& [frame, expected] : cases) EXPECT_EQ(destination_of(frame), expected) << frame;
  // An envelope whose routing lacks both ids still counts as one; a relay message with a "type"
  // member does not.
  EXPECT_TRUE(is_envelope(envelope(R"({"scope":"user"})")));
  EXPECT_FALSE(is_envelope(R"({"type":"error"})"));
}

}  // namespace
}  // namespace zorvane::zv_relay::sessions
