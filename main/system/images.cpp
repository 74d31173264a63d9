/*
 * Puts pictures on a terminal's screen: it finds out which graphics method the terminal takes,
 * prepares each requested picture for that method and writes it over its cells. The terminal's
 * replies go through AnswerParser into a Probe, and probe_apply turns that into the live Picker.
 * prepare_spawn starts background jobs whose results come back over a channel, and result_store
 * keeps them in a bounded cache that prepared_image searches. A generation number, raised when the
 * cache is cleared, tells late results from wanted ones. Kitty pictures note their ids in a record
 * shared with ImageState, so frame_end has to run once after each frame's drawing.
 */
#include "main/system/images.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chafa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "app/state/lookups.hpp"
#include "app/theme/depth.hpp"
#include "main/system/base64.hpp"
#include "main/system/desktop.hpp"
#include "main/system/tty_clipboard.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/simple.hpp"

namespace ovla::system {

namespace rt = platform::runtime;
namespace tui = platform::tui;
namespace views = app::views;

std::string_view image_protocol_name(ImageProtocol protocol) {
  switch (protocol) {
    case ImageProtocol::Halfblocks: return "Halfblocks";
    case ImageProtocol::Sixel: return "Sixel";
    case ImageProtocol::Kitty: return "Kitty";
    case ImageProtocol::Iterm2: return "Iterm2";
  }
  // Reached only by a value outside the enumeration.
  return "Halfblocks";
}

bool tmux_detect(const EnvLookup& env) { return env("TMUX").has_value(); }

Picker halfblock_picker(const EnvLookup& env) {
  return Picker{ImageProtocol::Halfblocks, FontSize{}, tmux_detect(env)};
}

std::optional<ImageProtocol> image_protocol_guess(const EnvLookup& env) {
  // An unset variable reads as an empty string, which matches none of the names below.
  auto lower = [&](std::string_view name) { return platform::text::ascii_lower(env(name).value_or("")); };
  // Inside tmux the terminal's own variables may still be there; tmux sets TERM_PROGRAM to itself.
  const std::string term = lower("TERM");
  const std::string program = lower("TERM_PROGRAM");
  const std::string lc_terminal = lower("LC_TERMINAL");
  // The tests run from Kitty to iTerm2 to sixel and the first match wins. TERM is searched
  // anywhere in its text, so "xterm-kitty" matches too, while program names must match whole,
  // after lowering.
  if (env("KITTY_WINDOW_ID") || term.find("kitty") != std::string::npos || program == "ghostty" ||
      term.find("ghostty") != std::string::npos)
    return ImageProtocol::Kitty;
  if (program == "iterm.app" || lc_terminal == "iterm2" || program == "wezterm" || env("WEZTERM_EXECUTABLE"))
    return ImageProtocol::Iterm2;
  if (term.starts_with("foot") || term.starts_with("mlterm") || term.find("contour") != std::string::npos ||
      program == "mintty")
    return ImageProtocol::Sixel;
  // Nothing known is not the same as half blocks: the caller picks its own fallback.
  return std::nullopt;
}

// The id 31 is the one interpret() looks for in the reply. The status report has to stay last: a
// terminal answers in order, so its reply means the earlier queries have been answered or won't
// be.
std::string image_capability_query(bool tmux) {
  // Kitty's graphics query with a 1x1 RGB picture, the cell-size request, the primary device
  // attributes and the device status report, which closes the answer.
  const std::string parts[] = {"\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\", "\x1b[16t", "\x1b[c", "\x1b[5n"};
  std::string out;
  // Each query is wrapped for tmux by itself, so each passes through as a complete sequence.
  for (const auto& part : parts) out += tmux ? tmux_wrap(part) : part;
  return out;
}

namespace {

// Gives one part more than there are separators, empty ones included: "6;;8" gives "6", "" and
// "8", and an empty text gives one empty part. The parts are views into the text and live no
// longer than it does.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // Without a separator left, `at` is npos and substr takes all the rest, so the last part is
    // stored before the return.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole text must be one decimal number: "", "12a", "-1" and 4294967296, which overflows 32
// bits, all give nothing.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Sorts one finished sequence by its second character and, for ESC [, by its last. Whatever is not
// an expected reply comes back as the default item, so the caller simply reads on.
AnswerItem interpret(std::string_view sequence) {
  // sequence starts with ESC and is complete.
  AnswerItem other;
  if (sequence.size() < 2) return other;
  if (sequence[1] == '_') {
    // ESC _ G <keys> ; <message> ESC \ .
    std::string_view body = sequence.substr(2);
    if (body.ends_with("\x1b\\")) body.remove_suffix(2);
    if (!body.starts_with('G')) return other;
    body.remove_prefix(1);
    const auto semicolon = body.find(';');
    if (semicolon == std::string_view::npos) return other;
    bool id31 = false;
    for (auto key : split(body.substr(0, semicolon), ','))
      if (key == "i=31") id31 = true;
    // Both the id and the message must fit: an error reply carries the same id but a message other
    // than OK.
    if (id31 && body.substr(semicolon + 1) == "OK") return {AnswerItem::Kind::KittyGraphics, {}};
    return other;
  }
  if (sequence[1] != '[') return other;
  const char final = sequence.back();
  // Cuts off ESC [ in front and the final character behind: "6;20;10" is left of a ten-character
  // cell-size reply. feed() passes on such a sequence only with its final character, so the size
  // is at least 3 and the subtraction can't wrap.
  std::string_view params = sequence.substr(2, sequence.size() - 3);
  if (final == 'c' && params.starts_with('?')) {
    // Attribute 4 stands for sixel graphics. Whole fields are compared, so in "?64;22c" the 64
    // doesn't count as a 4.
    for (auto attribute : split(params.substr(1), ';'))
      if (attribute == "4") return {AnswerItem::Kind::Sixel, {}};
    return other;
  }
  if (final == 't') {
    const auto fields = split(params, ';');
    // The reply gives the height before the width: "6;20;10" is a cell 10 pixels wide and 20 high.
    if (fields.size() == 3 && fields[0] == "6") {
      const auto height = number(fields[1]);
      const auto width = number(fields[2]);
      // Checked before the casts to 16 bits, which would turn 65536 into 0.
      if (height && width && *height > 0 && *width > 0 && *height <= 0xFFFF && *width <= 0xFFFF)
        return {AnswerItem::Kind::CellSize,
                FontSize{static_cast<std::uint16_t>(*width), static_cast<std::uint16_t>(*height)}};
    }
    return other;
  }
  // The reply to the status request that image_capability_query puts last.
  if (final == 'n' && params == "0") return {AnswerItem::Kind::Closing, {}};
  return other;
}

}  // namespace

// Takes one character and returns an item when that character ends a sequence. State is kept
// between calls, so a reply split over several reads is still put together. Characters outside a
// sequence, such as typed letters, are dropped here.
std::optional<AnswerItem> AnswerParser::feed(char c) {
  constexpr std::size_t longest = 4096;
  if (!in_sequence_) {
    if (c != '\x1b') return std::nullopt;
    in_sequence_ = true;
    sequence_.assign(1, c);
    return std::nullopt;
  }
  if (c == '\x1b' && sequence_.size() >= 2 && (sequence_[1] == '_' || sequence_[1] == ']' || sequence_[1] == 'P')) {
    sequence_ += c;  // the start of the string terminator
    return std::nullopt;
  }
  if (sequence_.size() == 1) {
    sequence_ += c;
    // These four open a longer sequence: [ for control sequences, _ ] and P for strings.
    if (c == '[' || c == '_' || c == ']' || c == 'P') return std::nullopt;
    in_sequence_ = false;  // ESC and one character
    return AnswerItem{};
  }
  // An overlong sequence is given up, and what follows of it is skipped as text outside a
  // sequence. Only an ESC is fed again, to start the next one; that call goes no deeper, since
  // in_sequence_ is already false.
  if (sequence_.size() >= longest) {
    in_sequence_ = false;
    sequence_.clear();
    return c == '\x1b' ? feed(c) : std::nullopt;
  }
  sequence_ += c;
  const char kind = sequence_[1];
  if (kind == '[') {
    // A control sequence ends at the first character from 0x40 to 0x7e; parameters such as digits,
    // ; and ? lie below. The opening [ is in that range too, but was taken by the branch for the
    // second character.
    if (c >= 0x40 && c <= 0x7e) {
      in_sequence_ = false;
      return interpret(sequence_);
    }
    return std::nullopt;
  }
  // String sequences end with ESC \ (or BEL for OSC).
  if ((c == '\\' && sequence_[sequence_.size() - 2] == '\x1b') || (kind == ']' && c == '\x07')) {
    // Only the flag falls: sequence_ keeps its text for interpret() and is overwritten at the next
    // ESC.
    in_sequence_ = false;
    return interpret(sequence_);
  }
  return std::nullopt;
}

// Writes the probe as one line for the log, for example "Probe { protocol: Some(Kitty), cell:
// Some((10, 20)), answered: true, focus: None }". The input is left out.
std::string probe_debug(const Probe& probe) {
  std::string out = "Probe { protocol: ";
  out += probe.protocol ? "Some(" + std::string(image_protocol_name(*probe.protocol)) + ")" : "None";
  out += ", cell: ";
  out += probe.cell ? "Some((" + std::to_string(probe.cell->width) + ", " + std::to_string(probe.cell->height) + "))"
                    : "None";
  out += ", answered: ";
  out += probe.answered ? "true" : "false";
  out += ", focus: ";
  out += probe.focus ? (*probe.focus ? "Some(true)" : "Some(false)") : "None";
  return out + " }";
}

// Adds one chunk of input to the probe. The parser must be the same one for all chunks of an
// answer, as it holds the unfinished sequence.
void probe_feed(Probe& probe, AnswerParser& parser, std::string_view chunk) {
  // Focus reports are looked for in the raw chunk, since interpret() doesn't tell them apart. The
  // later one counts: focus gained and then lost in one chunk gives false. A chunk without either
  // leaves the earlier value.
  const auto in = chunk.rfind("\x1b[I");
  const auto out = chunk.rfind("\x1b[O");
  if (in != std::string_view::npos && (out == std::string_view::npos || in > out))
    probe.focus = true;
  else if (out != std::string_view::npos)
    probe.focus = false;
  for (char c : chunk) {
    const auto item = parser.feed(c);
    if (!item) continue;
    switch (item->kind) {
      case AnswerItem::Kind::KittyGraphics: probe.protocol = ImageProtocol::Kitty; break;
      case AnswerItem::Kind::Sixel:
        // Kitty wins over sixel whichever reply comes first: here an earlier Kitty stays, and the
        // case above overwrites an earlier sixel.
        if (probe.protocol != ImageProtocol::Kitty) probe.protocol = ImageProtocol::Sixel;
        break;
      case AnswerItem::Kind::CellSize:
        // The first cell size stays; later ones are ignored.
        if (!probe.cell) probe.cell = item->cell;
        break;
      case AnswerItem::Kind::Closing: probe.answered = true; break;
      case AnswerItem::Kind::Other: break;
    }
  }
}

// Reads and blocks until the deadline, the end of input or an error, and returns whatever was
// gathered by then. All bytes read are also kept in probe.input, so that keys typed during the
// probe aren't lost to the caller.
Probe image_probe_read_answer(TerminalInputReader& reader, std::chrono::milliseconds limit,
                              std::chrono::milliseconds grace) {
  Probe probe;
  AnswerParser parser;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto chunk = reader.read(deadline);
    if (!chunk) {
      OVLA_WARN("ovla::app::images::probe", "reading the terminal's answer failed", {"error", chunk.error()});
      break;
    }
    // No error but no bytes either: the reading is over, and the probe stays unanswered if the
    // closing report hasn't come.
    if (!*chunk) break;
    const bool before = probe.answered;
    probe.input += **chunk;
    probe_feed(probe, parser, **chunk);
    // The closing report swaps the rest of the limit for the grace time. With a limit of 1000 ms
    // and a grace of 50 ms, a report at 30 ms ends the reading at about 80 ms. Comparing with
    // `before` lets this happen once, so a second report can't put off the end.
    if (probe.answered && !before) deadline = std::chrono::steady_clock::now() + grace;
  }
  return probe;
}

// Divides the window's pixels by its cells, rounding down: 1920 x 1080 pixels over 192 columns and
// 54 rows give 10 x 20.
std::optional<FontSize> window_cell_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  // Zero rows or columns would divide by zero, and zero pixels is how a terminal says that it
  // doesn't know its pixel size.
  if (size.ws_row == 0 || size.ws_col == 0 || size.ws_xpixel == 0 || size.ws_ypixel == 0) return std::nullopt;
  return FontSize{static_cast<std::uint16_t>(size.ws_xpixel / size.ws_col),
                  static_cast<std::uint16_t>(size.ws_ypixel / size.ws_row)};
}

// ---------------------------------------------------------------------------------------------
// Prepared pictures.

struct ImageState::FrameRecord {
  // Filled by GraphicPicture::render during a frame and moved to `previously` by frame_end.
  std::vector<std::pair<std::uint32_t, bool>> drawn;       // kitty ids of this frame, with tmux
  std::vector<std::pair<std::uint32_t, bool>> previously;  // and of the last one
};

namespace {

// Every depth below true colour goes through the palette.
tui::Colour depth_colour(std::array<std::uint8_t, 3> rgb, app::theme::ColourDepth depth) {
  const tui::Colour colour = tui::Colour::rgb(rgb[0], rgb[1], rgb[2]);
  if (depth == app::theme::ColourDepth::Truecolor) return colour;
  return app::theme::rgb_to_palette(colour);
}

// The visible part of a picture of columns x rows cells whose left column in `area` is `column`
// and whose top row relative to it is `top`.
struct Visible {
  std::uint16_t first_row = 0;  // rows cut off at the top
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  tui::Rect screen;  // where the visible part lies
  // True when nothing is cut at the top, the bottom or the right; only then can sixel and iTerm2
  // pictures be drawn.
  bool whole = false;
};

// Cuts a picture to the area, and gives nothing when no cell of it shows. For 10 x 6 cells at
// column 2 and top -2 in an area 8 wide and 3 high, two rows are cut off, the width is min(8 - 2,
// 10) = 6 and the height min(3 - 0, 6 - 2) = 3, so it isn't whole.
std::optional<Visible> visible_part(std::uint16_t column, std::int16_t top, const tui::Rect& area,
                                    std::uint16_t columns, std::uint16_t rows) {
  const std::int32_t cut = top < 0 ? -std::int32_t{top} : 0;
  const std::int32_t visible_top = std::max<std::int32_t>(top, 0);
  // Leaves only cases where the subtractions below are above zero.
  if (cut >= rows || column >= area.width || visible_top >= area.height) return std::nullopt;
  const std::int32_t width = std::min<std::int32_t>(area.width - column, columns);
  const std::int32_t height = std::min<std::int32_t>(area.height - visible_top, rows - cut);
  if (width <= 0 || height <= 0) return std::nullopt;
  Visible v;
  v.first_row = static_cast<std::uint16_t>(cut);
  v.rows = static_cast<std::uint16_t>(height);
  v.columns = static_cast<std::uint16_t>(width);
  v.screen = tui::Rect{static_cast<std::uint16_t>(area.x + column), static_cast<std::uint16_t>(area.y + visible_top),
                       v.columns, v.rows};
  v.whole = cut == 0 && v.rows == rows && v.columns == columns;
  return v;
}

// Empties the cells under a picture, text and style both, so that nothing drawn there earlier
// remains in them. The rectangle is first clipped to the buffer.
void blank(tui::Buffer& buffer, const tui::Rect& rect) {
  const tui::Rect target = buffer.area().intersection(rect);
  for (std::uint16_t y = target.top(); y < target.bottom(); ++y)
    for (std::uint16_t x = target.left(); x < target.right(); ++x)
      if (tui::Cell* cell = buffer.cell({x, y})) {
        cell->reset();
        cell->symbol = " ";
      }
}

// A picture made of ordinary cells: the block's foreground paints the upper half of a cell and the
// background the lower. Both vectors hold columns x rows colours, row by row. As each cell stands
// alone, the picture can be cut at any row or column.
class HalfblockPicture final : public views::PreparedPicture {
 public:
  HalfblockPicture(std::uint16_t columns, std::uint16_t rows, std::vector<std::array<std::uint8_t, 3>> upper,
                   std::vector<std::array<std::uint8_t, 3>> lower)
      : columns_(columns), rows_(rows), upper_(std::move(upper)), lower_(std::move(lower)) {}

  void render(std::uint16_t column, std::int16_t top, const tui::Rect& area, tui::Buffer& buffer,
              app::theme::ColourDepth depth) const override {
    const auto v = visible_part(column, top, area, columns_, rows_);
    if (!v) return;
    for (std::uint16_t r = 0; r < v->rows; ++r) {
      for (std::uint16_t c = 0; c < v->columns; ++c) {
        tui::Cell* cell =
            buffer.cell({static_cast<std::uint16_t>(v->screen.x + c), static_cast<std::uint16_t>(v->screen.y + r)});
        if (cell == nullptr) continue;
        // The index steps by the picture's full width, not the visible one, and starts below the
        // rows cut off: with 10 columns, first_row 2, r 1 and c 4 it is 3 * 10 + 4 = 34.
        const std::size_t at = std::size_t{static_cast<std::uint16_t>(v->first_row + r)} * columns_ + c;
        cell->reset();
        cell->symbol = "▀";
        // The depth is applied at drawing, so the stored colours stay exact when it changes.
        cell->fg = depth_colour(upper_[at], depth);
        cell->bg = depth_colour(lower_[at], depth);
      }
    }
  }

 private:
  std::uint16_t columns_;
  std::uint16_t rows_;
  std::vector<std::array<std::uint8_t, 3>> upper_;
  std::vector<std::array<std::uint8_t, 3>> lower_;
};

// Numbers Kitty pictures upwards from a random start, which makes a clash with ids other programs
// gave the same terminal unlikely. The counter is atomic because pictures are made on the blocking
// pool, several possibly at once.
std::uint32_t kitty_id_next() {
  static std::atomic<std::uint32_t> next{[] {
    std::random_device device;
    // Setting the lowest bit keeps the start from being zero.
    return (device() & 0x00FF'FFFFu) | 1u;
  }()};
  std::uint32_t id = next.fetch_add(1);
  // Zero, reached when the counter wraps, means no id in Kitty's protocol and is skipped.
  if (id == 0) id = next.fetch_add(1);
  return id;
}

}  // namespace

// A picture for a graphics protocol, written as raw terminal output over its cells.
class GraphicPicture final : public views::PreparedPicture {
 public:
  // The payload must already be in the form of its protocol. Only Kitty pictures take an id; the
  // others keep 0.
  GraphicPicture(ImageProtocol protocol, std::uint16_t columns, std::uint16_t rows, FontSize cell, bool tmux,
                 std::string payload)
      : protocol_(protocol),
        columns_(columns),
        rows_(rows),
        cell_(cell),
        tmux_(tmux),
        payload_(std::move(payload)),
        kitty_id_(protocol == ImageProtocol::Kitty ? kitty_id_next() : 0) {}

  // Called by result_store once the picture is back from its job. Without a record the picture
  // still draws, but its id isn't noted and frame_end won't delete its placement.
  void attach(std::shared_ptr<ImageState::FrameRecord> frame) { frame_ = std::move(frame); }

  void render(std::uint16_t column, std::int16_t top, const tui::Rect& area, tui::Buffer& buffer,
              app::theme::ColourDepth) const override {
    const auto v = visible_part(column, top, area, columns_, rows_);
    if (!v) return;
    if (protocol_ != ImageProtocol::Kitty) {
      // Sixel and iTerm2 pictures cannot be cut: drawn only when wholly visible.
      if (!v->whole) {
        // A picture that is partly cut leaves empty cells in its place.
        blank(buffer, v->screen);
        return;
      }
      blank(buffer, v->screen);
      buffer.set_raw(v->screen, tmux_ ? tmux_wrap(payload_) : payload_);
      return;
    }
    blank(buffer, v->screen);
    buffer.set_raw(v->screen, kitty_sequence(*v));
    // render() is const, yet writes through the shared pointer. Leaving this out would make
    // frame_end delete the picture after the next frame even though it still shows.
    if (frame_) frame_->drawn.emplace_back(kitty_id_, tmux_);
  }

  std::uint32_t kitty_id() const { return kitty_id_; }

 private:
  // Builds the output for the visible part. The payload goes out in several sequences, of which
  // only the first carries the keys; m=1 says that more follows and m=0 ends the picture.
  std::string kitty_sequence(const Visible& v) const {
    // Transmit and place in one go (a=T), replacing this picture's earlier placement; the cursor
    // stays (C=1) and the terminal answers nothing (q=2). Only the visible part of the source.
    std::string keys = "a=T,f=100,t=d,q=2,C=1,i=" + std::to_string(kitty_id_) + ",p=1,c=" + std::to_string(v.columns) +
                       ",r=" + std::to_string(v.rows);
    // The source rectangle is in pixels. The PNG was scaled to whole cells, so with cells 20
    // pixels high two rows cut off give y=40. x is 0, as a picture can be cut on the right but not
    // on the left.
    if (!v.whole) {
      keys += ",x=0,y=" + std::to_string(std::uint32_t{v.first_row} * cell_.height) +
              ",w=" + std::to_string(std::uint32_t{v.columns} * cell_.width) +
              ",h=" + std::to_string(std::uint32_t{v.rows} * cell_.height);
    }
    std::string out;
    // The most Kitty's protocol takes in one sequence. It is also a multiple of 4, so no Base64
    // group is split. A payload of 10,000 characters goes out as 4096, 4096 and 1808.
    constexpr std::size_t chunk = 4096;
    std::size_t at = 0;
    // The body runs once even for an empty payload, so the keys are sent in any case.
    do {
      const std::size_t n = std::min(chunk, payload_.size() - at);
      const bool more = at + n < payload_.size();
      std::string part = "\x1b_G";
      if (at == 0) part += keys + ",";
      part += more ? "m=1;" : "m=0;";
      part.append(payload_, at, n);
      part += "\x1b\\";
      out += tmux_ ? tmux_wrap(part) : part;
      at += n;
    } while (at < payload_.size());
    return out;
  }

  ImageProtocol protocol_;
  std::uint16_t columns_;
  std::uint16_t rows_;
  // The cell size the payload was scaled for. It is kept with the picture because the live
  // picker's may change later, and the cut in kitty_sequence must fit the payload's pixels.
  FontSize cell_;
  bool tmux_;
  std::string payload_;  // kitty: Base64 PNG; iTerm2, sixel: the whole sequence
  std::uint32_t kitty_id_;
  std::shared_ptr<ImageState::FrameRecord> frame_;
};

namespace {

// Lets Chafa turn RGBA pixels into sixel text. The rows must lie without gaps, as the stride is
// given as width * 4, and the caller scales the image to columns x rows cells beforehand.
std::expected<std::string, std::string> sixel_encode(const RgbaImage& image, std::uint16_t columns, std::uint16_t rows,
                                                     FontSize cell) {
  ChafaCanvasConfig* config = chafa_canvas_config_new();
  chafa_canvas_config_set_canvas_mode(config, CHAFA_CANVAS_MODE_TRUECOLOR);
  chafa_canvas_config_set_pixel_mode(config, CHAFA_PIXEL_MODE_SIXELS);
  chafa_canvas_config_set_geometry(config, columns, rows);
  chafa_canvas_config_set_cell_geometry(config, cell.width, cell.height);
  ChafaCanvas* canvas = chafa_canvas_new(config);
  // Released before the check, so the config is freed whether or not there is a canvas.
  chafa_canvas_config_unref(config);
  if (canvas == nullptr) return std::unexpected("the sixel encoder refused the picture");
  chafa_canvas_draw_all_pixels(canvas, CHAFA_PIXEL_RGBA8_UNASSOCIATED, image.pixels.data(),
                               static_cast<gint>(image.width), static_cast<gint>(image.height),
                               static_cast<gint>(image.width * 4));
  // A new ChafaTermInfo holds no sequences, so the two that sixel output needs are set by hand.
  ChafaTermInfo* info = chafa_term_info_new();
  // The sixel introducer and terminator, as DEC terminals take them.
  chafa_term_info_set_seq(info, CHAFA_TERM_SEQ_BEGIN_SIXELS, "\033P%1;%2;%3q", nullptr);
  chafa_term_info_set_seq(info, CHAFA_TERM_SEQ_END_SIXELS, "\033\\", nullptr);
  GString* printed = chafa_canvas_print(canvas, info);
  // Copied by its length while the GString still exists; the calls after it free everything Chafa
  // and GLib handed out.
  std::string out(printed->str, printed->len);
  g_string_free(printed, TRUE);
  chafa_term_info_unref(info);
  chafa_canvas_unref(canvas);
  if (out.empty()) return std::unexpected("the sixel encoder wrote nothing");
  return out;
}

}  // namespace

// Scales the pixels to the cells and encodes them in the form the picker's protocol wants. Zero
// columns or rows count as one. output_memory estimates what this holds, so the two have to change
// together.
std::expected<std::shared_ptr<views::PreparedPicture>, std::string> image_prepare_pixels(const RgbaImage& source,
                                                                                         std::uint16_t columns,
                                                                                         std::uint16_t rows,
                                                                                         const Picker& picker) {
  const std::uint16_t c = std::max<std::uint16_t>(columns, 1);
  const std::uint16_t r = std::max<std::uint16_t>(rows, 1);
  if (picker.protocol == ImageProtocol::Halfblocks) {
    // Two pixels per cell, one above the other, blended over black.
    const RgbaImage scaled = image_resize(source, c, std::uint32_t{r} * 2);
    std::vector<std::array<std::uint8_t, 3>> upper(std::size_t{c} * r), lower(std::size_t{c} * r);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = &scaled.pixels[(std::size_t{y} * scaled.width + x) * 4];
      // Alpha scales the colour towards black, and adding 127 rounds to the nearest: 101 at alpha
      // 128 is (12928 + 127) / 255 = 51, where plain division would give 50.
      auto blend = [&](std::uint8_t v) { return static_cast<std::uint8_t>((unsigned{v} * p[3] + 127) / 255); };
      return std::array<std::uint8_t, 3>{blend(p[0]), blend(p[1]), blend(p[2])};
    };
    for (std::uint32_t y = 0; y < r; ++y)
      for (std::uint32_t x = 0; x < c; ++x) {
        // Cell row y takes pixel rows 2y and 2y + 1: row 3 is made from rows 6 and 7.
        upper[std::size_t{y} * c + x] = pixel(x, y * 2);
        lower[std::size_t{y} * c + x] = pixel(x, y * 2 + 1);
      }
    return std::make_shared<HalfblockPicture>(c, r, std::move(upper), std::move(lower));
  }
  // A font size of zero would leave a picture without pixels, so each side is at least 1.
  const FontSize cell{std::max<std::uint16_t>(picker.font_size.width, 1),
                      std::max<std::uint16_t>(picker.font_size.height, 1)};
  // Exactly the pixels of the cells: 10 x 4 cells of 10 x 20 pixels give 100 x 80.
  const RgbaImage scaled = image_resize(source, std::uint32_t{c} * cell.width, std::uint32_t{r} * cell.height);
  if (picker.protocol == ImageProtocol::Sixel) {
    auto sixel = sixel_encode(scaled, c, r, cell);
    if (!sixel) return std::unexpected(sixel.error());
    return std::make_shared<GraphicPicture>(ImageProtocol::Sixel, c, r, cell, picker.tmux, std::move(*sixel));
  }
  // From here on only Kitty and iTerm2 are left, and both take a PNG in Base64.
  auto png = image_encode_png(scaled);
  if (!png) return std::unexpected(png.error());
  if (picker.protocol == ImageProtocol::Kitty)
    return std::make_shared<GraphicPicture>(ImageProtocol::Kitty, c, r, cell, picker.tmux, base64_encode(*png));
  // `size` counts the PNG's bytes before Base64. Width and height without a unit are cells, and
  // with the aspect not preserved the picture fills them fully, as its pixels were scaled for.
  std::string sequence = "\x1b]1337;File=inline=1;size=" + std::to_string(png->size()) + ";width=" + std::to_string(c) +
                         ";height=" + std::to_string(r) +
                         ";preserveAspectRatio=0;doNotMoveCursor=1:" + base64_encode(*png) + "\x07";
  return std::make_shared<GraphicPicture>(ImageProtocol::Iterm2, c, r, cell, picker.tmux, std::move(sequence));
}

namespace {

// What scaling a picture to its cells and encoding it for the picker's method holds at once: the
// scaled pixels, and the encodings made from them (the PNG writer's filtered rows and compressed
// data, the PNG, its Base64 and the sequence around it; the sixel encoder's canvas and its text),
// each at most about their size, and the encoders' tables.
std::uint64_t output_memory(std::uint16_t columns, std::uint16_t rows, const Picker& picker) {
  // Zero is raised to one here just as in image_prepare_pixels, so the estimate is for the picture
  // that is really made.
  const std::uint64_t c = std::max<std::uint16_t>(columns, 1), r = std::max<std::uint16_t>(rows, 1);
  const bool halfblocks = picker.protocol == ImageProtocol::Halfblocks;
  const std::uint64_t cell_w = halfblocks ? 1 : std::max<std::uint16_t>(picker.font_size.width, 1);
  const std::uint64_t cell_h = halfblocks ? 2 : std::max<std::uint16_t>(picker.font_size.height, 1);
  // For 40 x 10 cells of 10 x 20 pixels this is 4 * 400 * 10 * 200 = 3,200,000 / 10 per cell row,
  // that is 320,000 bytes; as half blocks, with 1 x 2 pixels a cell, it is 3,200.
  const std::uint64_t scaled = 4 * c * cell_w * r * cell_h;
  // Six times the pixels plus 4 MiB: 320,000 bytes of pixels count as 1,920,000 + 4,194,304 =
  // 6,114,304.
  return 6 * scaled + (std::uint64_t(4) << 20);
}

}  // namespace

// `memory` is the room for the whole job, decoding and output together, as image_prepare_memory
// measures it.
std::expected<std::shared_ptr<views::PreparedPicture>, std::string> image_prepare(const std::filesystem::path& file,
                                                                                  std::uint16_t columns,
                                                                                  std::uint16_t rows,
                                                                                  const Picker& picker,
                                                                                  std::uint64_t memory) {
  const std::uint64_t output = output_memory(columns, rows, picker);
  // The output's share is set aside first and decoding gets the rest. Without the comparison the
  // unsigned subtraction would wrap and allow a huge amount.
  auto image = image_decode_file(file, memory > output ? memory - output : 0);
  if (!image) return std::unexpected(image.error());
  return image_prepare_pixels(*image, columns, rows, picker);
}

// The counterpart of image_prepare: given this sum as its memory, that function takes
// output_memory off again and is left with just what decoding was measured to need.
std::expected<std::uint64_t, std::string> image_prepare_memory(const std::filesystem::path& file, std::uint16_t columns,
                                                               std::uint16_t rows, const Picker& picker) {
  const auto decode = image_file_decode_memory(file);
  if (!decode) return std::unexpected(decode.error());
  return *decode + output_memory(columns, rows, picker);
}

// One budget for the whole process, made at the first call. Its holders share ownership, so a
// running job can keep it alive.
std::shared_ptr<rt::MemoryBudget> picture_memory() {
  static const auto budget = std::make_shared<rt::MemoryBudget>(picture_memory_total);
  return budget;
}

// ---------------------------------------------------------------------------------------------
// The image state.

std::size_t ImageState::KeyHash::operator()(const views::ImageRequest& key) const {
  // Paths equal component by component hash alike: hash the components.
  std::size_t h = seed ^ (std::size_t{key.columns} << 32) ^ (std::size_t{key.rows} << 16) ^ key.protocol;
  for (const auto& part : std::filesystem::path(key.path)) {
    // A trailing slash yields an empty component; skipping it gives "a/b/" and "a/b" the same
    // hash.
    if (part.empty()) continue;
    // Multiplying after each component makes their order count, so "a/b" and "b/a" are mixed
    // differently.
    h = (h ^ std::hash<std::string>{}(part.string())) * 0x100000001b3ull;
  }
  return h;
}

ImageState::ImageState(rt::Executor executor, Picker live, Picker halfblocks, bool probed,
                       std::shared_ptr<rt::MemoryBudget> budget)
    : ImageState(executor, live, halfblocks, probed, std::move(budget), rt::unbounded_channel<ImageResult>(executor)) {}

// Takes the channel as a pair, so that both ends come from the same one. The live picker's
// protocol also starts off detected_ and cache_protocol_, until a probe or frame_protocol_apply
// changes them.
ImageState::ImageState(rt::Executor executor, Picker live, Picker halfblocks, bool probed,
                       std::shared_ptr<rt::MemoryBudget> budget,
                       std::pair<rt::UnboundedSender<ImageResult>, rt::Receiver<ImageResult>> channel)
    : executor_(executor),
      budget_(std::move(budget)),
      live_(live),
      halfblocks_(halfblocks),
      in_flight_(16, KeyHash{std::random_device{}()}, KeyEq{}),
      results_tx_(std::move(channel.first)),
      results_rx_(std::move(channel.second)),
      probed_(probed),
      detected_(live.protocol),
      cache_protocol_(live.protocol),
      frame_(std::make_shared<FrameRecord>()) {}

// prepare_spawn casts a request's protocol number back to ImageProtocol, so both sides must keep
// the same numbering. Nothing means that no pictures are drawn.
std::optional<std::uint8_t> ImageState::inline_image_protocol() const {
  if (!cache_protocol_) return std::nullopt;
  return static_cast<std::uint8_t>(*cache_protocol_);
}

// Half blocks are cells like any text, while the other methods write raw output over the cells.
bool ImageState::images_cover_text() const { return cache_protocol_ && *cache_protocol_ != ImageProtocol::Halfblocks; }

// Without a graphics method a fixed size serves, one to two in shape like the 1 x 2 pixels of a
// half-block cell.
tui::Size ImageState::cell_pixel_size() const {
  if (images_cover_text()) return tui::Size{live_.font_size.width, live_.font_size.height};
  return tui::Size{10, 20};
}

// Tells three cases apart: no entry means not prepared yet, an entry without an image means that
// preparing failed, and otherwise the picture is returned. The pointer is borrowed from the cache
// and ends with its entry, at the latest when the cache is cleared.
views::ImageLookup ImageState::prepared_image(const views::ImageRequest& request) const {
  for (const auto& entry : cache_) {
    if (!views::image_request_eq(entry.key, request)) continue;
    // Marks the entry as just used, failed ones too, so result_store evicts others first.
    entry.stamp = ++uses_;
    if (!entry.image) return views::ImageUnusable{};
    return static_cast<const views::PreparedPicture*>(entry.image.get());
  }
  return views::ImageNotPrepared{};
}

// image_probe_due compares this list with the current one to see whether to ask again.
void ImageState::clients_record(const std::vector<std::string>& clients) { clients_ = clients; }

// A graphics method chosen by the setting is taken as it is, whatever the colour depth or the
// terminal's answer. Half blocks and Auto give no pictures at 16 colours.
std::optional<ImageProtocol> ImageState::frame_protocol(const app::AppState& state, ImageProtocol detected) {
  const std::uint8_t depth = app::colour_mode_resolve(state);  // 0 true colour, 1 256, 2 16
  switch (state.settings.inline_images) {
    case app::InlineImages::Off: return std::nullopt;
    case app::InlineImages::Kitty: return ImageProtocol::Kitty;
    case app::InlineImages::Sixel: return ImageProtocol::Sixel;
    case app::InlineImages::Iterm2: return ImageProtocol::Iterm2;
    case app::InlineImages::Halfblocks:
      if (depth == 2) return std::nullopt;
      return ImageProtocol::Halfblocks;
    case app::InlineImages::Auto:
      if (depth == 2) return std::nullopt;
      // With 256 colours Auto stays with half blocks even if the terminal offers a graphics
      // method.
      if (depth == 1) return ImageProtocol::Halfblocks;
      if (state.terminal_check.report.graphics_ruled_out) return ImageProtocol::Halfblocks;
      return detected;
  }
  return std::nullopt;
}

// Settles the method for the coming frame. Pictures made for another method can't be used, so a
// change empties the cache, and so does a requested redraw.
void ImageState::frame_protocol_apply(const app::AppState& state) {
  const auto protocol = frame_protocol(state, detected_);
  if (protocol != cache_protocol_ || state.redraw_requested) {
    cache_clear();
    cache_protocol_ = protocol;
  }
}

void ImageState::cache_clear() {
  // Jobs that finished just before the abort may have results in the channel already; with the
  // number raised, result_store drops them.
  ++generation_;
  cache_.clear();
  // Emptied as well, or prepare_spawn would take the same pictures for still on their way and not
  // start them again.
  in_flight_.clear();
  // Nobody wants them any more: those waiting for room must not hold up the new generation's.
  preparing_.abort_all();
}

namespace {

// Prepares the picture a request names within the budget: measured first (what it holds at most),
// then, once that much is free, prepared on the pool with the room it was granted, which goes back
// when the job is done with it. A picture that can't be measured or prepared is null.
rt::Task<std::shared_ptr<views::PreparedPicture>> prepare_within(rt::MemoryBudget& budget,
                                                                 const views::ImageRequest& request,
                                                                 const Picker& picker) {
  // The job runs on another thread, so it takes copies of the request and the picker.
  auto measure = [request, picker] {
    return image_prepare_memory(request.path, request.columns, request.rows, picker);
  };
  auto measuring = rt::spawn_contained_blocking(std::move(measure));
  auto measured = co_await std::move(measuring);
  // The first test is for the job itself, the second for the measuring it did.
  if (!measured || !*measured) co_return nullptr;
  const std::uint64_t memory = **measured;
  // Clamped for platforms whose size_t is narrower than 64 bits.
  auto reserving = budget.reserve(std::size_t(std::min<std::uint64_t>(memory, SIZE_MAX)));
  // The wait is in the coroutine, between two separate jobs, so no pool thread is held up while
  // the budget is full.
  auto grant = co_await std::move(reserving);
  // The grant belongs to the job, not to this coroutine, so the room stays taken until the job is
  // destroyed. The job may use exactly the amount that was measured.
  auto job = [request, picker, memory, grant = std::move(grant)] {
    return image_prepare(request.path, request.columns, request.rows, picker, memory);
  };
  auto preparing = rt::spawn_contained_blocking(std::move(job));
  auto done = co_await std::move(preparing);
  if (!done || !*done) co_return nullptr;
  co_return std::move(**done);
}

}  // namespace

// Starts a job for each request that is neither cached nor on its way. A failed picture is cached
// as well, so it isn't tried again until its entry is evicted or the cache cleared.
void ImageState::prepare_spawn(const std::vector<views::ImageRequest>& requests) {
  for (const auto& request : requests) {
    const bool cached = std::any_of(cache_.begin(), cache_.end(),
                                    [&](const Entry& entry) { return views::image_request_eq(entry.key, request); });
    if (cached) continue;
    // insert() reports false for a request already in the set, which also catches duplicates
    // within this list.
    if (!in_flight_.insert(request).second) continue;
    Picker picker = halfblocks_;
    const auto protocol = static_cast<ImageProtocol>(request.protocol);
    // The request's protocol may differ from the live picker's, for instance sixel chosen on a
    // terminal guessed to take Kitty. Cell size and tmux then come from the live picker and the
    // method from the request.
    if (protocol != ImageProtocol::Halfblocks) {
      picker = live_;
      picker.protocol = protocol;
    }
    // The task holds copies of all it needs and no pointer to this object. It shares ownership of
    // the budget, which prepare_within uses by reference across its waits, and keeps the
    // generation it was started in.
    preparing_.spawn(executor_,
                     [request, picker, budget = budget_, sender = results_tx_,
                      generation = generation_]() mutable -> rt::Task<void> {
                       auto preparing = prepare_within(*budget, request, picker);
                       auto image = co_await std::move(preparing);
                       (void)sender.send(ImageResult{std::move(request), std::move(image), generation});
                     });
  }
}

void ImageState::result_store(ImageResult result) {
  // Must come before the erase: after a clear the same request may be on its way again, and a
  // stale result would strike it off.
  if (result.generation != generation_) return;
  in_flight_.erase(result.key);
  ++uses_;
  // Jobs know nothing of the frame record, so it is attached here. For a failed, null picture or
  // one of half blocks the cast gives null and nothing happens.
  if (auto* graphic = dynamic_cast<GraphicPicture*>(result.image.get())) graphic->attach(frame_);
  // A request already cached has its picture replaced, so a key has one entry at most.
  for (auto& entry : cache_) {
    if (!views::image_request_eq(entry.key, result.key)) continue;
    entry.image = std::move(result.image);
    entry.stamp = uses_;
    return;
  }
  if (cache_.size() >= cache_limit) {
    // Evicts the entry unused for longest: of the stamps 5, 9 and 7, the one with 5 goes. Doing so
    // before adding keeps the cache within its limit.
    auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                   [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
    cache_.erase(oldest);
  }
  cache_.push_back(Entry{std::move(result.key), std::move(result.image), uses_});
}

// Returns the output that removes Kitty pictures the last frame showed and this one didn't: after
// 7 and 8, a frame that drew only 8 deletes 7. A second call without drawing in between would find
// nothing drawn and delete the rest as well.
std::string ImageState::frame_end() {
  std::string out;
  for (const auto& [id, tmux] : frame_->previously) {
    const bool still =
        std::any_of(frame_->drawn.begin(), frame_->drawn.end(), [&](const auto& drawn) { return drawn.first == id; });
    if (still) continue;
    // The lowercase d=i removes the placement and not the stored image itself; p=1 is the
    // placement number kitty_sequence uses.
    const std::string sequence = "\x1b_Ga=d,d=i,q=2,i=" + std::to_string(id) + ",p=1\x1b\\";
    out += tmux ? tmux_wrap(sequence) : sequence;
  }
  frame_->previously = std::move(frame_->drawn);
  // A moved-from vector has no promised content, so it is cleared to start the next frame empty.
  frame_->drawn.clear();
  return out;
}

// Takes over a finished probe. It counts as done even without an answer, so image_probe_due
// doesn't ask the same clients again, and the earlier picker then stays.
void ImageState::probe_apply(const Probe& probe, const std::vector<std::string>& clients, const EnvLookup& env) {
  probed_ = true;
  clients_record(clients);
  cache_clear();
  if (!probe.answered) return;
  // An answer that names no graphics method means half blocks, and replaces any guess from the
  // environment.
  detected_ = probe.protocol.value_or(ImageProtocol::Halfblocks);
  // The cell size comes from the terminal's reply, else from the window's pixels, else from
  // FontSize's defaults.
  const FontSize cell = probe.cell ? *probe.cell : window_cell_size().value_or(FontSize{});
  live_ = Picker{detected_, cell, tmux_detect(env)};
}

app::GraphicsProtocol ImageState::graphics_answer() const {
  switch (detected_) {
    case ImageProtocol::Kitty: return app::GraphicsProtocol::Kitty;
    case ImageProtocol::Sixel: return app::GraphicsProtocol::Sixel;
    case ImageProtocol::Iterm2: return app::GraphicsProtocol::Iterm2;
    // Half blocks need no graphics protocol, so they are reported as none.
    case ImageProtocol::Halfblocks: break;
  }
  return app::GraphicsProtocol::None;
}

// ---------------------------------------------------------------------------------------------
// Asking the terminal.

namespace {

std::string_view inline_images_name(app::InlineImages mode) {
  switch (mode) {
    case app::InlineImages::Auto: return "Auto";
    case app::InlineImages::Kitty: return "Kitty";
    case app::InlineImages::Sixel: return "Sixel";
    case app::InlineImages::Iterm2: return "Iterm2";
    case app::InlineImages::Halfblocks: return "Halfblocks";
    case app::InlineImages::Off: return "Off";
  }
  return "Auto";
}

}  // namespace

// Makes the state to start with, before the terminal has been asked; probed is false, so that a
// probe can still become due.
std::unique_ptr<ImageState> image_state_initial(const rt::Executor& executor, const app::AppState& state,
                                                const EnvLookup& env) {
  const app::InlineImages mode = state.settings.inline_images;
  const Picker halfblocks = halfblock_picker(env);
  std::optional<ImageProtocol> forced;
  if (mode == app::InlineImages::Kitty) forced = ImageProtocol::Kitty;
  if (mode == app::InlineImages::Sixel) forced = ImageProtocol::Sixel;
  if (mode == app::InlineImages::Iterm2) forced = ImageProtocol::Iterm2;
  // `forced` only decides whether to guess. The chosen method isn't passed on, because
  // frame_protocol reads it from the setting for each frame. Auto, half blocks and off start from
  // half blocks.
  if (!forced) return std::make_unique<ImageState>(executor, halfblocks, halfblocks, false);
  // A method the setting chose draws with the terminal's name's guess and the window's cell size
  // until (or unless) the terminal answers.
  const Picker guessed{image_protocol_guess(env).value_or(ImageProtocol::Halfblocks),
                       window_cell_size().value_or(FontSize{}), tmux_detect(env)};
  OVLA_INFO("ovla::app::images", "terminal image protocol assumed until the terminal answers",
            {"mode", inline_images_name(mode)}, {"protocol", image_protocol_name(guessed.protocol)});
  return std::make_unique<ImageState>(executor, guessed, halfblocks, false);
}

// Asks the terminal and waits for its answer without blocking the executor. A failure gives an
// empty Probe, whose missing answer makes probe_apply keep the picker it has.
rt::Task<Probe> image_probe_ask(EnvLookup env, ProbeTimes times) {
  // Opened before the query is written, so the reader is in place when the reply arrives.
  auto reader = terminal_input_reader_open();
  if (!reader) {
    OVLA_WARN("ovla::app::images::probe", "couldn't ask the terminal about images", {"error", reader.error()});
    co_return Probe{};
  }
  if (auto written = terminal_bytes_write(image_capability_query(env("TMUX").has_value())); !written) {
    OVLA_WARN("ovla::app::images::probe", "couldn't ask the terminal about images", {"error", written.error()});
    co_return Probe{};
  }
  // A lambda's captures are const unless it is mutable; through the shared pointer the reader can
  // still be used for reading.
  auto job = [reader = std::make_shared<TerminalInputReader>(std::move(*reader)), times] {
    return image_probe_read_answer(*reader, times.limit, times.grace);
  };
  // The reading blocks, so it goes to the blocking pool. A job that failed counts as an unanswered
  // probe.
  auto done = co_await rt::spawn_blocking(std::move(job));
  Probe probe = done ? *done : Probe{};
  OVLA_INFO("ovla::app::images::probe", "asked the terminal about images", {"probe", probe_debug(probe)});
  co_return probe;
}

// With half blocks or off the answer would change nothing, so the terminal isn't asked; with Auto
// only when graphics aren't ruled out.
bool image_probe_wanted(const app::AppState& state) {
  const app::InlineImages mode = state.settings.inline_images;
  return mode == app::InlineImages::Kitty || mode == app::InlineImages::Sixel || mode == app::InlineImages::Iterm2 ||
         (mode == app::InlineImages::Auto && !state.terminal_check.report.graphics_ruled_out);
}

// Due when no probe has been made, or when the clients differ from those recorded at the last one,
// as another client may mean another terminal. The lists are compared in order, so the same
// clients in another order count as changed.
bool image_probe_due(const app::AppState& state, const ImageState& images, const std::vector<std::string>& clients,
                     bool input_open, bool running) {
  if (running || !input_open || !image_probe_wanted(state)) return false;
  return !images.probed() || images.recorded_clients() != clients;
}

}  // namespace ovla::system
