#pragma once
// Pictures inside the message list: which drawing method the terminal supports (kitty, iTerm2,
// sixel or coloured half-blocks), the terminal's answer to the capability query, the preparation
// of a picture for one method (decoded, scaled to its cells and encoded off the loop), and the
// image state the views look prepared pictures up in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "main/system/image_decode.hpp"
#include "main/system/terminal_env.hpp"
#include "main/system/terminal_reader.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/memory_budget.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::system {

enum class ImageProtocol : std::uint8_t { Halfblocks, Sixel, Kitty, Iterm2 };
inline constexpr std::uint8_t no_image_protocol = 255;
std::string_view image_protocol_name(ImageProtocol protocol);

// One text cell in pixels.
struct FontSize {
  std::uint16_t width = 10;
  std::uint16_t height = 20;
  bool operator==(const FontSize&) const = default;
};

// How pictures are prepared: the method, the cell size and whether output passes through tmux.
struct Picker {
  ImageProtocol protocol = ImageProtocol::Halfblocks;
  FontSize font_size;
  bool tmux = false;
  bool operator==(const Picker&) const = default;
};

// Inside tmux: TMUX is set.
bool tmux_detect(const EnvLookup& env);
// Half-blocks in cells of 10 x 20 pixels.
Picker halfblock_picker(const EnvLookup& env);
// The method the terminal's name suggests (the outer terminal's, seen through tmux), if any.
std::optional<ImageProtocol> image_protocol_guess(const EnvLookup& env);

// The capability query: kitty's graphics query (image id 31), the cell-size request, the primary
// device attributes and the device status request, which every terminal answers last.
std::string image_capability_query(bool tmux);

// One item of the terminal's answer.
struct AnswerItem {
  enum class Kind : std::uint8_t { KittyGraphics, Sixel, CellSize, Closing, Other };
  Kind kind = Kind::Other;
  FontSize cell;  // CellSize
  bool operator==(const AnswerItem&) const = default;
};

// Cuts answer text into items, one character at a time. Text outside escape sequences is ignored;
// a sequence longer than 4096 characters is dropped.
class AnswerParser {
 public:
  std::optional<AnswerItem> feed(char c);

 private:
  std::string sequence_;
  bool in_sequence_ = false;
};

// What one query found.
struct Probe {
  std::optional<ImageProtocol> protocol;  // Kitty before Sixel
  std::optional<FontSize> cell;           // the first one reported
  bool answered = false;                  // the closing item arrived
  std::optional<bool> focus;              // the last focus report: true gained
  // Every byte read while the probe had the terminal: the answer, and whatever was typed meanwhile,
  // which the event loop hands on as input.
  std::string input;
  bool operator==(const Probe&) const = default;
};
std::string probe_debug(const Probe& probe);

// Feeds a chunk of terminal input to the parser and the probe.
void probe_feed(Probe& probe, AnswerParser& parser, std::string_view chunk);

// Reads the answer until `limit` after the start, or `grace` after the closing item. A read error
// is logged and ends reading with what was gathered. Blocking.
Probe image_probe_read_answer(TerminalInputReader& reader, std::chrono::milliseconds limit,
                              std::chrono::milliseconds grace);

// The cell size from the window size of `fd` (pixel sizes divided by rows and columns), when all
// four numbers are known.
std::optional<FontSize> window_cell_size(int fd = 1);

// Decodes `file`, scales it to exactly its cells' pixels (each size at least 1) and encodes it for
// the picker's method, holding no more than `memory` bytes at once (a picture that would take more,
// as image_prepare_memory measures it, is refused). Blocking.
std::expected<std::shared_ptr<app::views::PreparedPicture>, std::string> image_prepare(
    const std::filesystem::path& file, std::uint16_t columns, std::uint16_t rows, const Picker& picker,
    std::uint64_t memory = UINT64_MAX);
// The most memory image_prepare holds at once: the decode's (image_file_decode_memory) and the
// picture scaled to its cells and encoded, a few times its pixels. Blocking: reads the file's
// first bytes.
std::expected<std::uint64_t, std::string> image_prepare_memory(const std::filesystem::path& file, std::uint16_t columns,
                                                               std::uint16_t rows, const Picker& picker);

// Pictures are prepared within one budget of memory for the whole program: each reserves what it
// holds at most before it starts, and waits (in the order asked) until it fits beside those being
// prepared. 256 MiB keeps a conversation full of 4096 x 4096 pictures, the largest shown, under
// 300 MB: such a PNG is measured at more than the whole budget (12 bytes a pixel and three times
// its file, room for data that runs on past its rows included) and is prepared alone, holding
// about 8 bytes a pixel and its file.
inline constexpr std::size_t picture_memory_total = std::size_t(256) << 20;
std::shared_ptr<platform::runtime::MemoryBudget> picture_memory();
// The same from decoded pixels (already scaled or not: they are scaled to the cells).
std::expected<std::shared_ptr<app::views::PreparedPicture>, std::string> image_prepare_pixels(const RgbaImage& image,
                                                                                              std::uint16_t columns,
                                                                                              std::uint16_t rows,
                                                                                              const Picker& picker);

// A prepared image or the failure mark (null).
struct ImageResult {
  app::views::ImageRequest key;
  std::shared_ptr<app::views::PreparedPicture> image;
  std::uint64_t generation = 0;
};

// The image state of one run of the event loop: the pickers, the cache of at most 32 prepared
// pictures, the keys being prepared, and the channel their results come back on. Pictures are
// prepared within `budget`. A clear (and dropping the state) gives up the preparations under way:
// those still measuring or waiting for room leave the budget's queue unstarted, and one already
// on the pool runs to its end with its result dropped. Loop thread only.
class ImageState final : public app::views::ImageService {
 public:
  static constexpr std::size_t cache_limit = 32;

  ImageState(platform::runtime::Executor executor, Picker live, Picker halfblocks, bool probed,
             std::shared_ptr<platform::runtime::MemoryBudget> budget = picture_memory());

  // For the views.
  std::optional<std::uint8_t> inline_image_protocol() const override;
  bool images_cover_text() const override;
  platform::tui::Size cell_pixel_size() const override;
  app::views::ImageLookup prepared_image(const app::views::ImageRequest& request) const override;

  // The tmux clients the state was last probed for.
  void clients_record(const std::vector<std::string>& clients);
  const std::vector<std::string>& recorded_clients() const { return clients_; }

  // The frame protocol rule: the protocol a frame draws with for the state's settings; when it
  // changed or the screen is cleared before the frame, the cache is cleared.
  static std::optional<ImageProtocol> frame_protocol(const app::AppState& state, ImageProtocol detected);
  void frame_protocol_apply(const app::AppState& state);

  // Starts a preparation for each request that is neither cached nor in flight.
  void prepare_spawn(const std::vector<app::views::ImageRequest>& requests);
  platform::runtime::Receiver<ImageResult>& results() { return results_rx_; }
  void result_store(ImageResult result);
  // Empties the cache and starts a new generation; the preparations under way are given up.
  void cache_clear();

  // After a frame: the sequences that take away kitty pictures drawn in the previous frame but not
  // in this one (empty for other methods).
  std::string frame_end();

  // A probe's answer: protocol and cell size when answered; the cache is cleared either way.
  void probe_apply(const Probe& probe, const std::vector<std::string>& clients, const EnvLookup& env);

  ImageProtocol detected() const { return detected_; }
  const Picker& live_picker() const { return live_; }
  bool probed() const { return probed_; }
  std::uint64_t generation() const { return generation_; }
  std::size_t cached() const { return cache_.size(); }
  std::size_t in_flight() const { return in_flight_.size(); }

  // The terminal's answer about graphics, whatever the setting: the protocol that "auto" draws
  // with where the terminal check allows graphics (none for half-blocks). The settings list and
  // its hint weigh the setting and the check themselves, so the answer stays true when the setting
  // changes without a new probe.
  app::GraphicsProtocol graphics_answer() const;

  // Records the kitty picture ids rendered in the frame being drawn.
  struct FrameRecord;

 private:
  ImageState(
      platform::runtime::Executor executor, Picker live, Picker halfblocks, bool probed,
      std::shared_ptr<platform::runtime::MemoryBudget> budget,
      std::pair<platform::runtime::UnboundedSender<ImageResult>, platform::runtime::Receiver<ImageResult>> channel);

  struct Entry {
    app::views::ImageRequest key;
    std::shared_ptr<app::views::PreparedPicture> image;
    mutable std::uint64_t stamp = 0;
  };
  struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const app::views::ImageRequest& key) const;
  };
  struct KeyEq {
    bool operator()(const app::views::ImageRequest& a, const app::views::ImageRequest& b) const {
      return app::views::image_request_eq(a, b);
    }
  };

  platform::runtime::Executor executor_;
  std::shared_ptr<platform::runtime::MemoryBudget> budget_;
  Picker live_;
  Picker halfblocks_;
  std::vector<std::string> clients_;
  std::vector<Entry> cache_;
  std::unordered_set<app::views::ImageRequest, KeyHash, KeyEq> in_flight_;
  platform::runtime::UnboundedSender<ImageResult> results_tx_;
  platform::runtime::Receiver<ImageResult> results_rx_;
  std::uint64_t generation_ = 0;
  mutable std::uint64_t uses_ = 0;
  bool probed_ = false;
  ImageProtocol detected_ = ImageProtocol::Halfblocks;
  std::optional<ImageProtocol> cache_protocol_;
  std::shared_ptr<FrameRecord> frame_;
  platform::runtime::TaskSet preparing_;  // the preparations of this generation
};

// The image state before the terminal has answered the capability query: half-blocks, or for a
// method the setting chose, the method the terminal's name suggests with the window's cell size.
// Not yet probed: the loop asks the terminal beside the first frames, once the terminal check
// has answered.
std::unique_ptr<ImageState> image_state_initial(const platform::runtime::Executor& executor, const app::AppState& state,
                                                const EnvLookup& env);

// How long a probe reads the answer: `limit` from the query, `grace` after the closing item. The
// first probe of a run keeps the terminal input waiting for less than later ones.
struct ProbeTimes {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds grace;
};
inline constexpr ProbeTimes first_probe_times{std::chrono::milliseconds(1000), std::chrono::milliseconds(50)};
inline constexpr ProbeTimes later_probe_times{std::chrono::milliseconds(3000), std::chrono::milliseconds(500)};

// The probe: writes the capability query and reads the answer through a reader of its own.
platform::runtime::Task<Probe> image_probe_ask(EnvLookup env, ProbeTimes times);

// Whether the settings and the terminal check let the terminal be asked about pictures at all.
bool image_probe_wanted(const app::AppState& state);

// Whether a probe is due at the end of a loop pass.
bool image_probe_due(const app::AppState& state, const ImageState& images, const std::vector<std::string>& clients,
                     bool input_open, bool running);

}  // namespace ovla::system
