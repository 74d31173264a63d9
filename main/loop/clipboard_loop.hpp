#pragma once
// The event loop's side of image pastes and late clipboard replies. A paste and a drain each need
// standard input to themselves: the loop's terminal input stream is dropped while they read, and
// made again when ImagePasted or ClipboardReplyDrained arrives.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/loop/input_stream.hpp"
#include "main/seam/system_effect.hpp"
#include "main/system/paste_flow.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::loop {

// A reader of standard input for a paste or a drain, with its cancel handle.
struct TerminalReaderHandle {
  system::TerminalSource source;
  system::CancelHandle cancel;
};
using TerminalReaderOpen = std::function<std::expected<TerminalReaderHandle, std::string>()>;
// A reader over the process's standard input.
std::expected<TerminalReaderHandle, std::string> terminal_reader_open_stdin();

// What the loop keeps for pastes during one run.
struct ClipboardLoop {
  ClipboardLoop(platform::runtime::Executor executor_, platform::runtime::UnboundedSender<app::AppEvent> events_)
      : executor(std::move(executor_)), events(std::move(events_)) {}

  system::ClipboardValues values = system::ClipboardValues::make();
  platform::runtime::Executor executor;
  platform::runtime::UnboundedSender<app::AppEvent> events;
  TerminalReaderOpen reader_open = terminal_reader_open_stdin;
  std::function<system::PasteIo(system::TerminalSource)> paste_io = system::paste_io;
};

// Stops the input stream (the slot is left empty), opens a reader and starts the paste; a reader
// that cannot be opened answers ImagePasted with the failure at once.
void clipboard_paste_start(ClipboardLoop& clipboard, std::unique_ptr<InputStream>& input, PasteRequest request,
                           const std::string& attachments_dir);

// Every terminal event passes here first: the events to apply now, in order. The start of a late
// clipboard reply is swallowed, the input stream stopped and the reply drained from standard input
// until ClipboardReplyDrained.
std::vector<platform::tui::Event> clipboard_late_reply_drain(ClipboardLoop& clipboard,
                                                             std::unique_ptr<InputStream>& input,
                                                             platform::tui::Event event, system::SteadyTime now);

// When the keys held by the late-reply detector are due to go out, if any are held.
std::optional<system::SteadyTime> late_reply_release_at(const ClipboardLoop& clipboard);

// After ImagePasted or ClipboardReplyDrained: the reader is done with.
void clipboard_reader_done(ClipboardLoop& clipboard);

// At the end of the run: a read in progress ends with "cancelled".
void clipboard_cancel(ClipboardLoop& clipboard);

}  // namespace ovla::loop
