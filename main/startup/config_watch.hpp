#pragma once
// Watching config.toml and the "themes" directory beside it: a burst of changes that has been quiet
// for 300 ms makes the file (or the directory's *.json files) be read again and handed to the event
// loop as an app event.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "main/loop/event_loop.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::startup {

inline constexpr std::chrono::milliseconds config_debounce{300};

// What the file-system watcher reports about one entry of the watched directory.
enum class WatchKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

// One directory watched non-recursively on a thread of its own; the callback runs on that thread
// with each event (kind, path) or error text. Releasing it stops the thread.
class DirWatcher {
 public:
  struct Event {
    WatchKind kind = WatchKind::Any;
    std::vector<std::filesystem::path> paths;
  };
  using Callback = std::function<void(const std::expected<Event, std::string>&)>;

  // Fails with the system's text when the watcher can't be made or the directory watched.
  static std::expected<std::unique_ptr<DirWatcher>, std::string> start(const std::filesystem::path& dir,
                                                                       Callback callback);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

 private:
  DirWatcher() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// Whether an event concerns the configuration file (by name) or a theme file ("*.json").
bool config_file_event_counts(const DirWatcher::Event& event, const std::optional<std::string>& config_name);
bool themes_file_event_counts(const DirWatcher::Event& event);

// Watches both places and starts their debounce and reload tasks. A place that can't be watched
// logs WARN "not watching" and adds the note "changes to {} won't apply until restart: {}".
// `clock` is for tests; none uses the system's clocks.
std::vector<loop::WatcherEntry> config_watch_start(const platform::runtime::Executor& executor,
                                                   const std::filesystem::path& config_path,
                                                   platform::runtime::UnboundedSender<app::AppEvent> events,
                                                   std::vector<std::string>& notes,
                                                   std::shared_ptr<platform::runtime::Clock> clock = nullptr);

}  // namespace ovla::startup
