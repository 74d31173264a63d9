/*
 * Turns the composer's content into a message or an edit, applies it to the local state and queues
 * the backend request. message_send empties the composer and builds a local record and a request
 * under one timestamp, which outgoing_message_send applies and queues. A send whose attachments
 * have local copies under other paths waits for a listing first; send_listed_apply then releases
 * it, with the edits made meanwhile behind it. sends_listing, sends_withdrawn and sends_started
 * hold the state of a send between these steps, keyed by its timestamp.
 */
#include "app/update/sending.hpp"

#include <algorithm>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "platform/text/utf8.hpp"
#include "app/update/attachments.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/own_changes.hpp"
#include "core/files/file_names.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"

namespace ovla::app {
namespace {

constexpr std::string_view placeholder = "\xEF\xBF\xBC";  // U+FFFC

// What the input holds as a message body: white space at its end and blank lines at its start
// left out, the indentation of its first line kept, so that a pasted block of code or a table
// goes out in its shape.
std::string_view input_body(std::string_view text) {
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.empty()) return trimmed;
  // The trimmed view points into the same buffer as text, so the difference of the pointers is the
  // offset of the first visible character.
  const std::size_t first = static_cast<std::size_t>(trimmed.data() - text.data());
  // Goes back from there to the start of its line. In "\n\n  x\n" the x is at 4 and the line feed
  // before it at 1, so the body starts at 2 and is "  x".
  const std::size_t feed = text.rfind('\n', first);
  const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
  return text.substr(start, first + trimmed.size() - start);
}

bool alphanumeric(char32_t cp) { return platform::text::is_alphabetic(cp) || platform::text::is_numeric(cp); }

// Needs an open conversation in editing mode, as both are dereferenced without a test.
void edit_finish(AppState& state, const std::string& body, const Now& now, Effects& out) {
  OpenConversation& open = *state.open;
  // The target and the mentions are taken out first, because leaving the mode and restoring the
  // draft may overwrite them.
  const std::uint64_t target = *open.compose_mode.editing;
  std::vector<InputMention> mentions = std::move(open.input_mentions);
  edit_mode_leave(open);
  draft_restore(state, open);
  ResolvedMentions resolved = mentions_resolve(body, mentions);
  const std::uint64_t edited_at = local_timestamp_next(state, now);
  const ConversationId conversation = open.id;
  // Copies the resolved text, which the request below moves away. Both carry the same edited_at,
  // so the local edit and the sent one agree.
  core::BackendEvent local{core::BackendEvent::Edit{conversation, MessageKey{target, state.own_id}, edited_at,
                                                    resolved.body, resolved.mentions}};
  backend_event_apply(state, std::move(local), now, out);
  own_edit_start(state,
                 request::EditMessage{conversation, target, state.own_id, std::move(resolved.body),
                                      std::move(resolved.mentions), edited_at},
                 now, out);
}

}  // namespace

void outgoing_timer_start(core::MessageRecord& message, std::uint32_t expire_timer) {
  // Zero means no timer, so the field is left as it is instead of holding a 0.
  if (expire_timer == 0) return;
  message.expire_timer = expire_timer;
}

// Gives strictly rising numbers even if the clock stands still or goes back, since a timestamp
// with the sender identifies a message. After 1000, a clock at 1000 gives 1001, and one at 990
// then gives 1002. A time before 1970 counts as 0.
std::uint64_t local_timestamp_next(AppState& state, const Now& now) {
  const std::uint64_t wall = now.unix_ms > 0 ? static_cast<std::uint64_t>(now.unix_ms) : 0;
  const std::uint64_t next = wall > state.last_local_ts ? wall : state.last_local_ts + 1;
  state.last_local_ts = next;
  return next;
}

// Replaces each "@name" of a known mention with the placeholder and records where it stands. Names
// are matched by their text, so one mention can match several times, and one whose text was
// deleted matches nothing. "Hi @Ann!" becomes "Hi ", the placeholder and "!", with a record of
// offset 3 and length 3.
ResolvedMentions mentions_resolve(std::string_view body, std::span<const InputMention> mentions) {
  std::vector<const InputMention*> candidates;
  for (const InputMention& m : mentions) {
    if (!m.name.empty()) candidates.push_back(&m);
  }
  // Longer names go first: "@Ann Lee" would otherwise match "Ann", which the space ends properly.
  // Among names of equal length the order of the mentions stays, so the first of two people with
  // the same name wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const InputMention* a, const InputMention* b) { return a->name.size() > b->name.size(); });
  ResolvedMentions out;
  if (candidates.empty() || body.find('@') == std::string_view::npos) {
    out.body = std::string(body);
    return out;
  }
  out.body.reserve(body.size());
  std::size_t i = 0;
  bool after_space = true;  // the start of the body counts as after white space
  while (i < body.size()) {
    const platform::text::Decoded d = platform::text::decode_at(body, i);
    if (d.code_point == U'@' && after_space) {
      const std::string_view rest = body.substr(i + 1);
      const InputMention* match = nullptr;
      for (const InputMention* c : candidates) {
        if (!rest.starts_with(c->name)) continue;
        const std::size_t end = c->name.size();
        // The name must end where the word does: "Ann" matches in "@Ann," and at the end of the
        // body, but not in "@Anna".
        if (end == rest.size() || !alphanumeric(platform::text::decode_at(rest, end).code_point)) {
          match = c;
          break;
        }
      }
      if (match) {
        // Offset and length count bytes of the resolved body, not of the typed one, and the offset
        // is right only while the placeholder isn't appended yet.
        out.mentions.push_back(core::MentionRecord{out.body.size(), placeholder.size(), match->person});
        out.body += placeholder;
        i += 1 + match->name.size();
        // The name's last character decides what follows; names end in a non-space as a rule.
        const std::string_view name = match->name;
        // Finds the first byte of the last character, which may be several bytes long, and ends
        // one past it. For "é" it goes from 2 to 1, so decoding starts at byte 0.
        std::size_t last = name.size();
        while (last > 0 && !platform::text::is_char_boundary(name, last - 1)) --last;
        // In "@Ann@Bob" this leaves after_space false, and "@Bob" stays plain text.
        after_space = last > 0 && platform::text::is_white_space(platform::text::decode_at(name, last - 1).code_point);
        continue;
      }
    }
    out.body.append(body.substr(i, d.length));
    after_space = platform::text::is_white_space(d.code_point);
    i += d.length;
  }
  return out;
}

void message_send(AppState& state, const Now& now, Effects& out) {
  if (!state.open) return;
  OpenConversation& open = *state.open;
  const std::string body(input_body(open.input.text));
  if (open.compose_mode.is_editing()) {
    // An edit to nothing is ignored, and the editing mode stays on.
    if (!body.empty()) edit_finish(state, body, now, out);
    return;
  }
  if (body.empty() && !open.staged_attachment) return;

  std::optional<StagedAttachment> staged = std::move(open.staged_attachment);
  // A moved-from optional still holds a value, so without the reset the composer would seem to
  // keep an emptied attachment. The same goes for the reply below.
  open.staged_attachment.reset();
  std::optional<ReplyTo> reply = std::move(open.reply_to);
  open.reply_to.reset();
  std::vector<InputMention> mentions = std::move(open.input_mentions);
  open.input_mentions.clear();
  composer_marks_clear(open);
  open.input = InputLine{};
  open.last_edit_at.reset();
  open.typing_sent.reset();
  open.scroll_anchor.reset();
  open.new_below = 0;

  // Taken once and used for the record, the request and the key, so that later results can find
  // the message.
  const std::uint64_t sent_at = local_timestamp_next(state, now);
  const ConversationId conversation = open.id;
  const MessageKey key{sent_at, state.own_id};

  std::vector<core::AttachmentRecord> attachments;
  std::vector<StagedAttachment> uploads;
  if (staged) {
    core::AttachmentRecord record;
    record.content_type = staged->content_type;
    record.file_name = staged->file_name;
    // Already marked as downloaded, at the path where the copy belongs. The staged path may
    // differ, which outgoing_message_send tests to decide on a listing.
    record.status =
        core::AttachmentStatus::downloaded(attachment_path(state, key, 0, staged->file_name, staged->content_type));
    record.size = staged->size;
    record.width = staged->width;
    record.height = staged->height;
    attachments.push_back(std::move(record));
    uploads.push_back(std::move(*staged));
  }

  ResolvedMentions resolved = mentions_resolve(body, mentions);

  ConversationRow& row = conversation_row_ensure(state, conversation);
  // The stored draft has just become the message. Saving only where there was one spares a write
  // on other sends.
  if (row.state.draft) {
    row.state.draft.reset();
    out.emplace_back(effect::SaveConversationState{conversation, row.state});
  }

  core::MessageRecord message;
  message.conversation = conversation;
  message.sender = state.own_id;
  message.sent_at = sent_at;
  // The record has no body for an attachment alone, while the request then carries an empty
  // string. Body and mentions are copied here, before the request moves them away.
  if (!resolved.body.empty()) message.body = resolved.body;
  message.mentions = resolved.mentions;
  message.attachments = std::move(attachments);
  if (reply) message.quote = core::QuoteRecord{reply->message.sent_at, reply->message.sender, reply->preview};
  message.status = core::MessageStatus::Sending;
  outgoing_timer_start(message, row.expire_timer);

  request::SendMessage send;
  send.conversation = conversation;
  send.sent_at = sent_at;
  send.body = std::move(resolved.body);
  send.mentions = std::move(resolved.mentions);
  send.attachments = std::move(uploads);
  if (reply) send.quote = request::SendMessage::Quote{reply->preview, reply->message};
  outgoing_message_send(state, std::move(message), std::move(send), now, out);
}

void outgoing_message_send(AppState& state, core::MessageRecord message, request::SendMessage send, const Now& now,
                           Effects& out) {
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < send.attachments.size() && i < message.attachments.size(); ++i) {
    const std::string* copy = attachment_local_path(message.attachments[i]);
    // A file sent from the very path of its local copy needs no copying and so no listing.
    if (copy && *copy != send.attachments[i].path) copies.push_back(*copy);
  }
  // Kept as a flag because copies is moved into the effect before the second test.
  const bool listing = !copies.empty();
  if (listing) {
    // Marks the send as waiting, with room for edits made meanwhile. It is in place before the
    // message is applied, and try_emplace leaves an entry that is already there alone.
    state.sends_listing.try_emplace(send.sent_at);
    out.emplace_back(effect::ListSend{send, std::move(copies)});
  }
  backend_event_apply(state, core::BackendEvent{core::BackendEvent::Message{std::move(message)}}, now, out);
  // With a listing under way the request isn't queued here; send_listed_apply does that.
  if (!listing) out.emplace_back(BackendRequest{std::move(send)});
}

namespace {

// The send's copies are listed no more: the edits of its message made meanwhile, in order, or none
// at all when a deletion for everyone withdrew the send (it left them nothing to change).
std::optional<std::vector<request::EditMessage>> listing_end(AppState& state, std::uint64_t sent_at) {
  // Extracted before the withdrawn test, so that a withdrawn send leaves no entry behind either.
  auto listing = state.sends_listing.extract(sent_at);
  if (state.sends_withdrawn.erase(sent_at) > 0) return std::nullopt;
  // No entry means the send wasn't waiting, which counts as no edits and not as withdrawn.
  if (!listing) return std::vector<request::EditMessage>{};
  return std::move(listing.mapped());
}

}  // namespace

void send_listed_apply(AppState& state, const event::SendListed& listed, Effects& out) {
  auto edits = listing_end(state, listed.send.sent_at);
  // Deleted for everyone meanwhile: nothing of it goes out, and no copy is made.
  if (!edits) return;
  // The send first: the runner holds the edits behind it.
  out.emplace_back(BackendRequest{listed.send});
  for (request::EditMessage& edit : *edits) out.emplace_back(BackendRequest{std::move(edit)});
}

void send_started_apply(AppState& state, const event::SendStarted& started) {
  state.sends_started.insert(started.sent_at);
}

// Clears what is kept for a finished send. True means that a deletion for everyone withdrew it;
// false is returned otherwise, also when it never waited for a listing.
bool send_done(AppState& state, std::uint64_t sent_at, const Now& now, Effects& out) {
  state.sends_started.erase(sent_at);
  auto edits = listing_end(state, sent_at);
  if (!edits) return true;
  // Its copies couldn't be listed: nothing of the message went out, nor does its edit.
  if (!edits->empty()) {
    // One result stands for all the edits collected, carrying the ids of the last.
    const request::EditMessage& last = edits->back();
    edit_result_apply(
        state,
        event::EditResult{std::nullopt, last.conversation, {sent_at, last.own_id}, event::EditResult::Dropped::Unsent},
        now, out);
  }
  return false;
}

}  // namespace ovla::app
