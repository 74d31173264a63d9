/*
 * Chooses the one sentence that explains a palette page, working from the page and the app state
 * without changing either. hint_text branches on the kind of page; the two settings kinds go on to
 * value_list_hint and custom_value_hint, which branch again on the row number. An empty result
 * means the page has no hint. Names and commands that come from settings, contacts or tmux pass
 * through sanitize_control before they are joined into a sentence.
 */
#include "app/views/hints.hpp"

#include "app/state/lookups.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/sanitize.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

// Settings rows with hints of their own.
enum Row : std::uint8_t {
  // These values are compared with the `row` of a PaletteSection, so they have to change together
  // with the numbering of the settings rows. A row that isn't listed falls to the default branch
  // and gets no hint.
  InlineImagesRow = 14,
  TranscriptionRow = 16,
  AutoTranscribeRow = 17,
  MaxSecondsRow = 18,
  ModelRow = 19,
  LanguageRow = 20,
  CommandRow = 21,
  EndpointRow = 22,
  RemoteModelRow = 23,
};

// The first whitespace-separated word of a command, or "whisper" when it has none.
std::string program_name(std::string_view command) {
  // `start` stays npos until the first character that isn't white space. For "  whisper-cli -m x"
  // it becomes 2, the space at 13 ends the word, and substr(2, 11) gives "whisper-cli".
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < command.size()) {
    const platform::text::Decoded d = platform::text::decode_at(command, i);
    const bool space = platform::text::is_white_space(d.code_point);
    if (!space && start == std::string_view::npos) start = i;
    if (space && start != std::string_view::npos) return std::string(command.substr(start, i - start));
    // Steps over the whole decoded character, so the later bytes of a multi-byte one are not
    // tested on their own.
    i += d.length;
  }
  if (start == std::string_view::npos) return "whisper";
  return std::string(command.substr(start));
}

// Strips spaces, tabs and line ends from both sides. Text made of nothing else becomes empty,
// which lets the nickname hint treat a blank name as absent.
std::string trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The missing-transcriber sentence, when the configured local transcriber was not found.
std::optional<std::string> missing_transcriber(const AppState& state) {
  // The stored result of looking for the transcriber program. The sentence needs a result that
  // says "not found" and the local mode; otherwise there is nothing to report.
  const auto& probe = state.palette_value_text;
  if (!probe || probe->found || state.settings.voice.mode != TranscriptionMode::Local) return std::nullopt;
  const std::string name = program_name(state.settings.voice.transcribe_command);
  // The result belongs to the command it was made for. If the setting now names another program,
  // the old answer says nothing about it and is dropped.
  if (name != probe->command) return std::nullopt;
  std::string out = ui::sanitize_control(name, emoji_mode_of(state)).to_string() + " isn't installed";
  // Compares the whole first word, so a command given with a path, such as /opt/bin/whisper-cli,
  // gets the general ending instead of the install advice.
  if (name == "whisper-cli") {
    out += ": brew install whisper-cpp (macOS) or build whisper.cpp";
  } else if (name == "whisper") {
    out += ": brew install openai-whisper (macOS) or pipx install openai-whisper";
  } else {
    out += " on your PATH";
  }
  return out;
}

std::string inline_images_hint(const AppState& state) {
  // Off and the three forced protocols are answered from the setting alone, before colours or the
  // terminal report are read. Halfblocks and the automatic choice carry on below.
  switch (state.settings.inline_images) {
    case InlineImages::Off: return "Inline images off; attachment details remain.";
    case InlineImages::Kitty: return "Forced kitty: compatible terminal + tmux passthrough; no mosh.";
    case InlineImages::Sixel: return "Forced sixel: compatible terminal + tmux passthrough; no mosh.";
    case InlineImages::Iterm2: return "Forced iterm2: compatible terminal + tmux passthrough; no mosh.";
    default: break;
  }
  const std::uint8_t depth = colour_mode_resolve(state);
  // Comes before the Halfblocks answer because at depth 2 the images are off even when halfblocks
  // were chosen.
  if (depth == 2) return "Images off: 16 colours (Settings › Colours).";
  if (state.settings.inline_images == InlineImages::Halfblocks) {
    return "Halfblocks: coloured text cells, not terminal graphics.";
  }
  // Comes after the Halfblocks answer, so this sentence is for the automatic choice, which settles
  // on halfblocks at 256 colours whatever the terminal offers.
  if (depth == 1) return "Auto: halfblocks — 256 colours (Settings › Colours).";
  // The obstacle the terminal check names, not its mosh flag: that flag is also set when only a
  // tmux client reaches the user through mosh, which has a sentence of its own below.
  const auto& report = state.terminal_check.report;
  if (report.graphics_obstacle == "mosh") {
    return "Auto: halfblocks — ovla runs under mosh, which can't carry images.";
  }
  // A named obstacle is more exact than graphics_ruled_out, so it is tried first. Three wordings
  // have sentences of their own, matched by exact text; a changed wording would fall through to
  // the general line that shows the obstacle as it stands.
  if (report.graphics_obstacle) {
    const std::string& obstacle = *report.graphics_obstacle;
    // The client and terminal names come from tmux: shown as text, never as terminal controls.
    const auto shown = [&](const std::string& text) {
      return ui::sanitize_control(text, emoji_mode_of(state)).to_string();
    };
    const std::string client = shown(report.obstacle_client);
    if (obstacle == "no client attached")
      return "Auto: halfblocks — no tmux client was attached when ovla last looked.";
    if (obstacle == "a mosh client is attached") {
      return "Auto: halfblocks — tmux client " + client +
             " is connected through mosh. For images, detach it: tmux detach-client -t " + client;
    }
    if (obstacle == "another terminal is attached") {
      return "Auto: halfblocks — tmux client " + client + " is another terminal (" + shown(report.obstacle_terminal) +
             "). For images, detach it: tmux detach-client -t " + client;
    }
    return "Auto: halfblocks — " + shown(obstacle) + ".";
  }
  if (report.graphics_ruled_out) return "Auto: halfblocks — mixed or detached tmux clients.";
  // Consulted last, once neither the colours nor an obstacle explains the result. None leaves the
  // switch for the closing sentence.
  switch (state.graphics) {
    case GraphicsProtocol::Pending: return "Auto: halfblocks — asking the terminal about images.";
    case GraphicsProtocol::Kitty: return "Auto: kitty — detected at startup.";
    case GraphicsProtocol::Sixel: return "Auto: sixel — detected at startup.";
    case GraphicsProtocol::Iterm2: return "Auto: iterm2 — detected at startup.";
    case GraphicsProtocol::None: break;
  }
  return "Auto: halfblocks — the terminal didn't offer a graphics protocol.";
}

// Hints for pages that offer a list of values. On the transcription and command rows, a missing
// program takes the place of the general explanation.
std::optional<std::string> value_list_hint(const AppState& state, std::uint8_t row) {
  switch (row) {
    case InlineImagesRow: return inline_images_hint(state);
    case TranscriptionRow:
      if (auto m = missing_transcriber(state)) return m;
      return std::string(transcription_choice_hint());
    case AutoTranscribeRow: return std::nullopt;
    case MaxSecondsRow: return "Longer voice notes wait for t.";
    case ModelRow:
      // The advice follows the configured program: whisper-cli is told to point at a model file,
      // anything else gets the text about sizes. An empty command counts as "whisper" in
      // program_name, so it gets the latter.
      if (program_name(state.settings.voice.transcribe_command) == "whisper-cli") {
        return "whisper.cpp needs a model file: Custom… and its path (e.g. ~/models/ggml-small.bin).";
      }
      return "All are multilingual; larger is more accurate but slower. The first use downloads the model.";
    case LanguageRow: return "A hint helps most with short notes; auto-detect guesses from the first seconds.";
    case CommandRow:
      if (auto m = missing_transcriber(state)) return m;
      return std::string(custom_command_hint());
    case EndpointRow:
    case RemoteModelRow:
      return "The API key comes from $OVLA_TRANSCRIBE_API_KEY, $OPENAI_API_KEY or the system keychain, never the "
             "config file. Each chat asks first.";
    default: return std::nullopt;
  }
}

// Hints for pages where the value is typed. The same row numbers appear in value_list_hint with
// other sentences, because there the user picks from a list.
std::optional<std::string> custom_value_hint(std::uint8_t row) {
  switch (row) {
    case ModelRow: return "Type a model name, or the path to a whisper.cpp model file.";
    case LanguageRow: return "Type a two-letter language code (e.g. ro); empty detects the language.";
    case CommandRow: return "Type a command; {file}, {model}, {language} and {out_dir} are filled in.";
    case EndpointRow: return "Type the URL of an OpenAI-compatible /audio/transcriptions endpoint.";
    case RemoteModelRow: return "Type the model name the endpoint expects.";
    default: return std::nullopt;
  }
}

// Looks at the loaded messages of the open conversation and stops at the first attachment or link.
// Deleted messages don't count, and with no open conversation the answer is false.
bool shares_links_or_files(const AppState& state) {
  if (!state.open) return false;
  for (const core::MessageRecord& m : state.open->messages) {
    if (m.deleted) continue;
    if (!m.attachments.empty()) return true;
    if (m.body && !ui::link_find(*m.body).empty()) return true;
  }
  return false;
}

}  // namespace

// Returns a view of a string literal, which stays valid for the whole run; value_list_hint copies
// it because its own result owns its text.
std::string_view transcription_choice_hint() {
  return "Local runs Whisper on this computer; remote sends the audio to an API. t transcribes the selected voice "
         "note.";
}

std::string_view custom_command_hint() {
  return "Custom… runs your own command with {file}, {model}, {language} and {out_dir} filled in.";
}

std::optional<std::string> hint_text(const AppState& state, const PaletteSection& page) {
  using Kind = PaletteSection::Kind;
  switch (page.kind) {
    case Kind::SettingValues: return value_list_hint(state, page.row);
    case Kind::CustomValue: return custom_value_hint(page.row);
    case Kind::Nickname: {
      std::string out = "Type a nickname";
      // A person who isn't among the recipients still gets the sentence, just without the part in
      // brackets.
      const auto it = state.recipients.find(page.person);
      if (it != state.recipients.end()) {
        // The contact name goes first and the profile name fills in when it is missing or blank.
        // With contact name "  " and profile name "Ana ", the hint reads "Type a nickname (their
        // name: Ana); only ovla shows it. Empty removes it."
        std::string name = trim(it->second.contact_name.value_or(""));
        if (name.empty()) name = trim(it->second.profile_name.value_or(""));
        if (!name.empty()) out += " (their name: " + ui::sanitize_control(name, emoji_mode_of(state)).to_string() + ")";
      }
      return out + "; only ovla shows it. Empty removes it.";
    }
    case Kind::SendFile: return "Type a path; enter or → opens a folder, enter on a file attaches it (≤ 100 MB).";
    case Kind::LinksAndFiles:
      // The page explains itself when it has something to list, so the sentence appears just for
      // an empty one.
      if (shares_links_or_files(state)) return std::nullopt;
      return "No shared links or files in the loaded history of this chat.";
    case Kind::ForwardTo: return "Choose a conversation to forward this message to.";
    case Kind::Themes: {
      // Depth 1 and 2 limit what a theme can show and are explained; any other depth needs no
      // hint.
      const std::uint8_t depth = colour_mode_resolve(state);
      if (depth == 1) return "256 colours: themes are approximated (truecolor: Settings › Colours)";
      if (depth == 2) return "16 colours: the system theme is drawn; others need 256 colours or more";
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace ovla::app::views
