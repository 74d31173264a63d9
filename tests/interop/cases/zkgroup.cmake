# Group credentials against the reference: group parameters from one master key, encrypted
# service ids, profile keys and blobs made by either side, and the values derived from profile keys.
ovla_interop_case(zkgroup SCRIPT zkgroup/zkgroup.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zkgroup/zkgroup_tool.cpp
  DEPS platform_signal_zkgroup)
