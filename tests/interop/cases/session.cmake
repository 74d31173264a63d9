# Sessions (PQXDH and the Double Ratchet) against the reference: conversations in both roles,
# and the reference's handling of a peer without the post-quantum ratchet.
ovla_interop_case(session_conversation SCRIPT session/conversation.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session/session_tool.cpp
  DEPS platform_signal)
# The same conversations against libsignal-client 0.100.0, which the mock service's devices run.
ovla_interop_case(session_conversation_0100 SCRIPT session/conversation-0100.mjs
  TOOL interop_session_conversation_tool
  DEPS platform_signal)
