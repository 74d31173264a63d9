// TEMPORARY: the minimal system effect runner, until the executors of main/system land. It queues
// what belongs on a queue, performs the terminal writes (bell, clipboard copy, terminal
// notification), saves into Downloads and lists folders with the app's file jobs, and answers every
// other kind at once with its failure event, so the interface never waits for an outcome that
// cannot come.

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "app/files/downloads.hpp"
#include "app/files/folder_listing.hpp"
#include "core/files/file_names.hpp"
#include "main/loop/frame_draw.hpp"
#include "main/loop/media.hpp"
#include "main/loop/system_effect.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;

namespace {

// Standard base64 with padding. "Hi" is the bytes 48 69 in hex, so the last block packs them as
// 486900, whose first three groups of six bits are 18, 6 and 36: "SGk=". "H" alone gives "SA==".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four digits for each three bytes begun: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 is unsigned and would wrap for input shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t first: where char is signed, one above 7f would otherwise
    // extend its sign over the other bytes' bits.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A runner without a writer skips the write silently. A write that fails is only logged; the app
// gets no event for it.
void terminal_write(EffectRunner& runner, std::string_view bytes, std::string_view failure) {
  if (!runner.terminal_write) return;
  if (!runner.terminal_write(bytes)) OVLA_WARN("ovla::app::system", std::string(failure));
}

// The result of the send is dropped, so an event the channel doesn't take is lost without changing
// what system_effect_run returns.
void send_event(EffectRunner& runner, app::AppEvent event) { (void)runner.app_events.send(std::move(event)); }

constexpr std::string_view unavailable = "not available in this build yet";

}  // namespace

// Returns false only when a queue doesn't take the effect. For the rest it returns true even if
// the work fails: that outcome comes as an event, or as a log line for terminal writes.
bool system_effect_run(EffectRunner& runner, app::Effect effect, const app::AppState& state) {
  // This and the backend check pass the effect on whole, so they come before the visit, whose
  // branches move fields out of it.
  if (app::effect_is_storage(effect)) return runner.effects.send(std::move(effect)).has_value();
  if (std::holds_alternative<app::BackendRequest>(effect)) return runner.commands.send(std::move(effect)).has_value();
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, app::effect::SaveSetting>) {
          return runner.config_writer.send(SettingSave{std::move(e.key), std::move(e.value)}).has_value();
        } else if constexpr (std::is_same_v<E, app::effect::PasteImage>) {
          return runner.paste.send(PasteRequest{std::move(e.conversation), e.allow_system_clipboard}).has_value();
        } else if constexpr (std::is_same_v<E, app::effect::Bell>) {
          terminal_write(runner, "\x07", "ringing the bell failed");
        } else if constexpr (std::is_same_v<E, app::effect::CopyToClipboard>) {
          // OSC 52 with c for the clipboard. Base64 keeps the text's own control bytes from ending
          // the sequence early; copying "Hi" sends 52;c;SGk= between the opening and the
          // terminator.
          terminal_write(runner, "\x1b]52;c;" + base64(e.text) + "\x1b\\", "writing the clipboard sequence failed");
        } else if constexpr (std::is_same_v<E, app::effect::Notify>) {
          if (state.settings.desktop != app::DesktopNotifications::Off) {
            // The title and body travel as text, not base64, so each goes through
            // osc_payload_clean before it is placed between the separators.
            terminal_write(runner,
                           "\x1b]777;notify;" + osc_payload_clean(e.title) + ";" + osc_payload_clean(e.body) + "\x1b\\",
                           "writing the desktop notification sequence failed");
          }
        } else if constexpr (std::is_same_v<E, app::effect::StopPlayback>) {
          if (runner.playback) runner.playback->abort();
          runner.playback.reset();
        } else if constexpr (std::is_same_v<E, app::effect::PlayVoiceNote>) {
          // What was playing stops even though the new note won't start; the event then names the
          // new note's key.
          if (runner.playback) runner.playback->abort();
          runner.playback.reset();
          send_event(runner, app::event::PlaybackEnded{e.key, "voice-note playback is " + std::string(unavailable)});
        } else if constexpr (std::is_same_v<E, app::effect::OpenFile> || std::is_same_v<E, app::effect::OpenLink>) {
          send_event(runner, app::event::OpenResult{"opening files and links is " + std::string(unavailable)});
        } else if constexpr (std::is_same_v<E, app::effect::StartUpdateCheck>) {
          send_event(runner, app::event::UpdateState{app::event::UpdateState::Checked{
                                 std::unexpected("update checks are " + std::string(unavailable))}});
        } else if constexpr (std::is_same_v<E, app::effect::SaveToDownloads>) {
          // The task may run after this call has returned and the effect is gone, so it holds its
          // own copies of the sender and the request.
          auto events = runner.app_events;
          app::DownloadRequest request{std::move(e.path), std::move(e.content_type), std::move(e.file_name)};
          rt::spawn(runner.executor, [events, request]() mutable -> rt::Task<void> {
            auto job = [request] { return app::save_to_downloads(request); };
            auto done = co_await rt::spawn_blocking(std::move(job));
            // Two layers of failure become one: the error of running the job, or else the save's
            // own result, error included.
            std::expected<std::string, std::string> result =
                done ? std::move(*done) : std::expected<std::string, std::string>(std::unexpect, done.error());
            (void)events.send(app::event::SaveResult{std::move(result)});
          });
        } else if constexpr (std::is_same_v<E, app::effect::ListFolder>) {
          auto events = runner.app_events;
          // Copied for both the job and the answer, which repeats the query it lists. A job that
          // fails answers with an empty list.
          std::string query = std::move(e.query);
          rt::spawn(runner.executor, [events, query]() mutable -> rt::Task<void> {
            auto job = [query] { return app::list_folder(query); };
            auto done = co_await rt::spawn_blocking(std::move(job));
            (void)events.send(app::event::FolderListed{query, done ? std::move(*done) : std::vector<app::FolderEntry>{}});
          });
        } else if constexpr (std::is_same_v<E, app::effect::AttachFile>) {
          // Staged as it is; the command runner copies it into the attachments directory at send.
          std::error_code ec;
          const std::filesystem::path path(e.path);
          // With an error code this doesn't throw: a missing path, a folder and a failed lookup
          // all give false, and so the "not a file" answer.
          const bool regular = std::filesystem::is_regular_file(path, ec);
          if (!regular) {
            send_event(runner, app::event::AttachReady{std::unexpected("not a file: " + e.path)});
          } else {
            // A failure here doesn't stop the attachment: ec is checked below and the size is then
            // left unset.
            const auto size = std::filesystem::file_size(path, ec);
            std::string extension = path.extension().string();
            // The path's extension keeps its dot, and the lookup is given it without: ".png"
            // becomes "png".
            if (!extension.empty()) extension.erase(0, 1);
            app::StagedAttachment staged{e.path, std::string(core::mime_type_from_extension(extension)),
                                         path.filename().string(), ec ? std::nullopt : std::optional(size),
                                         std::nullopt, std::nullopt};
            send_event(runner, app::event::AttachReady{std::move(staged)});
          }
        } else if constexpr (std::is_same_v<E, app::effect::ResolvePastedPath>) {
          // The pasted text goes back as it came; nothing is looked up on disk.
          send_event(runner, app::event::PastedPathResolved{std::move(e.text)});
        } else if constexpr (std::is_same_v<E, app::effect::ProbeTranscriber>) {
          // Answers false without running the command.
          send_event(runner, app::event::TranscriberProbed{std::move(e.command), false});
        } else if constexpr (std::is_same_v<E, app::effect::CheckTerminal>) {
          // Sends back the report already in the state; nothing is measured anew.
          send_event(runner, app::event::TerminalChecked{state.terminal_check.report});
        }
        return true;
      },
      effect);
}

}  // namespace ovla::loop

namespace ovla::loop {

// Answers at once without reading the clipboard; the conversation goes back with the error, so the
// answer names where the paste was asked for.
void clipboard_paste_start(EffectRunner& runner, PasteRequest request, const std::string&) {
  app::ClipboardError error;
  error.kind = app::ClipboardError::Kind::Unavailable;
  (void)runner.app_events.send(app::event::ImagePasted{std::move(request.conversation), std::unexpected(error)});
}

// Gives no analysis without opening the file. The co_return is what makes this a coroutine, so
// callers await it like a real decode.
platform::runtime::Task<std::optional<VoiceAnalysis>> audio_decode_pcm(std::filesystem::path) { co_return std::nullopt; }

// Fails without using its arguments; the reason reaches the caller as the error of the expected,
// not as an event.
platform::runtime::Task<std::expected<std::pair<std::string, bool>, std::string>> transcribe_voice_note(
    std::optional<std::uint32_t>, core::MessageRef, std::uint64_t, std::filesystem::path, std::filesystem::path,
    app::VoiceSettings) {
  co_return std::unexpected("voice-note transcription is " + std::string(unavailable));
}

}  // namespace ovla::loop
