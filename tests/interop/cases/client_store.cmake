# Sessions with the reference library kept in quarnet.db through the client store's protocol
# stores: they survive closing and opening the database and keep working both ways.
ovla_interop_case(client_store_persistence SCRIPT store/persistence.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store/store_tool.cpp
  DEPS quarnet_store)
