# The Codex app-server adapter: pure protocol helpers, the client and its output handlers.
target_sources(zorvane_provider PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stderr_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/codex_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/output.cpp
)
