# Kyber-1024 (KEM key type 0x08): keys, encapsulation and decapsulation against the reference,
# through its key types and a pre-key session set-up.
ovla_interop_case(kem SCRIPT kem/kem.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kem/kem_tool.cpp
  DEPS platform_signal_kem)
