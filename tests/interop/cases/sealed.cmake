# Sender keys and sealed sender against the reference: group conversations with several members
# both ways, certificates made by each side checked by the other, sealed messages of both
# versions with session and group messages inside, and the refusals of both sides.
ovla_interop_case(sealed_sender SCRIPT sealed/sealed.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sealed/sealed_tool.cpp
  DEPS platform_signal)
