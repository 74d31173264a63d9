#pragma once
// The dialogs drawn over the panes (at most one at a time), with the message actions of the
// message menu and the commands of the conversation menu.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state/types.hpp"
#include "core/model/records.hpp"

namespace ovla::app {

// What a message-menu entry does. The variant index is the kind.
struct MessageAction {
  struct Reply {
    bool operator==(const Reply&) const = default;
  };
  struct React {
    bool operator==(const React&) const = default;
  };
  struct CopyText {
    bool operator==(const CopyText&) const = default;
  };
  struct Forward {
    bool operator==(const Forward&) const = default;
  };
  struct Info {
    bool operator==(const Info&) const = default;
  };
  struct Edit {
    bool operator==(const Edit&) const = default;
  };
  struct Delete {
    bool operator==(const Delete&) const = default;
  };  // for everyone
  struct OpenLink {
    std::string link;
    bool operator==(const OpenLink&) const = default;
  };
  struct Play {
    std::uint64_t index = 0;
    bool operator==(const Play&) const = default;
  };
  struct Stop {
    std::uint64_t index = 0;
    bool operator==(const Stop&) const = default;
  };
  struct Transcribe {
    std::uint64_t index = 0;
    bool operator==(const Transcribe&) const = default;
  };
  // The attachment kinds carry the attachment's index and the label the menu shows.
  struct Download {
    std::uint64_t index = 0;
    std::string label;
    bool operator==(const Download&) const = default;
  };
  struct View {
    std::uint64_t index = 0;
    std::string label;
    bool operator==(const View&) const = default;
  };
  struct Open {
    std::uint64_t index = 0;
    std::string label;
    bool operator==(const Open&) const = default;
  };
  struct Save {
    std::uint64_t index = 0;
    std::string label;
    bool operator==(const Save&) const = default;
  };
  struct CopyPath {
    std::uint64_t index = 0;
    std::string label;
    bool operator==(const CopyPath&) const = default;
  };
  struct Retry {
    bool operator==(const Retry&) const = default;
  };
  // Removes a message that never went out from this device alone (nobody else has it).
  struct DeleteHere {
    bool operator==(const DeleteHere&) const = default;
  };

  std::variant<Reply, React, CopyText, Forward, Info, Edit, Delete, OpenLink, Play, Stop, Transcribe, Download, View,
               Open, Save, CopyPath, Retry, DeleteHere>
      kind;
  bool operator==(const MessageAction&) const = default;
};

// A curation command applied to one conversation. Only AllowlistMode carries a value (on).
struct ConversationCommand {
  enum class Kind : std::uint8_t {
    Pin,
    Unpin,
    MoveUp,
    MoveDown,
    Mute,
    Unmute,
    MentionsOnly,
    EveryMessage,
    Hide,
    Unhide,
    Archive,
    Unarchive,
    AllowlistAdd,
    AllowlistRemove,
    AllowlistMode,
    AllowRemoteTranscription,
    DisallowRemoteTranscription,
    SetNickname,
  };
  Kind kind = Kind::Pin;
  bool on = false;  // AllowlistMode only
  bool operator==(const ConversationCommand&) const = default;
};

// The dialog over the panes. The variant index is the kind. List overlays start highlighted at 0.
struct Overlay {
  struct MessageMenu {
    std::size_t highlighted = 0;
    MessageKey message;
    std::vector<MessageAction> actions;
    bool operator==(const MessageMenu&) const = default;
  };
  struct ReactionPicker {
    std::size_t highlighted = 0;
    MessageKey message;
    std::optional<std::string> search;
    bool operator==(const ReactionPicker&) const = default;
  };
  struct MessageInfo {
    MessageKey message;
    std::vector<core::ReceiptRecord> receipts;
    bool operator==(const MessageInfo&) const = default;
  };
  struct AttachmentViewer {
    std::uint64_t index = 0;
    MessageKey message;
    bool operator==(const AttachmentViewer&) const = default;
  };
  struct TranscriptionConsent {
    ConversationId conversation;
    AttachmentKey voice_note;
    std::uint8_t highlighted = 0;  // 0..2
    bool operator==(const TranscriptionConsent&) const = default;
  };
  struct DeleteConfirmation {
    MessageKey message;
    bool operator==(const DeleteConfirmation&) const = default;
  };
  struct StagedImageViewer {
    bool operator==(const StagedImageViewer&) const = default;
  };
  struct About {
    bool operator==(const About&) const = default;
  };
  struct ConversationMenu {
    ConversationId conversation;
    std::size_t highlighted = 0;
    std::vector<ConversationCommand> commands;
    bool operator==(const ConversationMenu&) const = default;
  };
  struct MutePicker {
    ConversationId conversation;
    std::uint8_t highlighted = 0;  // 0..4
    bool operator==(const MutePicker&) const = default;
  };
  // The disappearing-messages timers to choose from (ui::expire_timer_choices); starts at the
  // conversation's own.
  struct DisappearingPicker {
    ConversationId conversation;
    std::uint8_t highlighted = 0;  // 0..7
    bool operator==(const DisappearingPicker&) const = default;
  };

  std::variant<MessageMenu, ReactionPicker, MessageInfo, AttachmentViewer, TranscriptionConsent, DeleteConfirmation,
               StagedImageViewer, About, ConversationMenu, MutePicker, DisappearingPicker>
      kind;
  bool operator==(const Overlay&) const = default;
};

}  // namespace ovla::app
