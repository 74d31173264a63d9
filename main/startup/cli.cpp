/*
 * Builds the command line's grammar with CLI11, parses the arguments and folds the outcome into
 * one Cli record, or into a CliExit holding the text to print and the exit status. Each command
 * has its own GlobalValues, filled during parsing; afterwards typed() picks between the
 * subcommand's and the top level's, and the environment is asked only for what nobody typed. Usage
 * errors found after parsing are thrown as CLI::ParseError too, so one set of handlers turns them
 * all into a CliExit. Only cli_parse prints or ends the process, which lets cli_parse_args run
 * with any arguments and any environment.
 */
#include "main/startup/cli.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "app/versions/project.hpp"
#include "main/startup/config.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::startup {
namespace {

constexpr std::string_view short_about = "Terminal client for Signal, built for people who live in tmux";
constexpr std::string_view long_about =
    "A terminal client for Signal, built for people who live in tmux.\n\n"
    "ovla is unofficial and not affiliated with Signal.";

constexpr std::string_view config_help =
    "Config file, written with every setting commented out if missing [default: "
    "$XDG_CONFIG_HOME/ovla/config.toml, usually ~/.config/ovla/config.toml]";
constexpr std::string_view data_dir_help =
    "Directory for ovla's database, logs and Signal keys [default: $XDG_DATA_HOME/ovla, usually "
    "~/.local/share/ovla]. Never used by `ovla demo`";
constexpr std::string_view emoji_help =
    "How to draw emoji. `compatible` draws emoji whose width depends on the terminal (❤️, 👍🏽, "
    "🧗‍♀️…) in a simpler form every terminal agrees on, for mosh and other terminals that misalign "
    "them; `auto` does so when ovla finds mosh. Overrides `[ui] emoji` in the config file (default: "
    "auto)";
constexpr std::string_view allowlist_help =
    "Talk only to the people and groups in this file: sending to anyone else is refused, and "
    "their messages, contacts and groups are dropped before they're shown or stored. For testing with "
    "a real account. ovla won't start if the file can't be read";
constexpr std::string_view no_allowlist_help =
    "Does nothing now: without --allowlist ovla talks to everyone, like any Signal client. "
    "Still accepted so older commands work";

// A usage error of our own, reported like the parser's.
struct UsageError : CLI::ParseError {
  // Deriving from CLI::ParseError is what brings a throw from inside cli_parse_args's try block to
  // the same handler as the parser's own errors.
  explicit UsageError(std::string text) : CLI::ParseError("UsageError", std::move(text), 2) {}
};

// Matches exactly, capitals included: "Auto" gives nothing. The option's validator and the
// OVLA_EMOJI check both rely on it, so a new mode added here is accepted in both places, but their
// error texts and the help list the names separately.
std::optional<EmojiMode> parse_emoji(std::string_view text) {
  if (text == "auto") return EmojiMode::Auto;
  if (text == "full") return EmojiMode::Full;
  if (text == "compatible") return EmojiMode::Compatible;
  return std::nullopt;
}

// A CLI11 validator reports success with an empty string and failure with the message. Accepting
// only what decimal_u64 can read is what allows the unchecked dereferences of its result after
// parsing.
const CLI::Validator& u64_check() {
  static const CLI::Validator check(
      [](std::string& value) -> std::string {
        if (platform::text::decimal_u64(value)) return {};
        return "invalid value '" + value + "': expected a whole number from 0 to 18446744073709551615";
      },
      "", "u64");
  return check;
}

const CLI::Validator& emoji_check() {
  static const CLI::Validator check(
      [](std::string& value) -> std::string {
        if (parse_emoji(value)) return {};
        return "invalid value '" + value + "': expected one of auto, full, compatible";
      },
      "", "emoji");
  return check;
}

// Checks the encoding only; an empty value is not refused here.
const CLI::Validator& text_check() {
  // The description is left empty so that the validator adds no text of its own to the option's
  // help; the name is the last argument.
  static const CLI::Validator check(
      [](std::string& value) -> std::string {
        if (platform::text::utf8_valid(value)) return {};
        return "invalid UTF-8 in the value";
      },
      "", "text");
  return check;
}

// The five global options, registered on every command (typed values only; the environment is
// consulted after parsing, so that a typed value is told apart from one of the environment).
struct GlobalValues {
  std::string config, data_dir, emoji, allowlist;
  // The options belong to the CLI::App they were added to, so these pointers are good only while
  // it lives. Their count() tells an option typed with an empty value from one that wasn't typed
  // at all, which the strings alone can't.
  CLI::Option* config_opt = nullptr;
  CLI::Option* data_dir_opt = nullptr;
  CLI::Option* emoji_opt = nullptr;
  CLI::Option* allowlist_opt = nullptr;
  CLI::Option* no_allowlist_opt = nullptr;
  bool no_allowlist = false;
};

// CLI11 keeps references to the fields of `v` and writes to them while parsing, so `v` must stay
// in place until the parse is over. Each command needs its own GlobalValues: with a shared one,
// the option pointers would be overwritten by the last registration.
void add_globals(CLI::App& app, GlobalValues& v) {
  v.config_opt =
      app.add_option("--config", v.config, std::string(config_help) + " [env: OVLA_CONFIG=]")->option_text("FILE");
  v.data_dir_opt = app.add_option("--data-dir", v.data_dir, std::string(data_dir_help) + " [env: OVLA_DATA_DIR=]")
                       ->option_text("DIR");
  v.emoji_opt =
      app.add_option("--emoji", v.emoji,
                     std::string(emoji_help) + " [env: OVLA_EMOJI=] [possible values: auto, full, compatible]")
          ->option_text("EMOJI")
          ->check(emoji_check());
  v.allowlist_opt = app.add_option("--allowlist", v.allowlist, std::string(allowlist_help) + " [env: OVLA_ALLOWLIST=]")
                        ->option_text("FILE");
  v.no_allowlist_opt = app.add_flag("--no-allowlist", v.no_allowlist, std::string(no_allowlist_help));
}

// The typed value: the subcommand's when given after it, else the top level's.
std::optional<std::string> typed(const GlobalValues& top, const GlobalValues* sub, CLI::Option* GlobalValues::*opt,
                                 std::string GlobalValues::*value) {
  // The two member pointers must name the same option's pointer and value. For `ovla --config a
  // demo --config b` the subcommand's count is 1 and the result is "b"; for `ovla --config a demo`
  // it is 0, so the top level's "a" is used.
  if (sub && (sub->*opt)->count() > 0) return sub->*value;
  if ((top.*opt)->count() > 0) return top.*value;
  return std::nullopt;
}

class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(34); }
  // "Usage: ovla demo [OPTIONS]": a subcommand's usage names the program first.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    // Only a subcommand has a parent, so the top level's name is left alone. "demo" becomes "ovla
    // demo", while a name that already starts with "ovla " isn't given the prefix twice.
    if (app->get_parent() && !name.empty() && !name.starts_with("ovla ")) name = "ovla " + name;
    return CLI::Formatter::make_usage(app, std::move(name));
  }
};

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  // The copy supplies the terminating zero that getenv needs and a string_view doesn't promise. A
  // variable that is set but empty comes back as an empty string, not as none, and so counts as
  // given.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::expected<Cli, CliExit> cli_parse_args(const std::vector<std::string>& args, const EnvLookup& env) {
  const std::string program = args.empty() ? std::string("ovla") : args.front();
  // The choice between the long and the short description is made before parsing, because the
  // description goes into the App's constructor. `-h` keeps the short one, and words after "--"
  // are not options, so the search ends there.
  bool long_help = false;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    if (args[i] == "--help") long_help = true;

  CLI::App app{std::string(long_help ? long_about : short_about), "ovla"};
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "ovla " + std::string(app::program_version()), "Print the version");
  // No subcommand at all is allowed and leaves Cli::command empty; more than one is an error.
  app.require_subcommand(0, 1);
  GlobalValues top;
  add_globals(app, top);

  DemoArgs demo;
  // The numbers are kept as text so that u64_check sees exactly what was typed. When an option is
  // absent, these strings are what gets converted below, so they are the effective defaults and
  // should agree with DemoArgs and the help texts.
  std::string seed = "0", activity = "4000", dir;
  GlobalValues demo_globals;
  CLI::App* demo_app = app.add_subcommand(
      "demo",
      "Try ovla without a Signal account: fake contacts and scripted conversations, nothing is sent. Kept in "
      "its own directory, never with your real data; your config is shared");
  demo_app->set_help_flag("-h,--help", "Print help");
  demo_app
      ->add_option("--seed", seed,
                   "Seed for the scripted activity; the same seed replays the same conversation [default: 0]")
      ->option_text("SEED")
      ->check(u64_check());
  demo_app
      ->add_option("--activity", activity,
                   "Mean milliseconds between scripted events. Small values flood the UI, for checking that typing "
                   "never stalls (e.g. 5) [default: 4000]")
      ->option_text("MS")
      ->check(u64_check());
  demo_app->add_flag("--no-faults", demo.no_faults,
                     "Turn off the scripted outages and errors. Use with a small `--activity` for a real flood: "
                     "otherwise an outage starts almost at once and the demo spends most of its time offline");
  demo_app->add_flag("--fresh", demo.fresh,
                     "Delete the demo's data and start over (only ever a directory ovla marked as a demo directory)");
  CLI::Option* dir_opt =
      demo_app
          ->add_option("--dir", dir,
                       "Keep the demo's data here instead. It must be new, empty, or an earlier demo directory "
                       "[default: <temp>/ovla-demo-<uid>, kept until the system clears it]")
          ->option_text("DIR");
  add_globals(*demo_app, demo_globals);

  std::string device_name;
  GlobalValues link_globals;
  CLI::App* link_app = app.add_subcommand(
      "link",
      "Link this computer to your Signal account as a new device (shows a QR code to scan with Signal on your "
      "phone)");
  link_app->set_help_flag("-h,--help", "Print help");
  CLI::Option* device_opt =
      link_app
          ->add_option("--device-name", device_name,
                       "Name shown in the phone's list of linked devices [default: ovla (<hostname>)]")
          ->option_text("NAME")
          ->check(text_check());
  add_globals(*link_app, link_globals);

  std::vector<std::string> usernames;
  GlobalValues ids_globals;
  CLI::App* ids_app = app.add_subcommand(
      "ids",
      "Print the Signal IDs an allowlist needs: this account's, the given usernames' and the known groups' (titles "
      "and IDs only)");
  ids_app->set_help_flag("-h,--help", "Print help");
  // Without allow_extra_args(false), an option backed by a vector would go on taking the words
  // after its first value. This way each --username takes one name, and repeating the option
  // collects several.
  ids_app->add_option("--username", usernames, "A Signal username to look up (repeatable), e.g. --username alice.42")
      ->option_text("NAME")
      ->allow_extra_args(false)
      ->check(text_check());
  add_globals(*ids_app, ids_globals);

  std::vector<std::string> help_topics;
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("command", help_topics, "The command whose help to print")->option_text("[COMMAND]...");

  // CLI11's vector overload expects the arguments last to first and without the program name.
  // {"ovla", "demo", "--fresh"} is reversed to {"--fresh", "demo", "ovla"}, and pop_back then
  // removes "ovla". The test covers an empty argument list, where pop_back would be undefined.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
    if (help_app->parsed()) {
      const CLI::App* target = &app;
      if (!help_topics.empty()) {
        // The null marks a name that matches none of the commands in the list. Only the first
        // topic is looked up.
        target = nullptr;
        for (CLI::App* sub : {demo_app, link_app, ids_app})
          if (sub->get_name() == help_topics.front()) target = sub;
        // Thrown inside the try block, so it leaves through the ParseError handler below with
        // status 2.
        if (!target) throw UsageError("unrecognized subcommand '" + help_topics.front() + "'");
      }
      app.description(std::string(long_about));
      // Asked of the top level itself: its help() would hand over to the help command just parsed.
      return std::unexpected(
          CliExit{0, target->get_formatter()->make_help(target, target->get_name(), CLI::AppFormatMode::Normal), {}});
    }
    // At most one subcommand can have been parsed, so at most one of these assignments happens. It
    // stays null when ovla is started without a command, and typed() then looks at the top level
    // only.
    const GlobalValues* sub = nullptr;
    if (demo_app->parsed()) sub = &demo_globals;
    if (link_app->parsed()) sub = &link_globals;
    if (ids_app->parsed()) sub = &ids_globals;

    Cli cli;
    cli.no_allowlist = top.no_allowlist || (sub && sub->no_allowlist);
    cli.config = typed(top, sub, &GlobalValues::config_opt, &GlobalValues::config);
    if (!cli.config) cli.config = env("OVLA_CONFIG");
    cli.data_dir = typed(top, sub, &GlobalValues::data_dir_opt, &GlobalValues::data_dir);
    // Has to be recorded between the typed lookup and the environment fall-back; after the latter,
    // the two sources can't be told apart. The allowlist below follows the same order.
    cli.data_dir_from_command_line = cli.data_dir.has_value();
    if (!cli.data_dir) cli.data_dir = env("OVLA_DATA_DIR");
    cli.allowlist = typed(top, sub, &GlobalValues::allowlist_opt, &GlobalValues::allowlist);
    cli.allowlist_from_command_line = cli.allowlist.has_value();
    if (!cli.allowlist) cli.allowlist = env("OVLA_ALLOWLIST");
    std::optional<std::string> emoji = typed(top, sub, &GlobalValues::emoji_opt, &GlobalValues::emoji);
    if (!emoji) {
      // The parser's validator saw only typed values, so one from the environment is checked here.
      // A bad OVLA_EMOJI does no harm when --emoji is typed, since it is then never read.
      emoji = env("OVLA_EMOJI");
      if (emoji && !parse_emoji(*emoji))
        throw UsageError("invalid value '" + *emoji +
                         "' for '--emoji <EMOJI>' (from OVLA_EMOJI): expected one of "
                         "auto, full, compatible");
    }
    if (emoji) cli.emoji = parse_emoji(*emoji);

    if (demo_app->parsed()) {
      // Dereferencing is fine here: a typed value has passed u64_check, and the defaults are plain
      // digits.
      demo.seed = *platform::text::decimal_u64(seed);
      demo.activity = *platform::text::decimal_u64(activity);
      if (dir_opt->count() > 0) demo.dir = dir;
      cli.command = demo;
    } else if (link_app->parsed()) {
      LinkArgs link;
      if (device_opt->count() > 0) link.device_name = device_name;
      cli.command = link;
    } else if (ids_app->parsed()) {
      cli.command = IdsArgs{usernames};
    }
    return cli;
  } catch (const CLI::CallForHelp&) {
    // A help request is thrown in the middle of parsing, so the subcommand it belongs to is found
    // by asking which one was reached; none means the top level's help.
    const CLI::App* target = &app;
    for (CLI::App* sub : {demo_app, link_app, ids_app})
      if (sub->parsed()) target = sub;
    return std::unexpected(CliExit{0, target->help(), {}});
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(CliExit{0, std::string(e.what()) + "\n", {}});
  } catch (const CLI::ParseError& e) {
    // CLI11's help and version requests derive from ParseError as well, so this handler must stay
    // last or they would end as errors with status 2.
    std::string err = "error: " + std::string(e.what()) + "\n\nFor more information, try '--help'.\n";
    (void)program;
    return std::unexpected(CliExit{2, {}, err});
  }
}

Cli cli_parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli_parse_args(args, &env_get);
  if (parsed) return std::move(*parsed);
  // Help and version text fill only `out`, and errors only `err`, so one of the two writes is
  // empty.
  std::cout << parsed.error().out << std::flush;
  // The error quotes what was typed: control characters in it never reach the terminal as such.
  std::cerr << escape_controls(parsed.error().err, true) << std::flush;
  // std::exit doesn't destroy local objects, so nothing that needs its destructor to run may be
  // held here.
  std::exit(parsed.error().status);
}

}  // namespace ovla::startup
