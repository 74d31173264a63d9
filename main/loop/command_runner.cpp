#include "main/loop/command_runner.hpp"

#include <filesystem>
#include <type_traits>

#include "app/ui/text/message_text.hpp"
#include "core/files/file_names.hpp"
#include "core/model/ids.hpp"
#include "main/loop/attachment_files.hpp"
#include "main/seam/media.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;

namespace {

std::optional<core::BackendFailure> failure_of(const core::BackendResult<void>& result) {
  if (result) return std::nullopt;
  return result.error();
}

core::OutgoingMessage outgoing_from(app::request::SendMessage& send) {
  core::OutgoingMessage message;
  message.sent_at = send.sent_at;
  if (!send.body.empty()) message.body = std::move(send.body);
  if (send.quote)
    message.quote = core::QuoteRecord{send.quote->message.sent_at, send.quote->message.sender, send.quote->preview};
  message.mentions = std::move(send.mentions);
  for (auto& staged : send.attachments)
    message.attachments.push_back({std::move(staged.path), std::move(staged.content_type), std::move(staged.file_name),
                                   staged.width, staged.height});
  return message;
}

void log_failure(std::string_view message, const core::BackendFailure& failure,
                 const app::ConversationId& conversation) {
  // The messages are constants of this file; the target is the runner's failure target.
  const std::string error = failure.text();
  const std::string where = core::conversation_id_display(conversation);
  if (message == "sending failed")
    OVLA_WARN("ovla_app::app::commands", "sending failed", {"error", platform::log::display(error)},
              {"conversation", platform::log::display(where)});
  else if (message == "reacting failed")
    OVLA_WARN("ovla_app::app::commands", "reacting failed", {"error", platform::log::display(error)},
              {"conversation", platform::log::display(where)});
  else if (message == "editing message failed")
    OVLA_WARN("ovla_app::app::commands", "editing message failed", {"error", platform::log::display(error)},
              {"conversation", platform::log::display(where)});
  else if (message == "deleting message failed")
    OVLA_WARN("ovla_app::app::commands", "deleting message failed", {"error", platform::log::display(error)},
              {"conversation", platform::log::display(where)});
  else
    OVLA_DEBUG("ovla_app::app::commands", "sending a typing indicator failed", {"error", platform::log::display(error)},
               {"conversation", platform::log::display(where)});
}

}  // namespace

rt::Task<std::optional<app::AppEvent>> backend_command_run(core::Backend& backend, app::BackendRequest request) {
  if (auto* send = std::get_if<app::request::SendMessage>(&request)) {
    const auto sent_at = send->sent_at;
    auto conversation = send->conversation;
    auto result = co_await backend.send_message(conversation, outgoing_from(*send));
    if (!result) log_failure("sending failed", result.error(), conversation);
    co_return app::AppEvent(app::event::SendResult{sent_at, failure_of(result)});
  }
  if (auto* react = std::get_if<app::request::SendReaction>(&request)) {
    auto result = co_await backend.send_reaction(react->conversation, react->emoji, react->remove, react->target);
    if (!result) log_failure("reacting failed", result.error(), react->conversation);
    co_return app::AppEvent(app::event::ReactionResult{std::move(react->conversation), react->target,
                                                       std::move(react->previous), failure_of(result)});
  }
  if (auto* edit = std::get_if<app::request::EditMessage>(&request)) {
    auto conversation = edit->conversation;
    auto result =
        co_await backend.edit_message(conversation, edit->sent_at, std::move(edit->body), std::move(edit->mentions));
    if (!result) log_failure("editing message failed", result.error(), conversation);
    co_return app::AppEvent(app::event::EditResult{failure_of(result)});
  }
  if (auto* del = std::get_if<app::request::DeleteMessage>(&request)) {
    auto result = co_await backend.delete_message(del->conversation, del->target.sent_at);
    if (!result) log_failure("deleting message failed", result.error(), del->conversation);
    co_return app::AppEvent(app::event::DeleteResult{failure_of(result)});
  }
  if (auto* receipts = std::get_if<app::request::SendReadReceipts>(&request)) {
    const auto count = receipts->messages.size();
    auto result = co_await backend.send_read_receipts(std::move(receipts->messages));
    if (!result) {
      OVLA_WARN("ovla_app::app::commands", "sending read receipts failed",
                {"error", platform::log::display(result.error().text())}, {"count", count});
    }
    co_return std::nullopt;
  }
  if (auto* typing = std::get_if<app::request::SendTyping>(&request)) {
    auto result = co_await backend.send_typing(
        typing->conversation, typing->stopped ? core::TypingAction::Stopped : core::TypingAction::Started);
    if (!result) log_failure("typing", result.error(), typing->conversation);
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

rt::Task<std::optional<app::AppEvent>> backend_command_execute(BackendHandle backend, std::string attachments_dir,
                                                               core::ServiceId own_id, app::BackendRequest request) {
  if (auto* send = std::get_if<app::request::SendMessage>(&request)) {
    if (!send->attachments.empty()) {
      // The copies are made before the send starts, so what is sent no longer depends on the
      // files the user picked.
      std::vector<core::OutgoingAttachment> files;
      for (const auto& staged : send->attachments)
        files.push_back({staged.path, staged.content_type, staged.file_name, staged.width, staged.height});
      auto staged =
          co_await stage_outgoing_attachments(files, attachments_dir, core::MessageRef{send->sent_at, own_id});
      if (!staged) {
        OVLA_WARN("ovla::app::commands", "sending failed", {"error", platform::log::display(staged.error().text())},
                  {"conversation", platform::log::display(core::conversation_id_display(send->conversation))});
        co_return app::AppEvent(app::event::SendResult{send->sent_at, staged.error()});
      }
      for (std::size_t i = 0; i < files.size(); ++i) send->attachments[i].path = std::move(files[i].path);
    }
  }
  co_return co_await backend_command_run(*backend, std::move(request));
}

namespace {

struct Written {
  std::string path;
  std::optional<VoiceAnalysis> wav;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<std::vector<std::uint8_t>> placeholder;
};

std::expected<Written, core::BackendFailure> attachment_write_job(std::vector<std::uint8_t> content,
                                                                  const std::filesystem::path& destination,
                                                                  bool probe_size, bool analyse_audio) {
  Written written;
  written.path = destination.string();
  if (probe_size) written.dimensions = image_dimensions(content);
  if (analyse_audio) {
    written.wav = wav_analyse(content);
    if (!written.wav) written.placeholder = placeholder_waveform(content);
  }
  if (auto done = private_file_write(destination, content); !done) {
    return std::unexpected(core::BackendFailure{
        core::BackendFailure::Storage{"writing attachment: " + platform::base::os_error_text(done.error())}});
  }
  return written;
}

}  // namespace

namespace {

rt::Task<std::expected<core::AttachmentRecord, core::BackendFailure>> attachment_download(
    const app::request::FetchAttachment& request, const std::string& attachments_dir, core::Backend& backend) {
  core::AttachmentRecord attachment = request.attachment;
  {
    auto fetched = co_await backend.fetch_attachment(attachment.backend_id);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    const std::size_t size = fetched->size();
    if (size > attachment_download_cap) {
      co_return std::unexpected(
          core::BackendFailure{core::BackendFailure::Storage{"attachment is larger than the download limit of " +
                                                             std::to_string(attachment_download_cap >> 20) + " MiB"}});
    }
    const std::filesystem::path destination =
        std::filesystem::path(attachments_dir) / core::attachment_file_name(request.key.message, request.key.index,
                                                                            core::received_file_name(attachment),
                                                                            attachment.content_type);
    const bool probe_size =
        core::content_type_is_inline_image(attachment.content_type) && (!attachment.width || !attachment.height);
    const bool analyse_audio =
        core::attachment_is_voice_note(attachment) && (!attachment.duration_secs || !attachment.waveform);
    auto job = [content = std::move(*fetched), destination, probe_size, analyse_audio]() mutable {
      return attachment_write_job(std::move(content), destination, probe_size, analyse_audio);
    };
    auto joined = co_await rt::spawn_blocking(std::move(job));
    if (!joined)
      co_return std::unexpected(
          core::BackendFailure{core::BackendFailure::Storage{"attachment writer task: " + joined.error()}});
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    Written written = std::move(**joined);
    if (written.dimensions && written.dimensions->first > 0 && written.dimensions->second > 0) {
      attachment.width = written.dimensions->first;
      attachment.height = written.dimensions->second;
    }
    if (analyse_audio) {
      std::optional<VoiceAnalysis> analysis = std::move(written.wav);
      if (!analysis) analysis = co_await audio_decode_pcm(written.path);
      if (analysis) {
        if (!attachment.duration_secs) attachment.duration_secs = analysis->duration_secs;
        if (!attachment.waveform) attachment.waveform = std::move(analysis->waveform);
      } else if (!attachment.waveform) {
        attachment.waveform = std::move(written.placeholder);
      }
    }
    attachment.size = size;
    attachment.status = core::AttachmentStatus::downloaded(written.path);
    co_return attachment;
  }
}

}  // namespace

rt::Task<void> attachment_download_task(app::request::FetchAttachment request, std::string attachments_dir,
                                        BackendHandle backend, rt::UnboundedSender<app::AppEvent> events) {
  auto outcome = co_await attachment_download(request, attachments_dir, *backend);
  if (!outcome) {
    OVLA_WARN("ovla::app::commands", "attachment download failed",
              {"error", platform::log::display(outcome.error().text())},
              {"conversation", platform::log::display(core::conversation_id_display(request.conversation))});
  }
  (void)events.send(app::event::DownloadResult{std::move(outcome), request.key, std::move(request.conversation)});
}

rt::Task<void> transcription_task(app::request::Transcribe request, std::string attachments_dir,
                                  rt::UnboundedSender<app::AppEvent> events) {
  auto result = co_await transcribe_voice_note(request.duration_secs, request.key.message, request.key.index,
                                               attachments_dir, request.path, request.settings);
  std::expected<app::Transcript, app::AppError> outcome = std::unexpected(app::AppError());
  if (result) {
    outcome = app::Transcript{app::ui::whitespace_collapse(result->first),
                              result->second ? core::TranscriptSource::Remote : core::TranscriptSource::Local};
  } else {
    OVLA_WARN("ovla::app::commands", "voice note transcription failed",
              {"error", platform::log::display(result.error())},
              {"conversation", platform::log::display(core::conversation_id_display(request.conversation))});
    outcome = std::unexpected(app::AppError(std::move(result.error())));
  }
  (void)events.send(app::event::TranscriptionResult{std::move(outcome), request.key, std::move(request.conversation)});
}

rt::Task<void> backend_command_task(std::string attachments_dir, BackendHandle backend,
                                    rt::Receiver<app::Effect> commands, rt::UnboundedSender<app::AppEvent> events,
                                    core::ServiceId own_id) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Dropped with the runner, cancelled or not: the tasks still running are aborted.
  rt::TaskSet tasks;
  while (auto command = co_await commands.recv()) {
    auto* request = std::get_if<app::BackendRequest>(&*command);
    if (!request) continue;
    if (auto* fetch = std::get_if<app::request::FetchAttachment>(request)) {
      tasks.spawn(executor, attachment_download_task(std::move(*fetch), attachments_dir, backend, events));
      continue;
    }
    if (auto* transcribe = std::get_if<app::request::Transcribe>(request)) {
      tasks.spawn(executor, transcription_task(std::move(*transcribe), attachments_dir, events));
      continue;
    }
    auto event = co_await backend_command_execute(backend, attachments_dir, own_id, std::move(*request));
    if (event && !events.send(std::move(*event))) {
      OVLA_DEBUG("ovla::app::commands", "app loop stopped before a backend result arrived");
    }
  }
}

}  // namespace ovla::loop
