#include "main/loop/command_runner.hpp"

#include <filesystem>
#include <map>

#include "app/ui/text/message_text.hpp"
#include "core/files/file_names.hpp"
#include "core/model/ids.hpp"
#include "main/loop/attachment_files.hpp"
#include "main/loop/sends_in_turn.hpp"
#include "main/seam/media.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/overloaded.hpp"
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
  else if (message == "changing disappearing messages failed")
    OVLA_WARN("ovla_app::app::commands", "changing disappearing messages failed",
              {"error", platform::log::display(error)}, {"conversation", platform::log::display(where)});
  else
    OVLA_DEBUG("ovla_app::app::commands", "sending a typing indicator failed", {"error", platform::log::display(error)},
               {"conversation", platform::log::display(where)});
}

using Outcome = std::optional<app::AppEvent>;

// The runs of the requests the runner performs in turn, one per kind: each calls its Backend
// operation, logs a failure and returns the outcome event, or none for read receipts and typing
// indicators.

// The copies a withdrawn send made: nothing will send them, and the removal its deletion listed may
// have run before they were written.
void staged_copies_remove(const std::vector<core::OutgoingAttachment>& files, const std::string& attachments_dir,
                          core::MessageRef key) {
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& file = files[index];
    const std::filesystem::path copy = std::filesystem::path(attachments_dir) /
                                       core::attachment_file_name(key, index, file.file_name, file.content_type);
    if (std::filesystem::path(file.path).lexically_normal() != copy.lexically_normal()) continue;
    std::error_code error;
    std::filesystem::remove(copy, error);
    if (error) OVLA_WARN("ovla::app::commands", "couldn't remove a withdrawn send's copy", {"error", error.message()});
  }
}

// Copies a send's attachments first, so that what is sent no longer depends on the files the user
// picked; a failure to copy them is the send's outcome. A send withdrawn meanwhile goes no further:
// nothing of it went out. The app learns when the send reaches the backend (SendStarted): from then
// on a deletion follows it instead of withdrawing it. A failure tells the edits queued behind the
// send whether anything of the message may have gone out.
rt::Task<Outcome> send_run(core::Backend& backend, std::string attachments_dir, core::ServiceId own_id,
                           app::request::SendMessage send, std::shared_ptr<SendsInTurn> sends,
                           rt::UnboundedSender<app::AppEvent> events) {
  const app::MessageKey key{send.sent_at, own_id};
  sends->handed = false;
  if (!send.attachments.empty()) {
    std::vector<core::OutgoingAttachment> files;
    for (const auto& staged : send.attachments)
      files.push_back({staged.path, staged.content_type, staged.file_name, staged.width, staged.height});
    auto staging = stage_outgoing_attachments(files, attachments_dir, core::MessageRef{send.sent_at, own_id});
    auto staged = co_await std::move(staging);
    if (sends->withdrawn.erase(key) > 0) {
      staged_copies_remove(files, attachments_dir, core::MessageRef{send.sent_at, own_id});
      co_return std::nullopt;
    }
    if (!staged) {
      sends->failed(key, !send.again);
      OVLA_WARN("ovla::app::commands", "sending failed", {"error", platform::log::display(staged.error().text())},
                {"conversation", platform::log::display(core::conversation_id_display(send.conversation))});
      co_return app::AppEvent(app::event::SendResult{send.sent_at, staged.error()});
    }
    for (std::size_t i = 0; i < files.size(); ++i) send.attachments[i].path = std::move(files[i].path);
  }
  sends->handed = true;
  (void)events.send(app::event::SendStarted{send.sent_at});
  const auto sent_at = send.sent_at;
  auto conversation = send.conversation;
  auto sending = backend.send_message(conversation, outgoing_from(send));
  auto result = co_await std::move(sending);
  if (!result) {
    // A send reported failed may have reached all, some or none of its recipients.
    sends->failed(key, false);
    log_failure("sending failed", result.error(), conversation);
  }
  co_return app::AppEvent(app::event::SendResult{sent_at, failure_of(result)});
}

rt::Task<Outcome> reaction_run(core::Backend& backend, app::request::SendReaction react) {
  auto reacting = backend.send_reaction(react.conversation, react.emoji, react.remove, react.target);
  auto result = co_await std::move(reacting);
  if (!result) log_failure("reacting failed", result.error(), react.conversation);
  co_return app::AppEvent(app::event::ReactionResult{std::move(react.conversation), react.target,
                                                     std::move(react.previous), failure_of(result)});
}

rt::Task<Outcome> edit_run(core::Backend& backend, app::request::EditMessage edit) {
  auto conversation = edit.conversation;
  const app::MessageKey target{edit.sent_at, edit.own_id};
  auto editing = backend.edit_message(conversation, edit.sent_at, std::move(edit.body), std::move(edit.mentions));
  auto result = co_await std::move(editing);
  if (!result) log_failure("editing message failed", result.error(), conversation);
  co_return app::AppEvent(app::event::EditResult{failure_of(result), std::move(conversation), target});
}

rt::Task<Outcome> delete_run(core::Backend& backend, app::request::DeleteMessage del) {
  auto deleting = backend.delete_message(del.conversation, del.target.sent_at);
  auto result = co_await std::move(deleting);
  if (!result) log_failure("deleting message failed", result.error(), del.conversation);
  co_return app::AppEvent(app::event::DeleteResult{failure_of(result), std::move(del.conversation), del.target});
}

rt::Task<Outcome> read_receipts_run(core::Backend& backend, app::request::SendReadReceipts receipts) {
  const auto count = receipts.messages.size();
  auto sending = backend.send_read_receipts(std::move(receipts.messages));
  auto result = co_await std::move(sending);
  if (!result) {
    OVLA_WARN("ovla_app::app::commands", "sending read receipts failed",
              {"error", platform::log::display(result.error().text())}, {"count", count});
  }
  co_return std::nullopt;
}

rt::Task<Outcome> typing_run(core::Backend& backend, app::request::SendTyping typing) {
  auto sending = backend.send_typing(typing.conversation,
                                     typing.stopped ? core::TypingAction::Stopped : core::TypingAction::Started);
  auto result = co_await std::move(sending);
  if (!result) log_failure("typing", result.error(), typing.conversation);
  co_return std::nullopt;
}

rt::Task<Outcome> expire_timer_run(core::Backend& backend, app::request::SetExpireTimer set) {
  auto setting = backend.set_expire_timer(set.conversation, set.seconds);
  auto result = co_await std::move(setting);
  if (!result) log_failure("changing disappearing messages failed", result.error(), set.conversation);
  co_return app::AppEvent(app::event::ExpireTimerSet{std::move(set.conversation), set.seconds, failure_of(result)});
}

// What the backend kept of expired messages; a failure leaves their marks in the history store,
// and the next start asks again.
rt::Task<Outcome> forget_run(core::Backend& backend, app::request::ForgetMessages forget) {
  auto forgetting = backend.forget_messages(forget.messages);
  auto result = co_await std::move(forgetting);
  if (!result) {
    OVLA_WARN("ovla::app::commands", "forgetting expired messages failed; the next start tries again",
              {"error", platform::log::display(result.error().text())}, {"count", forget.messages.size()});
  }
  co_return app::AppEvent(app::event::MessagesForgotten{std::move(forget.messages), failure_of(result)});
}

// Read syncs the history took; a failure leaves them kept, and the next start applies them again.
rt::Task<Outcome> read_syncs_forget_run(core::Backend& backend, app::request::ForgetReadSyncs forget) {
  auto forgetting = backend.forget_read_syncs(std::move(forget.sent_at));
  auto result = co_await std::move(forgetting);
  if (!result) {
    OVLA_WARN("ovla::app::commands", "forgetting read syncs failed; the next start applies them again",
              {"error", platform::log::display(result.error().text())});
  }
  co_return std::nullopt;
}

}  // namespace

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
    const app::request::FetchAttachment& request, core::Backend& backend) {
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
    // Where the app listed it before asking: nothing else may be written.
    const std::filesystem::path destination(request.path);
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

rt::Task<void> attachment_download_task(app::request::FetchAttachment request, BackendHandle backend,
                                        rt::UnboundedSender<app::AppEvent> events) {
  auto outcome = co_await attachment_download(request, *backend);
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

namespace {

// The requests run in turn, one to its end before the next, each outcome posted back. A send
// withdrawn before its turn is passed over: nothing of it goes out; so is an edit of a message
// deleted for everyone meanwhile, or whose send failed (the app is told: the message, sent again,
// carries it, or the edit waits beside it for Retry).
rt::Task<void> in_turn_task(std::string attachments_dir, BackendHandle backend,
                            rt::Receiver<app::BackendRequest> requests, rt::UnboundedSender<app::AppEvent> events,
                            core::ServiceId own_id, std::shared_ptr<SendsInTurn> sends) {
  for (;;) {
    auto receiving = requests.recv();
    auto request = co_await std::move(receiving);
    if (!request) break;
    std::optional<app::MessageKey> sending;
    if (const auto* send = std::get_if<app::request::SendMessage>(&*request)) {
      const app::MessageKey key{send->sent_at, own_id};
      sends->waiting.erase(key);
      if (sends->withdrawn.erase(key) > 0) continue;
      sending = key;
    } else if (const auto* edit = std::get_if<app::request::EditMessage>(&*request)) {
      const app::MessageKey key{edit->sent_at, own_id};
      using Dropped = app::event::EditResult::Dropped;
      const SendsInTurn::EditFate fate = sends->edit_taken(key);
      if (fate == SendsInTurn::EditFate::Unsent)
        (void)events.send(app::event::EditResult{std::nullopt, edit->conversation, key, Dropped::Unsent});
      if (fate == SendsInTurn::EditFate::MessageFailed)
        (void)events.send(app::event::EditResult{std::nullopt, edit->conversation, key, Dropped::MessageFailed});
      if (fate != SendsInTurn::EditFate::Goes) continue;
    } else if (const auto* react = std::get_if<app::request::SendReaction>(&*request);
               react && react->target.sender == own_id) {
      // Queued behind its message's send, as an edit is: one whose message's send failed would
      // name a message its recipients may not have, and a message sent again doesn't carry it.
      const SendsInTurn::EditFate fate = sends->edit_taken(react->target);
      if (fate == SendsInTurn::EditFate::Unsent || fate == SendsInTurn::EditFate::MessageFailed)
        (void)events.send(app::event::ReactionResult{
            react->conversation, react->target, react->previous,
            core::BackendFailure{core::BackendFailure::Protocol{"its message wasn't sent"}}});
      if (fate != SendsInTurn::EditFate::Goes) continue;
    }
    sends->under_way = sending;
    // One handler per request kind and no default: a new kind does not compile until someone
    // decides how the runner carries it out. Downloads and transcriptions, and their stops, never
    // come here.
    std::optional<rt::Task<Outcome>> run =
        std::visit(platform::base::overloaded{
                       [&](app::request::FetchAttachment&) -> std::optional<rt::Task<Outcome>> { return std::nullopt; },
                       [&](app::request::Transcribe&) -> std::optional<rt::Task<Outcome>> { return std::nullopt; },
                       [&](app::request::StopTranscription&) -> std::optional<rt::Task<Outcome>> { return {}; },
                       [&](app::request::SendMessage& send) -> std::optional<rt::Task<Outcome>> {
                         return send_run(*backend, attachments_dir, own_id, std::move(send), sends, events);
                       },
                       [&](app::request::SendReaction& react) -> std::optional<rt::Task<Outcome>> {
                         return reaction_run(*backend, std::move(react));
                       },
                       [&](app::request::EditMessage& edit) -> std::optional<rt::Task<Outcome>> {
                         return edit_run(*backend, std::move(edit));
                       },
                       [&](app::request::DeleteMessage& del) -> std::optional<rt::Task<Outcome>> {
                         return delete_run(*backend, std::move(del));
                       },
                       [&](app::request::SendReadReceipts& receipts) -> std::optional<rt::Task<Outcome>> {
                         return read_receipts_run(*backend, std::move(receipts));
                       },
                       [&](app::request::SendTyping& typing) -> std::optional<rt::Task<Outcome>> {
                         return typing_run(*backend, std::move(typing));
                       },
                       [&](app::request::SetExpireTimer& set) -> std::optional<rt::Task<Outcome>> {
                         return expire_timer_run(*backend, std::move(set));
                       },
                       [&](app::request::ForgetMessages& forget) -> std::optional<rt::Task<Outcome>> {
                         return forget_run(*backend, std::move(forget));
                       },
                       [&](app::request::ForgetReadSyncs& forget) -> std::optional<rt::Task<Outcome>> {
                         return read_syncs_forget_run(*backend, std::move(forget));
                       },
                   },
                   *request);
    if (!run) continue;
    auto event = co_await std::move(*run);
    sends->under_way.reset();
    if (event && !events.send(std::move(*event))) {
      OVLA_DEBUG("ovla::app::commands", "app loop stopped before a backend result arrived");
    }
  }
}

}  // namespace

rt::Task<void> backend_command_task(std::string attachments_dir, BackendHandle backend,
                                    rt::Receiver<app::Effect> commands, rt::UnboundedSender<app::AppEvent> events,
                                    core::ServiceId own_id) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Dropped with the runner, cancelled or not: the tasks still running are aborted.
  rt::TaskSet tasks;
  // The account's edits, deletions for everyone and reactions are handed to the backend, which keeps them
  // until the service takes them, in a queue of their own: neither a slow send ahead of them nor
  // the end of the run leaves one made here untold to the backend. Its task is not aborted with the
  // runner: once the runner's queue closes (or the runner is aborted), it still hands on what it
  // holds, and ends.
  auto [turns, turns_rx] = rt::unbounded_channel<app::BackendRequest>(executor);
  auto [changes, changes_rx] = rt::unbounded_channel<app::BackendRequest>(executor);
  auto sends = std::make_shared<SendsInTurn>();
  // The transcriptions running, by their voice note: one whose message left is stopped (dropping
  // its task ends its program).
  std::map<app::AttachmentKey, rt::JoinHandle<void>> transcribing;
  auto turns_run =
      tasks.spawn(executor, in_turn_task(attachments_dir, backend, std::move(turns_rx), events, own_id, sends));
  auto changes_run = rt::spawn(executor, in_turn_task(attachments_dir, backend, std::move(changes_rx), events, own_id,
                                                      std::make_shared<SendsInTurn>()));
  for (;;) {
    auto receiving = commands.recv();
    auto command = co_await std::move(receiving);
    if (!command) break;
    auto* request = std::get_if<app::BackendRequest>(&*command);
    if (!request) continue;
    if (auto* fetch = std::get_if<app::request::FetchAttachment>(request)) {
      // Downloads and transcriptions may take long: they run beside the queue.
      tasks.spawn(executor, attachment_download_task(std::move(*fetch), backend, events));
    } else if (auto* transcribe = std::get_if<app::request::Transcribe>(request)) {
      std::erase_if(transcribing, [](const auto& entry) { return entry.second.is_finished(); });
      const app::AttachmentKey key = transcribe->key;
      transcribing[key] = tasks.spawn(executor, transcription_task(std::move(*transcribe), attachments_dir, events));
    } else if (const auto* stop = std::get_if<app::request::StopTranscription>(request)) {
      if (auto running = transcribing.find(stop->key); running != transcribing.end()) {
        running->second.abort();
        transcribing.erase(running);
      }
    } else if (auto* deletion = std::get_if<app::request::DeleteMessage>(request)) {
      switch (sends->deletion(deletion->target)) {
        case DeletionCourse::Withdraws:
          (void)events.send(
              app::event::DeleteResult{std::nullopt, std::move(deletion->conversation), deletion->target, true});
          break;
        case DeletionCourse::Kept: (void)changes.send(std::move(*request)); break;
      }
    } else if (const auto* edit = std::get_if<app::request::EditMessage>(request)) {
      // An edit of a message the backend doesn't have yet follows its send in turn: it must reach
      // nobody before the message; and none overtakes an earlier edit waiting there.
      const app::MessageKey key{edit->sent_at, own_id};
      if (sends->edit_waits(key)) {
        sends->edit_queued(key);
        (void)turns.send(std::move(*request));
      } else {
        (void)changes.send(std::move(*request));
      }
    } else if (const auto* react = std::get_if<app::request::SendReaction>(request)) {
      // A reaction is kept by the backend as an edit is, and goes with the changes; one to the
      // account's message the backend doesn't have yet follows its send in turn, as an edit does.
      if (react->target.sender == own_id && sends->edit_waits(react->target)) {
        sends->edit_queued(react->target);
        (void)turns.send(std::move(*request));
      } else {
        (void)changes.send(std::move(*request));
      }
    } else {
      if (const auto* send = std::get_if<app::request::SendMessage>(request))
        sends->waiting.insert(app::MessageKey{send->sent_at, own_id});
      (void)turns.send(std::move(*request));
    }
  }
  // The queue closed: what it held runs to its end, the changes first.
  changes.close();
  auto changes_ending = changes_run.join();
  (void)co_await std::move(changes_ending);
  turns.close();
  auto turns_ending = turns_run.join();
  (void)co_await std::move(turns_ending);
}

}  // namespace ovla::loop
