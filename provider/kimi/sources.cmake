# The Kimi adapter: the wire codec, the workers and their tasks, and the client.
target_sources(zorvane_provider PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kimi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/kimi_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/worker_tasks.cpp
)
