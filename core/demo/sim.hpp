#pragma once
// The scene player: turns the activity ticks of the backend task into scripted life (scene lines
// with typing, receipts and follow-ups, canned replies, reactions, replies of the user from another
// device, read markers, edits, deletions, renames, outages and decryption failures), all as events
// placed on the demo's queue at their simulated due times.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/demo/data.hpp"
#include "core/demo/state.hpp"

namespace ovla::core::demo {

// Activity kinds drawn by the backend task.
enum class ActivityKind : std::uint8_t {
  AdvanceScene = 0,
  QuoteReply = 1,
  React = 2,
  OwnReply = 3,
  ReadElsewhere = 4,
  Edit = 5,
  Retract = 6,
  Rename = 7,
  Outage = 8,
  DecryptionFailure = 9,
};

struct MessageBody {
  std::optional<std::string> text;
  std::vector<MentionRecord> mentions;
};

struct LineContent {
  MessageBody body;
  std::optional<QuoteRecord> quote;
  std::optional<AttachmentRecord> attachment;
};

// A quoted message: its key and its text, if any.
struct QuotedMessage {
  MessageKey key;
  std::optional<std::string> text;
};

// Performs one activity of `kind` at simulated time `now`; false when it produced nothing.
bool mock_sim_step(DemoState& state, ActivityKind kind, std::uint64_t now);

// Reshuffles a used-up deck: shuffle, then the recently started scenes to the end, position 0.
void mock_deck_reshuffle(DemoState& state);
// The next scene to start, taken off the deck.
std::optional<std::uint8_t> mock_next_scene(DemoState& state);
// Plays the next line of active scene `index`; false when the line was skipped or the index invalid.
bool mock_scene_line_play(DemoState& state, std::uint64_t now, std::size_t index);

// The conversation of a scene and the service id of a line's speaker (code 0: the account).
std::optional<ConversationId> scene_conversation(const DemoState& state, SceneTarget target);
std::optional<ServiceId> member_for_code(const DemoState& state, std::uint8_t code);

LineContent mock_line_content(const DemoState& state, const ScriptLine& line, const std::vector<PlayedLine>& played);
std::vector<std::pair<std::uint64_t, BackendEvent>> mock_line_followups(DemoState& state, const ScriptLine& line,
                                                                        const ConversationId& conversation,
                                                                        const MessageKey& key, std::uint64_t timestamp);
// A contact's message with its typing indicator; returns its key and its simulated time.
std::pair<MessageKey, std::uint64_t> mock_incoming_message(DemoState& state, std::uint64_t now,
                                                           const ConversationId& conversation, const ServiceId& sender,
                                                           LineContent content);
void mock_canned_reply(DemoState& state, std::uint64_t now, const ConversationId& conversation,
                       const ServiceId& replier, std::optional<QuotedMessage> quoted);
// A timestamp for `sender` at simulated `time` that no earlier message of the sender used; returns
// it and its simulated time.
std::pair<std::uint64_t, std::uint64_t> mock_unique_timestamp(DemoState& state, const ServiceId& sender,
                                                              std::uint64_t time);
MessageBody mock_message_body(const DemoState& state, std::string_view text, std::uint8_t mention);
// What a played line leaves to quote: its body as quoted_text writes it; nothing without a body.
std::optional<std::string> quotable_body(const DemoState& state, const MessageBody& body);

std::vector<ConversationId> mock_busy_conversations(const DemoState& state);
// Recent messages outside busy conversations, oldest first (indexes into recent_messages).
std::vector<std::size_t> mock_quiet_messages(const DemoState& state);
std::vector<std::size_t> mock_edit_candidates(const DemoState& state);

// A message event as the demo builds it.
BackendEvent demo_message_event(const ConversationId& conversation, const ServiceId& sender, std::uint64_t sent_at,
                                LineContent content, std::optional<MessageStatus> status);

}  // namespace ovla::core::demo
