/*
 * Runs the terminal side of a clipboard paste by blocking on standard input and output. Sequences
 * go out through terminal_bytes_write, and each read step then loops over TerminalSource::read,
 * feeding chunks to a scanner or parser until the reply ends, the deadline passes or the read
 * fails. A passed deadline is an ordinary result built from what has arrived, while a failed read
 * ends the step with the reader's error. Focus changes mixed into the input are collected beside
 * the reply, so a paste doesn't swallow them. The steps differ mainly in how they move their
 * deadline.
 */
#include "main/system/tty_clipboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "main/system/desktop.hpp"
#include "main/system/paste.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::system {

namespace {

// One lock for the whole process, created on first use, so it exists whichever caller writes
// first.
std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The words of a type listing, split at Unicode white space.
void listing_words(std::string_view text, std::vector<std::string>& types) {
  std::string word;
  auto flush = [&] {
    // The search covers the caller's whole list, so repeats are dropped across entries and replies
    // too: "image/png text/plain image/png" adds two types, in order of first appearance.
    if (!word.empty() && std::find(types.begin(), types.end(), word) == types.end()) types.push_back(word);
    word.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = platform::text::decode_at(text, at);
    if (platform::text::is_white_space(decoded.code_point)) {
      flush();
    } else {
      word.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  // The last word usually has no white space after it, so it is still pending here.
  flush();
}

}  // namespace

TerminalSource terminal_source(std::shared_ptr<TerminalInputReader> reader) {
  return TerminalSource{[reader](SteadyTime deadline) { return reader->read(deadline); },
                        [] { return std::chrono::steady_clock::now(); }};
}

std::expected<void, std::string> terminal_bytes_write(std::string_view bytes) {
  // Held over the whole loop: a sequence may need several writes, and another thread's bytes must
  // not land between them.
  std::lock_guard lock(stdout_lock());
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> terminal_sequence_write(std::string_view bytes, bool tmux) {
  return tmux ? terminal_bytes_write(tmux_wrap(bytes)) : terminal_bytes_write(bytes);
}

TtyOutcome<Support> tty_clipboard_query(const TerminalSource& source, bool several) {
  SupportReplyScanner scanner;
  auto deadline = source.now() + support_wait;
  for (;;) {
    if (scanner.status_answers > 0) {
      // One terminal has answered everything; with several, one of them may still say yes.
      if (!several || scanner.supported) break;
      // The minimum keeps later chunks from extending the wait. With an answer at 1 s the deadline
      // becomes 1.5 s, and a chunk at 1.2 s leaves it there; an answer at 2.8 s still ends at 3 s.
      deadline = std::min(deadline, source.now() + several_terminals_wait);
    }
    auto chunk = source.read(deadline);
    if (!chunk) return {std::move(scanner.focus_events), std::unexpected(chunk.error())};
    if (!*chunk) break;
    support_reply_feed(scanner, **chunk);
  }
  return {std::move(scanner.focus_events), Support{scanner.status_answers > 0, scanner.supported}};
}

TtyOutcome<TypesReply> tty_clipboard_read_types(const TerminalSource& source, std::string_view id) {
  std::vector<std::uint8_t> focus;
  auto parser = ClipboardReplyParser::make(id, listing_limit);
  auto deadline = source.now() + listing_wait;
  std::vector<std::string> types;
  bool succeeded = false;
  std::optional<ClipboardReplyError> first_error;
  for (;;) {
    auto chunk = source.read(deadline);
    if (!chunk) return {std::move(focus), std::unexpected(chunk.error())};
    if (!*chunk) break;
    osc5522_packet_parse(parser, **chunk);
    // A chunk may hold the ends of several replies (one per attached terminal).
    while (parser.done || parser.outcome) {
      auto finished = clipboard_reply_finish(parser);
      if (auto* entries = std::get_if<std::vector<ClipboardEntry>>(&finished)) {
        succeeded = true;
        for (const auto& entry : *entries) {
          if (entry.mime == ".") listing_words(platform::text::utf8_lossy(entry.content), types);
        }
        // A preferred image type settles the choice, so the replies of other terminals are not
        // waited for.
        if (image_type_preferred(types)) {
          append(focus, parser.focus_events);
          return {std::move(focus), TypesReply(std::move(types))};
        }
      } else if (!first_error) {
        first_error = std::get<ClipboardReplyError>(finished);
      }
      append(focus, parser.focus_events);
      // Bytes behind the finished reply may already belong to the next one. They are fed to a
      // fresh parser, which may finish at once, hence the inner loop.
      const std::string rest = std::move(parser.buffer);
      parser = ClipboardReplyParser::make(id, listing_limit);
      osc5522_packet_parse(parser, rest);
      deadline = std::min(deadline, source.now() + listing_more_wait);
    }
  }
  append(focus, parser.focus_events);
  // One good reply outweighs any failures, even when its list of types is empty.
  if (succeeded) return {std::move(focus), TypesReply(std::move(types))};
  if (first_error) return {std::move(focus), TypesReply(*first_error)};
  return {std::move(focus), TypesReply(ClipboardReplyError{ClipboardReplyError::Kind::NoReply, {}, 0})};
}

TtyOutcome<EntriesReply> tty_clipboard_read_type(const TerminalSource& source, std::string_view id,
                                                 std::string_view type) {
  auto parser = ClipboardReplyParser::make(id, type == "image/tiff" ? tiff_read_limit : image_read_limit);
  auto deadline = source.now() + prompt_wait;
  while (!parser.done && !parser.outcome) {
    auto chunk = source.read(deadline);
    if (!chunk) return {std::move(parser.focus_events), std::unexpected(chunk.error())};
    if (!*chunk) break;
    osc5522_packet_parse(parser, **chunk);
    // Once the terminal sends, the user has answered: the rest follows quickly or not at all.
    if (parser.matching_packets > 0) deadline = source.now() + data_wait;
  }
  return {std::move(parser.focus_events), clipboard_reply_finish(parser)};
}

std::expected<DrainResult, std::string> tty_clipboard_drain(const TerminalSource& source,
                                                            std::vector<std::uint8_t> focus) {
  // No expected id and no room for content: only the end of the reply matters.
  auto parser = ClipboardReplyParser::make("", 0);
  DrainResult result;
  result.focus = std::move(focus);
  auto deadline = source.now() + std::chrono::seconds(1);
  for (;;) {
    auto chunk = source.read(deadline);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    osc5522_packet_parse(parser, **chunk);
    result.bytes += (*chunk)->size();
    // Every chunk restarts the second of silence, so a long reply is drained to its end however
    // long it takes in total.
    deadline = source.now() + std::chrono::seconds(1);
    if (parser.done || parser.outcome) {
      result.done = true;
      break;
    }
  }
  append(result.focus, parser.focus_events);
  return result;
}

}  // namespace ovla::system
