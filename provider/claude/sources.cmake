# The Claude Code adapter: one claude run per turn.
target_sources(zorvane_provider PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/permission_decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claude.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/claude_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/mcp_config_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/items.cpp
)
