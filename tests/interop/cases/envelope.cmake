# Whole envelopes made by the reference opened by our ServiceCipher: every envelope type, sealed
# sender of both versions with each inner kind, sender keys beside a content, PNI signatures, and
# refusals that store nothing.
ovla_interop_case(envelope_open SCRIPT envelope/envelope.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/envelope/envelope_tool.cpp
  DEPS service_envelope)
# The same against libsignal-client 0.100.0, which the mock service's devices run.
ovla_interop_case(envelope_open_0100 SCRIPT envelope/envelope-0100.mjs
  TOOL interop_envelope_open_tool
  DEPS service_envelope)
