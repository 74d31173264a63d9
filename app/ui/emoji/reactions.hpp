#pragma once
// When two emoji texts are the same emoji, setting one person's reaction, and the order in which
// a message's reactions are listed.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::app::ui {

// `text` without its U+FE0F characters.
std::string strip_vs16(std::string_view text);

// Whether two emoji texts name the same emoji: equal once every U+FE0F is removed.
bool emoji_eq(std::string_view a, std::string_view b);

// Replaces `person`'s reaction on `message`: removes theirs, then appends `emoji` when given.
void reaction_set(core::MessageRecord& message, const core::ServiceId& person, std::optional<std::string_view> emoji);

// Whether reaction `a` of `message` is listed before `b`: grouped by emoji (groups in the order
// each emoji first occurs), the account's own reaction (`own`) first within its group. For a
// stable sort.
bool reaction_order(const core::MessageRecord& message, const core::ServiceId& own, const core::ReactionRecord& a,
                    const core::ReactionRecord& b);

}  // namespace ovla::app::ui
