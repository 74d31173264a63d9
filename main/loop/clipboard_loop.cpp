/*
 * Hands standard input back and forth between the loop's own event stream and the clipboard tasks,
 * which read the terminal directly. Each takeover first drops the input stream, then opens a
 * reader, spawns a task on it and keeps the reader's cancel handle in the shared clipboard values.
 * That handle is what a cancel fires, and it is cleared when the reader is done or could not be
 * opened. The tasks report back through the event channel.
 */
#include "main/loop/clipboard_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"

namespace ovla::loop {

namespace rt = platform::runtime;
namespace tui = platform::tui;

std::expected<TerminalReaderHandle, std::string> terminal_reader_open_stdin() {
  auto reader = system::terminal_input_reader_open();
  if (!reader) return std::unexpected(reader.error());
  // The reader is shared so that the handle can be taken from it before the next steps move it
  // into the source.
  auto shared = std::make_shared<system::TerminalInputReader>(std::move(*reader));
  system::CancelHandle cancel = shared->cancel_handle();
  return TerminalReaderHandle{system::terminal_source(std::move(shared)), std::move(cancel)};
}

void clipboard_paste_start(ClipboardLoop& clipboard, std::unique_ptr<InputStream>& input, PasteRequest request,
                           const std::string& attachments_dir) {
  // The paste reads standard input itself from here on.
  input.reset();
  clipboard.values.busy = true;
  auto events = clipboard.events;
  // A reader that can't be opened still answers the request with an ImagePasted carrying the
  // error, so the conversation gets a reply either way.
  auto reader = clipboard.reader_open();
  if (!reader) {
    clipboard.values.cancel = {};
    (void)events.send(app::event::ImagePasted{
        std::move(request.conversation),
        std::unexpected(app::ClipboardError{app::ClipboardError::Kind::Failed, reader.error(), 0})});
    return;
  }
  std::string first_id = clipboard.values.next_request_id();
  std::string second_id = clipboard.values.next_request_id();
  system::PasteJob job{std::move(first_id), std::move(second_id), clipboard.values.password,     clipboard.values.name,
                       attachments_dir,     std::move(events),    request.allow_system_clipboard};
  rt::spawn(clipboard.executor,
            system::clipboard_paste_task(std::move(job), clipboard.paste_io(std::move(reader->source)),
                                         std::move(request.conversation)));
  clipboard.values.cancel = std::move(reader->cancel);
}

namespace {

// Keeps only focus changes, in order, as 0 for gained and 1 for lost: gained, a key, lost appends
// 0, 1. Empty items are passed over.
void focus_take(std::deque<InputItem> items, std::vector<std::uint8_t>& focus) {
  for (auto& item : items) {
    if (!item) continue;
    if (std::holds_alternative<tui::FocusGained>(*item)) focus.push_back(0);
    if (std::holds_alternative<tui::FocusLost>(*item)) focus.push_back(1);
  }
}

// Events the stopped reader posted just before it ended land in its feed once the loop runs
// them: one turn of the loop later they are all there, and their focus changes join the drain's.
rt::Task<void> late_reply_drain_run(std::shared_ptr<InputFeed> feed, std::vector<std::uint8_t> focus,
                                    system::TerminalSource source, rt::UnboundedSender<app::AppEvent> events) {
  if (feed) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Posting puts the rest of this coroutine behind the handlers already queued on the executor,
    // so these run first.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // Appended after the changes collected at the close, which keeps them in the order they
    // happened; the exchange leaves the feed empty.
    focus_take(std::exchange(feed->items, {}), focus);
  }
  auto drain = system::clipboard_late_reply_drain_task(std::move(source), std::move(focus), std::move(events));
  co_await std::move(drain);
}

}  // namespace

// Returns the events the loop should go on to handle. Input that is no late reply comes back from
// the matcher; for a late reply the result is empty, and a spawned task swallows the rest of it.
std::vector<tui::Event> clipboard_late_reply_drain(ClipboardLoop& clipboard, std::unique_ptr<InputStream>& input,
                                                   tui::Event event, system::SteadyTime now) {
  auto verdict = system::late_reply_match(clipboard.values, std::move(event), now);
  if (auto* through = std::get_if<std::vector<tui::Event>>(&verdict)) return std::move(*through);

  // A late reply: what the terminal library already decoded of it goes with it, focus changes
  // apart.
  std::vector<std::uint8_t> focus;
  std::shared_ptr<InputFeed> feed;
  if (input) {
    // The feed is taken before the stream is closed and destroyed; the shared pointer keeps it
    // alive for what still arrives.
    feed = input->feed();
    focus_take(input->close(), focus);
    input.reset();
  }
  auto events = clipboard.events;
  auto reader = clipboard.reader_open();
  if (!reader) {
    // Without a reader there is nothing to drain, so the end of the drain is reported at once.
    OVLA_WARN("ovla::app::clipboard", "couldn't drain a late clipboard reply", {"error", reader.error()});
    (void)events.send(app::event::ClipboardReplyDrained{});
    clipboard.values.cancel = {};
    return {};
  }
  rt::spawn(clipboard.executor,
            late_reply_drain_run(std::move(feed), std::move(focus), std::move(reader->source), std::move(events)));
  clipboard.values.cancel = std::move(reader->cancel);
  return {};
}

// The hold counts from the first event held back, so later ones don't extend it; with nothing held
// there is no moment to wait for.
std::optional<system::SteadyTime> late_reply_release_at(const ClipboardLoop& clipboard) {
  if (!clipboard.values.detector.first_held) return std::nullopt;
  return *clipboard.values.detector.first_held + system::late_reply_hold;
}

// Once the handle is empty, a later cancel does nothing.
void clipboard_reader_done(ClipboardLoop& clipboard) { clipboard.values.cancel = {}; }

// Fires the handle but leaves it in place; clearing it is left to clipboard_reader_done.
void clipboard_cancel(ClipboardLoop& clipboard) {
  if (clipboard.values.cancel) clipboard.values.cancel.fire();
}

}  // namespace ovla::loop
