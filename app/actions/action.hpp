#pragma once
// Everything the user can do from the keyboard, the command palette or a click is one Action:
// a kind and, for five kinds, a 32-bit argument. The action table gives 77 values an id (used in
// the configuration file) and a description (shown by the palette and the key list).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ovla::app {

// Declaration order is the tag.
enum class ActionKind : std::uint8_t {
  AppQuit,
  AppInterrupt,
  ConversationPrevious,
  ConversationNext,
  ConversationFirst,
  ConversationLast,
  ViewSidebar,
  ViewInfo,
  FocusNext,
  FocusPrevious,
  FocusInput,
  AppBack,
  ScrollPageUp,
  ScrollPageDown,
  InputSend,
  InputEdit,  // argument: an InputEdit value
  MessageOlder,
  MessageNewer,
  MessageOldest,
  MessageNewest,
  MessageMenu,
  MessageInfo,
  MessageReply,
  MessageReact,
  MessageCopy,
  MessageForward,
  MessageEdit,
  MessageDelete,
  MessageOpenLink,
  MessagePlay,
  MessageTranscribe,
  AttachmentsDownload,
  AttachmentsOpen,
  AttachmentsSave,
  OverlayKey,          // argument: an OverlayKey value
  ConversationPinned,  // argument: pinned slot 1 to 9
  ConversationOp,      // argument: a ConversationOp
  PaletteOpen,
  PaletteKeys,
  AppRedraw,
  NotificationsToggleBell,
  MessageSearch,
  MessageJumpUnread,
  AttachmentPasteImage,
  AttachmentViewStaged,
  PaletteKey,  // argument: a PaletteKey value
};
inline constexpr std::size_t action_kind_count = 46;

// Arguments at or above this value are operations; below it they are typed characters.
inline constexpr std::uint32_t operation_base = 0x110000;

// The editing operations of InputEdit, as offsets from operation_base.
enum class InputOp : std::uint8_t {
  Newline,
  DeleteBackward,
  DeleteForward,
  DeleteWordBackward,
  DeleteWordForward,
  DeleteToLineStart,
  DeleteToLineEnd,
  Left,
  Right,
  WordLeft,
  WordRight,
  LineStart,
  LineEnd,
  Up,
  Down,
};

// Keys pressed while an overlay is open.
enum class OverlayOp : std::uint8_t { Previous, Next, Confirm, Close, Erase };

// Keys pressed while the command palette is open, as offsets from palette_op_base.
enum class PaletteOp : std::uint8_t { Previous, Next, PageUp, PageDown, Confirm, Close, Reset };
inline constexpr std::uint32_t palette_op_base = 0x11000F;

// The conversation operations of ConversationOp.
enum class ConversationOp : std::uint8_t {
  Menu,
  Pin,
  MoveUp,
  MoveDown,
  Mute,
  Mentions,
  Hide,
  Archive,
  Allow,
  AllowlistMode,
  SwitchView,
  Disappearing,  // choose the disappearing-messages timer
};

// An InputEdit argument: a character to insert or an editing operation.
struct InputEdit {
  std::uint32_t value = 0;

  static constexpr InputEdit insert(char32_t c) { return {static_cast<std::uint32_t>(c)}; }
  static constexpr InputEdit op(InputOp o) { return {operation_base + static_cast<std::uint32_t>(o)}; }
  constexpr bool is_char() const { return value < operation_base; }
  constexpr char32_t character() const { return static_cast<char32_t>(value); }
  constexpr std::optional<InputOp> operation() const {
    if (is_char() || value - operation_base > static_cast<std::uint32_t>(InputOp::Down)) return std::nullopt;
    return static_cast<InputOp>(value - operation_base);
  }
  bool operator==(const InputEdit&) const = default;
};

struct Action {
  ActionKind kind = ActionKind::AppBack;
  std::uint32_t arg = 0;  // 0 for kinds without an argument

  static constexpr Action of(ActionKind kind) { return {kind, 0}; }
  static constexpr Action input_edit(InputEdit edit) { return {ActionKind::InputEdit, edit.value}; }
  static constexpr Action input_op(InputOp op) { return input_edit(InputEdit::op(op)); }
  static constexpr Action overlay_char(char32_t c) { return {ActionKind::OverlayKey, static_cast<std::uint32_t>(c)}; }
  static constexpr Action overlay_op(OverlayOp op) {
    return {ActionKind::OverlayKey, operation_base + static_cast<std::uint32_t>(op)};
  }
  static constexpr Action pinned(std::uint8_t slot) { return {ActionKind::ConversationPinned, slot}; }
  static constexpr Action conversation_op(ConversationOp op) {
    return {ActionKind::ConversationOp, static_cast<std::uint32_t>(op)};
  }
  // A palette key carrying an input-line edit of the query.
  static constexpr Action palette_edit(InputEdit edit) { return {ActionKind::PaletteKey, edit.value}; }
  static constexpr Action palette_op(PaletteOp op) {
    return {ActionKind::PaletteKey, palette_op_base + static_cast<std::uint32_t>(op)};
  }

  // The argument read as an InputEdit (InputEdit and the query edits of PaletteKey).
  constexpr InputEdit edit() const { return {arg}; }
  constexpr std::optional<PaletteOp> palette_operation() const {
    if (kind != ActionKind::PaletteKey || arg < palette_op_base) return std::nullopt;
    return static_cast<PaletteOp>(arg - palette_op_base);
  }
  constexpr std::optional<OverlayOp> overlay_operation() const {
    if (kind != ActionKind::OverlayKey || arg < operation_base) return std::nullopt;
    return static_cast<OverlayOp>(arg - operation_base);
  }

  // Kinds equal and, for the kinds with an argument, arguments equal (a character compares as a
  // character, an operation as an operation: both are the same 32-bit value).
  bool operator==(const Action&) const = default;
};

inline bool action_eq(const Action& a, const Action& b) { return a == b; }

// One row of the action table.
struct ActionInfo {
  std::string_view id;
  std::string_view description;
  Action action;
};

// The 77 rows in table order.
std::span<const ActionInfo> action_table();
// The first row with this id, or none.
const ActionInfo* action_by_id(std::string_view id);
// The first row whose action equals this one, or none.
const ActionInfo* action_info(const Action& action);

}  // namespace ovla::app
