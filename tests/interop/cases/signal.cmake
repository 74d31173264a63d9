# platform/signal against the reference: signatures, agreement, identity keys, GCM-SIV and HKDF
# (primitives), and the pre-key, post-quantum pre-key, sender-key and session records (records).
ovla_interop_case(signal_primitives SCRIPT signal/primitives.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signal/signal_tool.cpp
  DEPS platform_signal)
ovla_interop_case(signal_records SCRIPT signal/records.mjs
  TOOL interop_signal_primitives_tool
  DEPS platform_signal)
