/*
 * Turns changes in the config directory and its themes directory into app events. A watcher thread
 * reads inotify records and hands them to a callback, which filters them and posts a signal to the
 * loop's executor. There a debounce task collapses a burst into one signal, and a reload task
 * reads the files on the blocking pool and sends the result. Stopping runs down the same chain:
 * the thread is joined, the raw sender dropped, and each task ends when its input closes.
 */
#include "main/startup/config_watch.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <unistd.h>

#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"
#include "platform/base/os_error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/select.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

// The thread works through a plain pointer to this struct, so it must outlive the thread. A byte
// written to stop_pipe[1] wakes the poll that waits on stop_pipe[0].
struct DirWatcher::State {
  int inotify = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  Callback callback;
};

#if !defined(__linux__)
// Only Linux's inotify is implemented so far: elsewhere every watch reports that it can't start,
// which start-up shows as "changes to … won't apply until restart".
std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::start(const fs::path&, Callback) {
  return std::unexpected(std::string("watching files isn't supported on this system yet"));
}
DirWatcher::~DirWatcher() = default;
#else
std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::start(const fs::path& dir, Callback callback) {
  auto error_text = [](int err) {
    return platform::base::os_error_text_numbered(std::error_code(err, std::system_category()));
  };
  auto state = std::make_unique<State>();
  state->callback = std::move(callback);
  // Non-blocking, so a read that finds nothing returns EAGAIN and the thread goes back to poll,
  // where it can still see the stop pipe.
  state->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify < 0) return std::unexpected(error_text(errno));
  if (::inotify_add_watch(state->inotify, dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    const int err = errno;
    ::close(state->inotify);
    return std::unexpected(error_text(err));
  }
  if (::pipe2(state->stop_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(state->inotify);
    return std::unexpected(error_text(err));
  }
  // Moving the unique_ptr into the watcher later doesn't move the State itself, so this pointer
  // stays good until the destructor has joined the thread.
  State* raw = state.get();
  const fs::path watched = dir;
  state->thread = std::thread([raw, watched] {
    // Aligned for inotify_event because the records are read in place. The kernel puts whole
    // records into one read, so none is split between two.
    alignas(inotify_event) char buffer[16384];
    while (true) {
      pollfd fds[2] = {{raw->inotify, POLLIN, 0}, {raw->stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        raw->callback(
            std::unexpected(platform::base::os_error_text_numbered(std::error_code(errno, std::system_category()))));
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(raw->inotify, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        raw->callback(
            std::unexpected(platform::base::os_error_text_numbered(std::error_code(errno, std::system_category()))));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: the 16-byte header is followed by len bytes of padded name. With
        // len 16 the next record starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Event out;
        // The kernel's queue overflowed and events were lost, so the kind is Any; such a record
        // has no name and carries the directory as its path.
        if (event->mask & IN_Q_OVERFLOW) {
          out.kind = WatchKind::Any;
        } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          out.kind = WatchKind::Create;
        } else if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
          out.kind = WatchKind::Modify;
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) {
          out.kind = WatchKind::Remove;
        } else {
          out.kind = WatchKind::Other;
        }
        if (event->len > 0)
          out.paths.push_back(watched / std::string(event->name));
        else
          out.paths.push_back(watched);
        raw->callback(out);
      }
    }
  });
  std::unique_ptr<DirWatcher> watcher(new DirWatcher());
  watcher->state_ = std::move(state);
  return watcher;
}

// Wakes the thread, waits for it, then closes the descriptors, which a running poll still needs. A
// thread that ended on an error is still joinable and joins at once. Must not run on the watcher's
// own thread, which can't join itself.
DirWatcher::~DirWatcher() {
  if (!state_) return;
  const char stop = 1;
  (void)::write(state_->stop_pipe[1], &stop, 1);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->stop_pipe[0]);
  ::close(state_->stop_pipe[1]);
  ::close(state_->inotify);
}
#endif

bool config_file_event_counts(const DirWatcher::Event& event, const std::optional<std::string>& config_name) {
  if (event.kind == WatchKind::Access || event.kind == WatchKind::Other) return false;
  for (const fs::path& path : event.paths) {
    const std::string last = path.filename().string();
    const bool normal = !last.empty() && last != "." && last != "..";
    if (config_name ? (normal && last == *config_name) : !normal) return true;
  }
  return false;
}

bool themes_file_event_counts(const DirWatcher::Event& event) {
  if (event.kind == WatchKind::Access || event.kind == WatchKind::Other) return false;
  for (const fs::path& path : event.paths) {
    const std::string last = path.filename().string();
    if (last != "." && last != ".." && is_theme_file_name(last)) return true;
  }
  return false;
}

namespace {

// The raw queue's sending end, reached from the watcher's thread by posting to the loop; released
// on the loop thread when the watch stops.
struct RawSignal {
  // Optional so that the stop function can close the queue while the callback and already posted
  // handlers still share this struct.
  std::optional<rt::UnboundedSender<std::monostate>> sender;
};

// Waits without a timer for the first signal, then restarts the quiet period at each further one.
// Signals at 0, 100 and 250 ms give a single send at 550 ms. If the raw queue closes during a
// burst, that burst is dropped.
rt::Task<void> config_debounce_task(std::shared_ptr<rt::Clock> clock, rt::Receiver<std::monostate> raw,
                                    rt::UnboundedSender<std::monostate> debounced) {
  while (co_await raw.recv()) {
    rt::Deadline deadline{clock.get(), clock->steady_now() + config_debounce};
    while (true) {
      auto next = co_await rt::select(raw, deadline);
      if (next.index() == 0) {
        if (!std::get<0>(next)) co_return;  // the raw queue closed
        deadline.at = clock->steady_now() + config_debounce;
        continue;
      }
      if (!debounced.send(std::monostate{})) co_return;
      break;
    }
  }
}

// Reads on the blocking pool so that a slow disk doesn't hold up the loop. Signals that come in
// during a read wait in the queue and cause another read afterwards, so a change made meanwhile
// isn't missed.
rt::Task<void> config_reload_task(fs::path path, rt::Receiver<std::monostate> debounced,
                                  rt::UnboundedSender<app::AppEvent> events) {
  while (co_await debounced.recv()) {
    auto job = [path] { return read_text_file(path); };
    auto read = co_await rt::spawn_blocking(std::move(job));
    std::expected<std::string, std::string> text;
    // The outer result tells whether the job ran, the inner one whether the file could be read.
    if (!read) {
      text = std::unexpected(fmt::format("couldn't read {}: {}", path.string(), read.error()));
    } else if (*read) {
      text = std::move(**read);
    } else if (read->error() == std::errc::no_such_file_or_directory) {
      // No event is sent; if the file comes back, its Create event starts another round.
      OVLA_INFO("ovla::config", "the config file is gone; keeping the current settings");
      continue;
    } else {
      text = std::unexpected(
          fmt::format("couldn't read {}: {}", path.string(), platform::base::os_error_text_numbered(read->error())));
    }
    if (!events.send(app::event::ConfigFileChanged{app::app_result(std::move(text))})) co_return;
  }
}

rt::Task<void> themes_reload_task(fs::path dir, rt::Receiver<std::monostate> debounced,
                                  rt::UnboundedSender<app::AppEvent> events) {
  while (co_await debounced.recv()) {
    auto job = [dir] { return theme_files_read(dir); };
    auto read = co_await rt::spawn_blocking(std::move(job));
    std::vector<app::ThemeDocument> documents;
    // If the job or the directory read fails, the list stays empty and is still sent.
    if (read && *read) {
      for (ThemeFile& file : **read) {
        documents.push_back(app::ThemeDocument{
            (dir / file.name).string(), file.content ? std::move(*file.content) : std::move(file.content.error())});
      }
    }
    if (!events.send(app::event::ThemesChanged{std::move(documents)})) co_return;
  }
}

using Reloader = std::function<rt::Task<void>(rt::Receiver<std::monostate>)>;

// One watched place: the watcher, the debouncer and the reload task.
std::expected<loop::WatcherEntry, std::string> watch_place(const rt::Executor& executor, const fs::path& dir,
                                                           std::function<bool(const DirWatcher::Event&)> counts,
                                                           std::shared_ptr<rt::Clock> clock, Reloader reload) {
  auto [raw_sender, raw_receiver] = rt::unbounded_channel<std::monostate>(executor);
  auto signal = std::make_shared<RawSignal>();
  signal->sender.emplace(std::move(raw_sender));
  auto watcher =
      DirWatcher::start(dir, [executor, signal, counts](const std::expected<DirWatcher::Event, std::string>& event) {
        if (!event) {
          OVLA_WARN("ovla::config", "file watcher", {"error", event.error()});
          return;
        }
        if (!counts(*event)) return;
        // The callback runs on the watcher's thread, so it posts instead of sending directly. A
        // stop may come before the posted handler runs; the sender is then empty and the signal is
        // dropped.
        boost::asio::post(executor, [signal] {
          if (signal->sender) (void)signal->sender->send(std::monostate{});
        });
      });
  if (!watcher) {
    signal->sender.reset();
    return std::unexpected(watcher.error());
  }
  auto [debounced_sender, debounced_receiver] = rt::unbounded_channel<std::monostate>(executor);
  auto debounce = [clock, raw = std::move(raw_receiver), out = std::move(debounced_sender)]() mutable {
    return config_debounce_task(clock, std::move(raw), std::move(out));
  };
  (void)rt::spawn(executor, std::move(debounce));
  auto reloader = [reload = std::move(reload), in = std::move(debounced_receiver)]() mutable {
    return reload(std::move(in));
  };
  // This handle is the one returned. The debounce task ends by itself when the raw queue closes,
  // and its own sender goes with it, which ends the reload task.
  auto task = rt::spawn(executor, std::move(reloader));
  std::shared_ptr<DirWatcher> held(std::move(*watcher));
  // Order matters: letting go of the watcher joins its thread, so no new posts arrive by the time
  // the sender is closed.
  auto stop = [held, signal]() mutable {
    held.reset();
    signal->sender.reset();
  };
  return loop::WatcherEntry{std::move(stop), std::move(task)};
}

}  // namespace

std::vector<loop::WatcherEntry> config_watch_start(const rt::Executor& executor, const fs::path& config_path,
                                                   rt::UnboundedSender<app::AppEvent> events,
                                                   std::vector<std::string>& notes, std::shared_ptr<rt::Clock> clock) {
  if (!clock) clock = std::make_shared<rt::RealClock>(executor);
  // The directory is watched rather than the file, since a watch on a file follows its inode and
  // would miss a new file renamed into its place. A bare config.toml gives the directory ".".
  const fs::path config_dir =
      config_path.has_parent_path() && !config_path.parent_path().empty() ? config_path.parent_path() : fs::path(".");
  const fs::path themes_dir = config_dir / "themes";
  std::optional<std::string> config_name;
  if (const std::string last = config_path.filename().string(); !last.empty() && last != "." && last != "..")
    config_name = last;

  std::vector<loop::WatcherEntry> entries;
  auto report = [&](const fs::path& watched, const std::string& error) {
    OVLA_WARN("ovla::config", "not watching", {"error", error}, {"watched", watched.string()});
    notes.push_back(fmt::format("changes to {} won't apply until restart: {}", watched.string(), error));
  };

  auto config_entry = watch_place(
      executor, config_dir,
      [config_name](const DirWatcher::Event& e) { return config_file_event_counts(e, config_name); }, clock,
      [config_path, events](rt::Receiver<std::monostate> in) {
        return config_reload_task(config_path, std::move(in), events);
      });
  if (config_entry)
    entries.push_back(std::move(*config_entry));
  else
    report(config_path, config_entry.error());

  // A themes directory that doesn't exist can't be watched and ends up as a note, while the config
  // watch above keeps running.
  auto themes_entry = watch_place(
      executor, themes_dir, [](const DirWatcher::Event& e) { return themes_file_event_counts(e); }, clock,
      [themes_dir, events](rt::Receiver<std::monostate> in) {
        return themes_reload_task(themes_dir, std::move(in), events);
      });
  if (themes_entry)
    entries.push_back(std::move(*themes_entry));
  else
    report(themes_dir, themes_entry.error());
  return entries;
}

}  // namespace ovla::startup
