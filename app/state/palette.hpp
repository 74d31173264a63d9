#pragma once
// The command palette's state: its section stack, query line, entries and matches, selection and
// preview, with the entry payloads, palette commands and setting choices they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/actions/action.hpp"
#include "app/input/input_line.hpp"
#include "app/settings/settings.hpp"
#include "app/state/overlay.hpp"
#include "app/state/types.hpp"
#include "platform/fuzzy/matcher.hpp"

namespace ovla::app {

// One page of the palette. Two sections are equal when kind and argument are equal; the fields
// a kind does not use keep their defaults.
struct PaletteSection {
  enum class Kind : std::uint8_t {
    Home,
    Chats,
    Search,  // scope
    Themes,
    Settings,
    SettingValues,  // row
    Commands,
    Keys,
    Nicknames,
    Nickname,     // person
    CustomValue,  // row
    SendFile,
    LinksAndFiles,
    ForwardTo,  // message
  };
  Kind kind = Kind::Home;
  std::optional<ConversationId> scope;  // Search: none means every conversation
  std::uint8_t row = 0;                 // SettingValues, CustomValue: the settings row
  ServiceId person;                     // Nickname
  MessageKey message;                   // ForwardTo

  static PaletteSection of(Kind kind) { return {kind, {}, 0, {}, {}}; }
  bool operator==(const PaletteSection&) const = default;
};

// One listed setting's new value. Enumerated kinds carry the value's position, switches a bool,
// MaxSeconds a number and the text kinds their text.
struct SettingChoice {
  using Kind = ListedSetting;
  Kind kind = Kind::Colours;
  std::variant<std::uint8_t, bool, std::uint32_t, std::string> value;
  bool operator==(const SettingChoice&) const = default;
};

// What a command entry runs; also the item of the recent commands.
struct PaletteCommand {
  enum class Kind : std::uint8_t {
    Action,
    Conversation,
    MuteFor,       // index into the mute durations
    HideInactive,  // index into the inactivity periods
    CopyAttachmentPath,
    OpenSearch,
    JumpToUnread,
    OpenKeyList,
    About,
    ReleaseNotes,
  };
  Kind kind = Kind::About;
  app::Action action;                // Action
  ConversationCommand conversation;  // Conversation
  std::uint8_t index = 0;            // MuteFor, HideInactive
  bool operator==(const PaletteCommand&) const = default;
};

// What choosing an entry does. The variant index is the kind.
struct PalettePayload {
  struct OpenSection {
    PaletteSection section;
    bool operator==(const OpenSection&) const = default;
  };
  struct RunCommand {
    PaletteCommand command;
    bool operator==(const RunCommand&) const = default;
  };
  struct GoToConversation {
    ConversationId conversation;
    bool operator==(const GoToConversation&) const = default;
  };
  struct SetValue {
    SettingChoice choice;
    bool operator==(const SetValue&) const = default;
  };
  struct ToggleSetting {
    std::uint8_t row = 0;
    bool operator==(const ToggleSetting&) const = default;
  };
  struct Header {
    bool operator==(const Header&) const = default;
  };
  struct SetTheme {
    std::string theme;
    bool operator==(const SetTheme&) const = default;
  };
  struct Info {
    bool operator==(const Info&) const = default;
  };
  struct SaveNickname {
    ServiceId person;
    bool operator==(const SaveNickname&) const = default;
  };
  struct RemoveNickname {
    ServiceId person;
    bool operator==(const RemoveNickname&) const = default;
  };
  struct SaveCustomValue {
    std::uint8_t row = 0;
    bool operator==(const SaveCustomValue&) const = default;
  };
  struct FillQuery {
    std::string folder;
    bool operator==(const FillQuery&) const = default;
  };
  struct PickFile {
    std::string path;
    bool operator==(const PickFile&) const = default;
  };
  struct JumpToMessage {
    ConversationId conversation;
    MessageKey message;
    bool operator==(const JumpToMessage&) const = default;
  };
  struct OpenLink {
    MessageKey message;
    std::string url;
    bool operator==(const OpenLink&) const = default;
  };
  struct OpenAttachment {
    MessageKey message;
    std::uint64_t index = 0;
    bool operator==(const OpenAttachment&) const = default;
  };
  struct ForwardTo {
    ConversationId conversation;  // the target
    MessageKey message;           // the message to forward
    bool operator==(const ForwardTo&) const = default;
  };

  std::variant<OpenSection, RunCommand, GoToConversation, SetValue, ToggleSetting, Header, SetTheme, Info, SaveNickname,
               RemoveNickname, SaveCustomValue, FillQuery, PickFile, JumpToMessage, OpenLink, OpenAttachment, ForwardTo>
      kind;
  bool operator==(const PalettePayload&) const = default;
};

enum class CurrentMark : std::uint8_t { No, Yes, NotApplicable };

struct PaletteEntry {
  std::optional<std::size_t> recent;  // position among the recent commands (Commands only)
  std::string title;                  // the only text the query is matched against
  std::string detail;
  std::optional<std::string> group;
  PalettePayload payload;
  bool disabled = false;
  bool changed = false;
  CurrentMark current = CurrentMark::NotApplicable;
  bool operator==(const PaletteEntry&) const = default;
};

// An entry that passes the query, with the title characters the pattern matched.
struct PaletteMatch {
  std::vector<std::uint32_t> positions;
  std::size_t entry = 0;
  bool operator==(const PaletteMatch&) const = default;
};

// What the selection shows in advance: a theme name or a setting value.
using PalettePreview = std::variant<std::string, SettingChoice>;

// The palette's fuzzy matcher: scratch memory that lasts from one filtering to the next, and the
// entries' titles prepared for matching (refreshed wherever a title no longer matches its
// preparation, so they never go stale). It holds nothing a palette is made of, so any two compare
// equal.
struct PaletteMatcher {
  platform::fuzzy::Matcher matcher;
  std::vector<platform::fuzzy::Label> titles;
  // Scratch of the last filtering, kept for its memory: each entry's score (none when it does not
  // match) and where its matched positions lie in `positions`.
  struct Scored {
    std::optional<std::uint32_t> score;
    std::uint32_t begin = 0, end = 0;
  };
  std::vector<Scored> scored;
  std::vector<std::uint32_t> positions;
  std::vector<std::size_t> order;
  bool operator==(const PaletteMatcher&) const { return true; }
};

struct PaletteState {
  std::optional<PalettePreview> preview;
  std::vector<PaletteSection> sections{PaletteSection::of(PaletteSection::Kind::Home)};
  InputLine query;
  std::vector<PaletteEntry> entries;
  std::vector<PaletteMatch> matches;
  std::vector<SearchHit> search_hits;
  std::optional<std::string> hint;
  std::size_t selected = 0;
  std::size_t scroll = 0;
  PaletteMatcher matcher;
  bool operator==(const PaletteState&) const = default;
};

}  // namespace ovla::app
