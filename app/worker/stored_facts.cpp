#include "app/worker/stored_facts.hpp"

#include <limits>

#include "app/versions/version.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app {

std::string recent_reactions_fmt(const std::vector<std::string>& reactions) {
    std::string out;
    for (const std::string& emoji : reactions) {
        if (!out.empty()) out += ' ';
        out += emoji;
    }
    return out;
}

std::vector<std::string> recent_reactions_parse(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        const platform::text::Decoded d = platform::text::decode_at(text, i);
        if (platform::text::is_white_space(d.code_point)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::optional<std::int64_t> checked_at_parse(std::string_view text) {
    return signed_decimal_parse(platform::text::trim_white_space(text));
}

std::optional<ConversationId> last_open_parse(const std::optional<std::string>& stored) {
    return stored ? core::conversation_id_parse(*stored) : std::nullopt;
}

std::optional<std::int64_t> checked_at_read(const std::optional<std::string>& stored) {
    return stored ? checked_at_parse(*stored) : std::nullopt;
}

std::optional<Release> latest_release_read(const std::optional<std::string>& stored) {
    return stored ? latest_release_parse(*stored) : std::nullopt;
}

ConversationRow conversation_row_from_store(const core::ConversationRow& row) {
    ConversationRow out;
    out.id = row.id;
    out.last_activity = row.last_activity;
    out.title = row.name;
    out.phone = row.phone;
    out.unread_count = row.unread_count;
    out.hidden = row.state.hidden;
    out.archived = row.state.archived;
    out.pinned = row.state.pinned;
    if (row.state.muted_until) {
        // The interface counts in signed milliseconds; its largest value means "until unmuted".
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        out.muted_until = static_cast<std::int64_t>(std::min(*row.state.muted_until, most));
    }
    out.draft = row.state.draft;
    out.allowed = row.state.allowed;
    out.mentions_only = row.state.notify == core::NotifyMode::Mentions;
    out.remote_transcription = row.state.remote_transcription;
    return out;
}

core::ConversationState conversation_state_to_store(const ConversationState& state) {
    core::ConversationState out;
    if (state.muted_until) {
        // A mute that ended before the epoch has ended: store it as ended at the epoch.
        out.muted_until = static_cast<std::uint64_t>(std::max<std::int64_t>(*state.muted_until, 0));
    }
    out.draft = state.draft;
    out.pinned = state.pinned;
    out.hidden = state.hidden;
    out.archived = state.archived;
    out.allowed = state.allowed;
    out.notify = state.mentions_only ? core::NotifyMode::Mentions : core::NotifyMode::All;
    out.remote_transcription = state.remote_transcription;
    return out;
}

SearchHit search_hit_from_store(core::SearchHit hit) {
    SearchHit out;
    // The text that matched: the transcript when that is where the words were found.
    out.snippet = hit.transcript ? *hit.transcript : hit.message.body.value_or("");
    out.message = std::move(hit.message);
    return out;
}

std::vector<std::pair<ConversationId, std::uint32_t>> unread_reduced_from_store(
    const std::vector<core::UnreadDecrease>& decreases) {
    std::vector<std::pair<ConversationId, std::uint32_t>> out;
    out.reserve(decreases.size());
    for (const core::UnreadDecrease& d : decreases) out.emplace_back(d.conversation, d.decrease);
    return out;
}

}  // namespace ovla::app
