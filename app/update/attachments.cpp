/*
 * Turns a user's request on a link or attachment into state changes (footer text, now_playing, the
 * overlay, save_after_download) and effects queued in `out`; opening, playing and copying are left
 * to whoever runs those effects. An attachment is named by message key and index, and find looks
 * it up in the loaded messages on each call. attachment_activate picks between downloading,
 * playing, opening and viewing. Before a file or link goes to the opener, its type, name or scheme
 * is checked, and remote sessions are diverted to copying and saving.
 */
#include "app/update/attachments.hpp"

#include <algorithm>
#include <array>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"
#include "app/update/effects.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/downloads.hpp"
#include "app/update/key_dispatch.hpp"
#include "app/update/list_order.hpp"
#include "app/update/step.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app {
namespace {

// Borrowed pointers into the loaded messages, either both set or both null, which is why the bool
// test looks at one of them. They hold only as long as the message list and its attachments aren't
// changed.
struct Found {
  const core::MessageRecord* message = nullptr;
  const core::AttachmentRecord* attachment = nullptr;
  explicit operator bool() const { return attachment != nullptr; }
};

// An index past the attachments gives an empty result, like an unloaded message, so a stale key
// and index are harmless. With `refuse_deleted`, a message marked deleted counts as not found.
Found find(const AppState& state, const MessageKey& key, std::uint64_t index, bool refuse_deleted) {
  const core::MessageRecord* message = loaded_message(state, key);
  if (!message || index >= message->attachments.size()) return {};
  if (refuse_deleted && message->deleted) return {};
  return {message, &message->attachments[index]};
}

// Content types of programs, scripts and launchers.
constexpr std::array<std::string_view, 22> program_types{
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-mach-binary",
    "application/x-msdownload",
    "application/x-ms-dos-executable",
    "application/vnd.microsoft.portable-executable",
    "application/x-msi",
    "application/x-ms-installer",
    "application/x-sh",
    "application/x-shellscript",
    "text/x-shellscript",
    "text/x-sh",
    "application/x-desktop",
    "application/x-bat",
    "application/x-csh",
    "application/java-archive",
    "application/x-java-archive",
    "application/x-perl",
    "text/x-python",
    "application/x-python-code",
    "application/x-appimage",
};

// File name extensions of programs, scripts and launchers.
constexpr std::array<std::string_view, 32> program_extensions{
    "sh",  "bash", "zsh", "csh", "ksh", "fish", "command", "desktop", "exe", "com",    "bat",
    "cmd", "msi",  "ps1", "vbs", "js",  "jse",  "wsf",     "jar",     "run", "bin",    "appimage",
    "py",  "pl",   "rb",  "php", "scr", "lnk",  "reg",     "out",     "elf", "action",
};

// Drops the parameters: "text/x-sh; charset=utf-8" gives "text/x-sh". Without a semicolon the
// whole type is kept, as substr takes npos as "to the end". The result is a view into `type` and
// must not outlive it.
std::string_view content_type_base(std::string_view type) {
  const std::size_t semicolon = type.find(';');
  return platform::text::trim_white_space(type.substr(0, semicolon));
}

// Shared by the remote variants of opening and playing. Does nothing, not even a notice, when the
// attachment isn't found or has no local file. The clipboard gets the path of the file already
// downloaded, not of the copy that SaveToDownloads makes.
void remote_save(AppState& state, const MessageKey& key, std::uint64_t index, std::string notice, const Now& now,
                 Effects& out) {
  const Found found = find(state, key, index, false);
  if (!found) return;
  const std::string* path = attachment_local_path(*found.attachment);
  if (!path) return;
  footer_confirm(state, std::move(notice), now);
  out.emplace_back(effect::CopyToClipboard{path_text(*path)});
  out.emplace_back(effect::SaveToDownloads{*path, found.attachment->file_name, found.attachment->content_type});
}

}  // namespace

// The pointer leads into the attachment's own status, so it dangles once that status changes or
// the record goes away.
const std::string* attachment_local_path(const core::AttachmentRecord& attachment) {
  const auto* downloaded = std::get_if<core::AttachmentStatus::Downloaded>(&attachment.status.kind);
  return downloaded ? &downloaded->path : nullptr;
}

// For showing and copying only: the replacement loses the original bytes, so effects that work on
// the file take the raw path instead.
std::string path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t pos = 0; pos < path.size();) {
    const platform::text::Decoded d = platform::text::decode_at(path, pos);
    if (d.valid) {
      out.append(path.substr(pos, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Moves on by at least one byte, as a decoded length of 0 would otherwise loop forever.
    pos += std::max<std::size_t>(d.length, 1);
  }
  return out;
}

namespace {

// Gives -1 for anything but a hex digit, which callers must test for before calculating with the
// result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter's name with %XX sequences decoded and ASCII lower-cased.
std::string parameter_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Both digits must be present and valid, otherwise the '%' stays as it is, as in "%4" or
    // "%zz". For "%41", 4 * 16 + 1 = 65 gives 'A', and `i` skips the two digits.
    if (name[i] == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
      i += 2;
    } else {
      out += name[i];
    }
  }
  // Trimming and lower-casing come after decoding, so that escaped spaces and capitals are covered
  // too: "%20%41ttach" becomes "attach".
  return platform::text::ascii_lower(platform::text::trim_white_space(out));
}

}  // namespace

// Walks the query pair by pair, looking at names and not at values. In
// "mailto:?subject=x&%41ttach=f" the first name is "subject", the second decodes to "attach", and
// the result is true.
bool mailto_names_files(std::string_view link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || platform::text::ascii_lower(link.substr(0, colon)) != "mailto") return false;
  const std::size_t question = link.find('?', colon);
  if (question == std::string_view::npos) return false;
  std::string_view query = link.substr(question + 1);
  // A fragment is no part of the query; without a '#', npos keeps the whole rest.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, amp);
    // Mail programs read attach= and attachment= as files to send along.
    if (parameter_name(pair.substr(0, pair.find('='))).starts_with("attach")) return true;
    // The last pair has no separator after it. An empty pair, as in "a=1&&b=2", just yields an
    // empty name and the walk goes on.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// A web link needs "://" right after its scheme, so "http:page" is refused, while mailto needs no
// slashes. A text without a colon has no scheme and is refused as well.
bool link_openable(std::string_view link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = platform::text::ascii_lower(link.substr(0, colon));
  if (scheme == "mailto") return !mailto_names_files(link);
  return (scheme == "http" || scheme == "https") && link.substr(colon).starts_with("://");
}

namespace {

// Whether the last path component of `name` ends in a program's extension.
bool name_is_program(std::string_view name) {
  // Folders are cut off first, with either kind of slash, so that the dot in "tools.sh/readme"
  // isn't taken for the file's extension.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name without a dot, or ending in one, has no extension. Only the last extension counts:
  // "a.txt.SH" is a program, "a.sh.txt" isn't.
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return false;
  const std::string extension = platform::text::ascii_lower(platform::text::trim_white_space(name.substr(dot + 1)));
  return std::find(program_extensions.begin(), program_extensions.end(), extension) != program_extensions.end();
}

}  // namespace

bool attachment_is_downloaded(const core::AttachmentRecord& attachment) {
  return std::holds_alternative<core::AttachmentStatus::Downloaded>(attachment.status.kind);
}

bool attachment_is_program(const core::AttachmentRecord& attachment) {
  // Reduced to its lower-case base because program_types is compared exactly.
  const std::string type = platform::text::ascii_lower(content_type_base(attachment.content_type));
  if (std::find(program_types.begin(), program_types.end(), type) != program_types.end()) return true;
  if (!attachment.file_name) return false;
  // The sender's name, and the name the file is written under: the attachment folder and
  // Downloads shorten long names, which can bring a program's extension to the end.
  return name_is_program(*attachment.file_name) ||
         name_is_program(core::safe_file_name(attachment.file_name, attachment.content_type));
}

// Each path sets one footer text and queues one effect, either copying the link unchanged or
// opening it.
void link_open(AppState& state, const std::string& link, const Now& now, Effects& out) {
  if (state.over_ssh) {
    footer_confirm(state, "Link copied (over SSH, links are copied, not opened)", now);
    out.emplace_back(effect::CopyToClipboard{link});
    return;
  }
  // Must come before the link_openable test, which refuses these links too but would lead to the
  // general notice about schemes instead of the real reason.
  if (mailto_names_files(link)) {
    // A mail program would attach the named files, such as ~/.ssh/id_ed25519, to the new mail.
    footer_confirm(state, "Link copied, not opened: the mail link asks to attach files", now);
    out.emplace_back(effect::CopyToClipboard{link});
    return;
  }
  if (!link_openable(link)) {
    // Other schemes can start arbitrary handlers; the user gets the text to decide.
    footer_confirm(state, "Link copied, not opened: only http, https and mailto links are opened", now);
    out.emplace_back(effect::CopyToClipboard{link});
    return;
  }
  footer_confirm(state, "Opening the link…", now);
  out.emplace_back(effect::OpenLink{link});
}

void voice_note_toggle(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  const AttachmentKey attachment_key{key, index};
  // Stopping is tested before the session kind and the lookup, so a playing note can be stopped
  // even if its message is no longer loaded. Both message and index must match; another note of
  // the same message starts playing instead.
  if (state.now_playing && state.now_playing->key == attachment_key) {
    state.now_playing.reset();
    out.emplace_back(effect::StopPlayback{});
    return;
  }
  if (state.over_ssh || state.under_mosh) {
    voice_note_save_remote(state, key, index, now, out);
    return;
  }
  const Found found = find(state, key, index, false);
  if (!found) return;
  const std::string* path = attachment_local_path(*found.attachment);
  if (!path) {
    footer_confirm(state, "Press d to download the voice note first", now);
    return;
  }
  // Reads state.open without a test, relying on a message being found only while a conversation is
  // open.
  state.now_playing = NowPlaying{found.attachment->duration_secs, now.steady, attachment_key, state.open->id,
                                 std::chrono::milliseconds(0)};
  out.emplace_back(effect::PlayVoiceNote{*path, state.settings.voice.player, attachment_key});
}

// The order of the tests matters: the later branches need a local file, and voice notes must be
// caught before the general opening. Attachments of deleted messages are ignored here, unlike in
// the other actions. An inline image goes to the viewer overlay without an effect, in a remote
// session too.
void attachment_activate(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  const Found found = find(state, key, index, true);
  if (!found) return;
  if (!attachment_local_path(*found.attachment)) {
    attachment_download_request(state, key, index, true, now, out);
  } else if (core::attachment_is_voice_note(*found.attachment)) {
    voice_note_toggle(state, key, index, now, out);
  } else if (!core::content_type_is_inline_image(found.attachment->content_type)) {
    attachment_open(state, key, index, now, out);
  } else {
    state.overlay = Overlay{Overlay::AttachmentViewer{index, key}};
  }
}

// Over SSH the request is handed on before any lookup. Otherwise the program check stands between
// the local file and the OpenFile effect, and must stay ahead of it.
void attachment_open(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  if (state.over_ssh) {
    attachment_open_remote(state, key, index, now, out);
    return;
  }
  const Found found = find(state, key, index, false);
  if (!found) return;
  const std::string* path = attachment_local_path(*found.attachment);
  if (!path) {
    footer_confirm(state, "Press d to download the attachment first", now);
    return;
  }
  const std::string label = attachment_label(*found.attachment);
  if (attachment_is_program(*found.attachment)) {
    // A received program or script is never started by the opener.
    footer_confirm(state, "Not opening " + label + ": it may be a program or script; it's saved at " + path_text(*path),
                   now);
    return;
  }
  footer_confirm(state, "Opening " + label + "…", now);
  // The raw path, not path_text, since the opener must get the file's exact bytes.
  out.emplace_back(effect::OpenFile{*path});
}

void attachment_open_remote(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  remote_save(state, key, index, "Saving to Downloads and copying path (over SSH, files aren't opened remotely)", now,
              out);
}

void voice_note_save_remote(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  remote_save(state, key, index,
              "Saving voice note to Downloads and copying path (remote session: audio isn't played remotely)", now,
              out);
}

// A file already here is saved at once. Otherwise the wish is recorded in save_after_download and
// a download requested; without a backend id nothing happens.
void attachment_save(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  const Found found = find(state, key, index, false);
  if (!found) return;
  if (const std::string* path = attachment_local_path(*found.attachment)) {
    out.emplace_back(effect::SaveToDownloads{*path, found.attachment->file_name, found.attachment->content_type});
    return;
  }
  if (found.attachment->backend_id.empty()) return;
  // Built before the calls below, which can change the state that `found` points into.
  const std::string label = attachment_label(*found.attachment);
  // Recorded before the request and the queue release, so the wish to save is in place by the time
  // the download can start.
  state.save_after_download.insert(AttachmentKey{key, index});
  attachment_download_request(state, key, index, false, now, out);
  footer_confirm(state, "Downloading " + label + " to save to Downloads…", now);
  download_queue_release(state, out);
}

// An attachment that isn't found gets the same notice as one not yet downloaded.
void attachment_path_copy(AppState& state, const MessageKey& key, std::uint64_t index, const Now& now, Effects& out) {
  const Found found = find(state, key, index, false);
  const std::string* path = found ? attachment_local_path(*found.attachment) : nullptr;
  if (!path) {
    footer_confirm(state, "Press d to download the attachment first", now);
    return;
  }
  std::string text = path_text(*path);
  footer_confirm(state, "Copied path: " + text, now);
  // Moved last, as the footer text above still needs it.
  out.emplace_back(effect::CopyToClipboard{std::move(text)});
}

}  // namespace ovla::app
