#pragma once
// Sending a new message and finishing the edit of an own message.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/effects.hpp"

namespace ovla::app {

// input.send: a new message (local copy first, then SendMessage) or the end of an edit (local
// edit, then EditMessage). Nothing while no conversation is open.
void message_send(AppState& state, const Now& now, Effects& out);

struct ResolvedMentions {
  std::string body;
  std::vector<core::MentionRecord> mentions;
  bool operator==(const ResolvedMentions&) const = default;
};

// Replaces "@name" of the mentions picked in the input by the placeholder U+FFFC and records
// their ranges.
ResolvedMentions mentions_resolve(std::string_view body, std::span<const InputMention> mentions);

// An outgoing message's disappearing-messages timer: the conversation's, not started: it starts
// when the message has gone out (the report of its sending), so that a message waiting for its
// turn to be sent can't disappear first. Nothing without a timer.
void outgoing_timer_start(core::MessageRecord& message, std::uint32_t expire_timer);

// Writes the local copy of a new message and asks for its sending. The copies the send makes into
// the attachments folder (of files kept elsewhere) are listed in the history store first, before
// the message that names them is written and before they are made; the send then waits for that
// (SendListed).
void outgoing_message_send(AppState& state, core::MessageRecord message, request::SendMessage send, const Now& now,
                           Effects& out);

// The send's copies are listed: it goes, followed by the edits of its message made meanwhile, unless
// a deletion for everyone withdrew it.
void send_listed_apply(AppState& state, const event::SendListed& listed, Effects& out);

// The command runner began the send: a deletion for everyone now follows it.
void send_started_apply(AppState& state, const event::SendStarted& started);

// The send's outcome came (or its copies couldn't be listed, and the edits held behind the listing
// go nowhere, as nothing of the message went out): it is in the works no more. True when a deletion
// for everyone had withdrawn it, so that nothing more is to be said of it.
bool send_done(AppState& state, std::uint64_t sent_at, const Now& now, Effects& out);

// A new local timestamp: the wall clock in ms, raised above the last one issued.
std::uint64_t local_timestamp_next(AppState& state, const Now& now);

}  // namespace ovla::app
