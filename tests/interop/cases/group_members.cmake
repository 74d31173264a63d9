# Group members named by profile-key credential presentations the reference makes for groups of
# ours: every version it reads, and damaged ones, refused or decrypted as the reference does.
ovla_interop_case(group_members SCRIPT groups/group_members.mjs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/groups/group_members_tool.cpp
  DEPS service_groups)
