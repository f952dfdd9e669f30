# The OpenCode adapter: pure protocol helpers (settings, requests and replies, the event-stream
# parser, server events) and the client with its server process, turns and event stream.
target_sources(zorvane_provider PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opencode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/event_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/opencode_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/server_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/sessions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/turn_items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/turns.cpp
)
