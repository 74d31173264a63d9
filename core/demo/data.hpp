#pragma once
// The demo's fixed, fictional workplace: the cast with its persona data, the six groups, the
// thirty scripted scenes and the further contacts. Read-only tables looked up by index; a code
// outside a table gives nothing.
//
// Cast codes: 0 is the account (the user), 1 to 18 the coded contacts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovla::core::demo {

inline constexpr std::uint8_t no_attachment = 255;
inline constexpr std::uint8_t no_mention = 255;

struct CastMember {
  std::optional<std::string_view> contact_name;
  std::optional<std::string_view> profile_name;
  std::uint8_t code = 0;
  bool has_phone = true;
  bool direct_chat = false;
};

struct GroupRow {
  std::optional<std::vector<std::uint8_t>> member_codes;  // absent: every contact of the demo
  std::string_view title;
  std::uint8_t index = 0;
  bool conversation = false;
};

struct ScriptReaction {
  std::uint8_t code = 0;
  std::string_view emoji;
};

struct LineFollowUp {
  enum class Kind : std::uint8_t { None, Edit, Delete };
  Kind kind = Kind::None;
  std::string_view new_text;  // for an edit
};

struct ScriptLine {
  LineFollowUp follow_up;
  std::string_view text;  // empty for a line that only carries an attachment
  std::vector<ScriptReaction> reactions;
  std::optional<std::uint8_t> quote;  // an earlier line of the same scene
  std::uint8_t attachment = no_attachment;
  std::uint8_t sender = 0;
  std::uint8_t mention = no_mention;
};

struct SceneTarget {
  enum class Kind : std::uint8_t { Direct = 0, Group = 1 };
  Kind kind = Kind::Direct;
  std::uint8_t number = 0;  // cast code of a direct chat, group index of a group
  bool operator==(const SceneTarget&) const = default;
};

struct Scene {
  std::string_view title;
  std::vector<ScriptLine> lines;
  SceneTarget target;
};

inline constexpr std::size_t cast_size = 18;
inline constexpr std::size_t scene_count = 30;
inline constexpr std::size_t group_count = 6;

// The 18 coded contacts, codes 1 to 18 in order.
std::span<const CastMember> cast_table();
// The row of a code 1 to 18.
const CastMember* cast_member(std::uint8_t code);
// The 17 further named contacts (contact name only).
std::span<const std::string_view> named_contacts();
// The 12 business contacts' contact names: "Client – " followed by the business name.
std::span<const std::string_view> business_contacts();

std::span<const GroupRow> group_table();

// Persona tables by cast code 0 to 18; empty outside.
std::span<const std::string_view> reaction_palette(std::uint8_t code);
std::span<const std::string_view> reply_lines(std::uint8_t code);
// The five texts the user answers with.
std::span<const std::string_view> own_reply_lines();
// What a replier outside the cast says.
std::span<const std::string_view> stranger_reply_lines();
// Profile names of the contact with code 5, by rename counter 0 to 5 (0 is the initial one).
std::optional<std::string_view> renamed_profile_name(std::size_t counter);

// The direct conversation with a disappearing-messages timer (Ravi of IT, who sends passwords),
// its timer as a first run sets it, and the lines he sends at the start of a run, one second apart,
// which name the conversation's timer as it now stands. A conversation whose timer the user
// turned off gets none: they speak of messages that disappear.
inline constexpr std::uint8_t disappearing_cast_code = 14;
inline constexpr std::uint32_t disappearing_timer_seconds = 30;
std::vector<std::string> disappearing_lines(std::uint32_t timer_seconds);

const std::vector<Scene>& scene_table();
const Scene* scene(std::size_t index);

}  // namespace ovla::core::demo
