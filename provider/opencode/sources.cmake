# The OpenCode adapter: pure protocol helpers (settings, requests and replies, the event-stream
# parser, server events) and the client with its server process, turns and event stream.
target_sources(zorvane_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sse.cpp
)
