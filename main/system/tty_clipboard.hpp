#pragma once
// Reading the terminal's clipboard (OSC 5522) and its late replies straight from standard input:
// the blocking steps of a paste (is the protocol supported, which types are offered, the bytes of
// one type) and the drain of a reply that came after its paste gave up. Each step reads through a
// TerminalSource, which in the program is a TerminalInputReader on the real clock and in tests a
// script on a manual clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/system/clipboard_protocol.hpp"
#include "main/system/terminal_reader.hpp"

namespace ovla::system {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where terminal input comes from and what time it is. `read` answers what is pending (waiting
// until something is), nothing once the deadline passed, or an error ("cancelled" among them).
struct TerminalSource {
  std::function<std::expected<std::optional<std::string>, std::string>(SteadyTime deadline)> read;
  std::function<SteadyTime()> now;
};

// The reader on the steady clock; the source keeps the reader alive.
TerminalSource terminal_source(std::shared_ptr<TerminalInputReader> reader);

// Writes bytes to standard output whole, under the standard-output lock: the system's error text
// on failure. Blocking only as long as the terminal takes the bytes.
std::expected<void, std::string> terminal_bytes_write(std::string_view bytes);
// The same, inside tmux wrapped in its pass-through frame (every ESC doubled).
std::expected<void, std::string> terminal_sequence_write(std::string_view bytes, bool tmux);

// A step's result together with the focus changes the terminal reported meanwhile (0 gained,
// 1 lost, in order). The error is the reader's.
template <class T>
struct TtyOutcome {
  std::vector<std::uint8_t> focus;
  std::expected<T, std::string> result;
};

inline constexpr std::chrono::seconds support_wait{3};
inline constexpr std::chrono::milliseconds several_terminals_wait{500};
inline constexpr std::chrono::seconds listing_wait{5};
inline constexpr std::chrono::milliseconds listing_more_wait{500};
inline constexpr std::chrono::seconds prompt_wait{120};
inline constexpr std::chrono::seconds data_wait{5};
inline constexpr std::uint64_t listing_limit = 65'536;
inline constexpr std::uint64_t image_read_limit = 26'214'400;
inline constexpr std::uint64_t tiff_read_limit = 104'857'600;

// Reads the answer to the support query (written just before). With `several` terminals (two or
// more tmux clients), after the first device status answer it waits up to 0.5 s more for one
// that says supported.
TtyOutcome<Support> tty_clipboard_query(const TerminalSource& source, bool several);

// Reads the answer to the request for "." (the offered types) with request id `id`: the types of
// every reply that arrives, merged in order without repeats; the first failure when no reply
// succeeded; NoReply when none finished.
using TypesReply = std::variant<std::vector<std::string>, ClipboardReplyError>;
TtyOutcome<TypesReply> tty_clipboard_read_types(const TerminalSource& source, std::string_view id);

// Reads the answer to the request for one type: at most 25 MiB of content (100 MiB for TIFF),
// 120 s for the user to answer the terminal's prompt, then 5 s between packets.
using EntriesReply = std::variant<std::vector<ClipboardEntry>, ClipboardReplyError>;
TtyOutcome<EntriesReply> tty_clipboard_read_type(const TerminalSource& source, std::string_view id,
                                                 std::string_view type);

// What draining a late reply found: the focus changes, the bytes read, and whether the reply
// ended (with "DONE" or an error status) rather than the terminal falling silent for 1 s.
struct DrainResult {
  std::vector<std::uint8_t> focus;
  std::uint64_t bytes = 0;
  bool done = false;
  bool operator==(const DrainResult&) const = default;
};

// Reads and discards the rest of a late reply, keeping only focus changes; `focus` holds those
// already taken out of the terminal toolkit's queue and comes first. Blocking.
std::expected<DrainResult, std::string> tty_clipboard_drain(const TerminalSource& source,
                                                            std::vector<std::uint8_t> focus);

}  // namespace ovla::system
