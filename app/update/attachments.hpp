#pragma once
// Opening links, playing voice notes, viewing, opening and saving attachments and copying their
// paths, with what changes in a remote session (SSH, mosh).

#include <cstdint>
#include <string>
#include <string_view>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// The local file of a downloaded attachment, or null.
const std::string* attachment_local_path(const core::AttachmentRecord& attachment);

// A path as text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(std::string_view path);

// True for http, https and mailto links (scheme in any case; mailto without files to attach): the
// only ones handed to the opener.
bool link_openable(std::string_view link);
// A mailto: link whose query names files to attach (attach=, attachment=, in any case or escaping).
bool mailto_names_files(std::string_view link);

// True once the attachment's file is here.
bool attachment_is_downloaded(const core::AttachmentRecord& attachment);

// True when the file name or content type marks a program or script, which is never opened.
bool attachment_is_program(const core::AttachmentRecord& attachment);

void link_open(AppState& state, const std::string& link, const Now& now, Effects& out);
void voice_note_toggle(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);
void attachment_activate(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);
void attachment_open(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);
void attachment_open_remote(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);
void voice_note_save_remote(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);
void attachment_save(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);
void attachment_path_copy(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out);

}  // namespace ovla::app
