# Sources of zorvane_provider; each adapter folder lists its own files in its sources.cmake.
target_sources(zorvane_provider PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_builders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/process_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/transcript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/turn_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation/vocabulary.cpp
)
