# Sessions (PQXDH and the Double Ratchet) against the reference: conversations in both roles,
# and the reference's handling of a peer without the post-quantum ratchet.
ovla_interop_case(session_conversation SCRIPT session/conversation.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session/session_tool.cpp
  DEPS platform_signal)
