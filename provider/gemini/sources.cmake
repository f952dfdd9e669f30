# The Gemini CLI adapter: one gemini run per turn.
target_sources(zorvane_provider PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gemini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/gemini_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/items.cpp
)
