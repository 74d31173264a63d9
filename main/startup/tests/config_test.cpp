/*
 * Pins down the settings file in both directions: the template that is written, and what
 * config_read makes of a text. config_read also takes the settings in force and returns a new
 * config with a list of problems. The tests keep three outcomes apart: a setting that is absent
 * returns to its default, a refused value keeps the one in force, and a file that doesn't parse
 * changes nothing. Problem texts are compared word for word, since users see them.
 */
#include <gtest/gtest.h>

#include "main/startup/config.hpp"

namespace ovla::startup {
namespace {

// The template of the settings, written out by hand from the settings table: every setting a blank
// line, its help as a comment and its default as a commented assignment, under live table headers.
constexpr std::string_view expected_template = R"TEMPLATE(# ovla configuration.
#
# Every setting is listed with its default, commented out: remove the "#" to
# change one. ovla applies changes while it runs. Mistakes are reported in the
# footer and the previous value is kept.

# Colour theme: "ovla-dark", "ovla-dusk", "ovla-light", "system" (the terminal's own 16 colours), one of OpenCode's ("tokyonight", "nord", "github-light"…) or your own: themes/<name>.json beside this file, in OpenCode's format. Ctrl+P › Themes lists and previews them all.
# theme = "ovla-dark"

# Turn off animations: the lighthouse shown while no chat is open stands still.
# reduce_motion = false

[ui]
# Emoji: "auto" (simpler forms under mosh), "full" or "compatible". --emoji overrides it.
# emoji = "auto"

# Colours: "auto" (detected), "truecolor", "256" (nearest of the 256) or "16" (the system theme).
# colors = "auto"

[conversations]
# Allowlist mode: list only allowed and pinned conversations; the rest wait in the archive.
# allowlist = false

[messages]
# How messages are laid out: "bubbles" or "irc".
# layout = "bubbles"

# Bubbles: "rounded" (needs a terminal that draws Powerline and Unicode 16 block glyphs, as a recent kitty does), "bar" (a bar on the outer side), "mixed" (the bar outside, rounded toward the middle) or "auto" (rounded in kitty, bars elsewhere). The system theme always draws bars. Bubbles layout only.
# bubble_style = "auto"

# A blank cell between the text and each rounded side of a bubble. Bubbles layout only.
# bubble_padding = true

# In compact density, give consecutive rounded bubbles of nearly the same width (within 3 cells) the same width, so they line up. Bubbles layout only.
# match_widths = true

# Vertical spacing between messages: "comfortable" (a blank line between bubbles) or "compact" (blank lines only between senders; rounded bubbles from one sender join up). Bubbles layout only.
# density = "compact"

# How message timestamps are shown: "absolute" (HH:MM), "relative" (now, 5m, 2h, 3d) or "off" (shown only when a message is selected).
# timestamps = "relative"

[media]
# Auto-download attachments in the open chat (up to 25 MB): "images", "all" or "off" (download on demand with d).
# auto_download = "images"

# Inline images in the message list: "auto" (terminal graphics where supported, half-blocks elsewhere), "kitty", "sixel", "iterm2", "halfblocks" or "off". Forced protocols need a compatible terminal and tmux passthrough; mosh cannot carry them.
# inline_images = "auto"

# When the terminal can't share its clipboard (only kitty and newer Ghostty can), Ctrl+V reads an image from this computer's clipboard instead (macOS: osascript; Linux: wl-paste or xclip), only when ovla runs on it, not over SSH. Only when you press Ctrl+V, images only, and nothing is sent until you press Enter.
# paste_from_system = true

[voice]
# External command for voice-note playback: "auto" (afplay on macOS, mpv, ffplay, paplay, aplay or play) or a command name.
# player = "auto"

# Voice-note transcription: "off", "local" (runs voice.transcribe_command on this machine) or "remote" (sends audio to voice.transcribe_url after asking per conversation). `t` transcribes the selected voice note.
# transcribe = "off"

# Transcribe voice notes in the open conversation without being asked (up to voice.transcribe_max_secs long). Off, `t` transcribes one.
# auto_transcribe = false

# The longest voice note (in seconds) transcribed automatically; `t` transcribes any length.
# transcribe_max_secs = 300

# Command for local transcription: "whisper" (OpenAI Whisper), "whisper-cli" (whisper.cpp) or your own, with {file}, {model}, {language} and {out_dir} filled in.
# transcribe_command = "whisper"

# Model for local transcription: "tiny", "base", "small", "medium" or "turbo" (all multilingual; larger is more accurate and slower), or the path to a model file for whisper.cpp.
# transcribe_model = "small"

# OpenAI-compatible transcription endpoint for remote mode (OpenAI, Groq or your own). Set the API key in $OVLA_TRANSCRIBE_API_KEY or $OPENAI_API_KEY (never in this file).
# transcribe_url = "https://api.openai.com/v1/audio/transcriptions"

# Model the remote endpoint runs (e.g. "gpt-4o-mini-transcribe", "whisper-1", or "whisper-large-v3-turbo" on Groq).
# transcribe_remote_model = "gpt-4o-mini-transcribe"

# Language of voice notes as a two-letter code (e.g. "en", "ro"); empty detects it. A hint helps most with short notes.
# transcribe_language = ""

[notifications]
# Ring the terminal bell for new messages (not for muted or archived conversations, nor for what you're looking at).
# bell = true

# Show the unread count in the window and tmux pane title: "ovla (3)".
# title = true

# Desktop notifications: "auto", "osc" (through the terminal), "native" or "off".
# desktop = "auto"

# What notifications show: "none", "sender" or "preview" (sender and text).
# privacy = "sender"

[mouse]
# Use the mouse (clicks, wheel). Off leaves it to the terminal, e.g. to select text.
# enabled = true

[updates]
# Tell me when a new ovla release is out: ovla asks GitHub (api.github.com) for the latest release at start and every 12 hours, sending nothing but its version. Off: ovla talks only to Signal's servers.
# check = false
)TEMPLATE";

// Compares with a hand-written copy, so any change to a help text, a default or the order of
// settings must be made here too.
TEST(ConfigTemplateTest, ByteForByte) {
  EXPECT_EQ(config_template_write(""), expected_template);
  // The text passed in goes at the end, set off by one blank line; with an empty text, that blank
  // line is left out as well.
  EXPECT_EQ(config_template_write("KEYS\n"), std::string(expected_template) + "\nKEYS\n");
  // The five header lines take 22 + 2 + 77 + 79 + 41 = 221 bytes, newlines included. No blank line
  // may fall within them, so the header stays one block.
  EXPECT_EQ(expected_template.substr(0, 221).find("\n\n"), std::string_view::npos);
}

TEST(ConfigTemplateTest, ReadsBackAsTheDefaultsWithoutProblems) {
  // The settings in force differ from the defaults on purpose. Everything in the template is
  // commented out and so counts as absent; a reader that kept the old values would fail here.
  Config changed;
  changed.theme = "nord";
  changed.mouse = false;
  changed.binding_overrides.push_back({"global", "x", "app.quit"});
  auto read = config_read(config_template_full(), changed);
  EXPECT_EQ(read.config, Config{});
  // front() is evaluated only when the expectation fails, and then the list isn't empty.
  EXPECT_TRUE(read.problems.empty()) << read.problems.front().text;
}

// Joins each text with its severity, so one comparison checks the wording, the order and whether
// it is an error or a note.
std::vector<std::string> texts(const std::vector<ConfigProblem>& problems) {
  std::vector<std::string> out;
  for (const ConfigProblem& p : problems) out.push_back(p.text + (p.error ? " [error]" : " [note]"));
  return out;
}

TEST(ConfigReadTest, EmptyFileGivesDefaults) {
  auto read = config_read("", Config{});
  EXPECT_EQ(read.config, Config{});
  EXPECT_TRUE(read.problems.empty());
}

// Each refused setting falls back by itself: emoji keeps Full from the base, and colours keeps
// Auto, which the base never changed. The message names the value that stays.
TEST(ConfigReadTest, RefusedValueKeepsTheValueInForce) {
  Config base;
  base.emoji = app::EmojiMode::Full;
  // The bare 256 is a number where the setting wants the string "256", so it is refused, and the
  // message shows it without quotes.
  auto read = config_read("[ui]\nemoji = \"sparkly\"\ncolors = 256\n", base);
  EXPECT_EQ(read.config.emoji, app::EmojiMode::Full);
  EXPECT_EQ(read.config.colours, app::ColourMode::Auto);
  EXPECT_EQ(texts(read.problems),
            (std::vector<std::string>{
                "ui.emoji: expected \"auto\", \"full\" or \"compatible\", not \"sparkly\"; keeping \"full\" [error]",
                "ui.colors: expected \"auto\", \"truecolor\", \"256\" or \"16\", not 256; keeping \"auto\" [error]"}));
}

// The table is there but `layout` isn't, so Irc gives way to the default Bubbles. The base serves
// refused values, not missing ones, and a missing setting is no problem to report.
TEST(ConfigReadTest, AbsentSettingReturnsToItsDefault) {
  Config base;
  base.layout = app::MessageLayout::Irc;
  auto read = config_read("[messages]\ndensity = \"comfortable\"\n", base);
  EXPECT_EQ(read.config.layout, app::MessageLayout::Bubbles);
  EXPECT_EQ(read.config.density, app::MessageDensity::Comfortable);
  EXPECT_TRUE(read.problems.empty());
}

// The header turns `layout` itself into a table. That is one problem for the setting, with none
// for the key inside.
TEST(ConfigReadTest, TablesWhereValuesBelong) {
  auto read = config_read("[messages.layout]\nx = 1\n", Config{});
  EXPECT_EQ(texts(read.problems),
            (std::vector<std::string>{"messages.layout: expected a value, not a table; keeping \"bubbles\" [error]"}));
}

// An old key still works where its value can be carried over, and the note tells the user what to
// write instead.
TEST(ConfigReadTest, LegacyKeys) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
    // The two cases with a value that can't be carried over leave this out, so they expect the
    // default style.
    app::BubbleStyle style = app::BubbleStyle::Auto;
  };
  // "square" becomes Bar and "rounded" stays Rounded, both with a note. "round" and a table are
  // errors. When the new key is present too, it wins and the old one is ignored, so the last case
  // gives Mixed.
  const Case cases[] = {
      {"[messages]\nbubble_corners = \"square\"\n",
       {"messages.bubble_corners is now messages.bubble_style: write bubble_style = \"bar\" [note]"},
       app::BubbleStyle::Bar},
      {"[messages]\nbubble_corners = \"rounded\"\n",
       {"messages.bubble_corners is now messages.bubble_style: write bubble_style = \"rounded\" [note]"},
       app::BubbleStyle::Rounded},
      {"[messages]\nbubble_corners = \"round\"\n",
       {"messages.bubble_corners is now messages.bubble_style; \"round\" isn't a value it had [error]"}},
      {"[messages.bubble_corners]\n",
       {"messages.bubble_corners is now messages.bubble_style; a table isn't a value it had [error]"}},
      {"[messages]\nbubble_corners = \"square\"\nbubble_style = \"mixed\"\n",
       {"messages.bubble_corners is replaced by messages.bubble_style; ignored (remove it) [note]"},
       app::BubbleStyle::Mixed},
  };
  for (const Case& c : cases) {
    auto read = config_read(c.text, Config{});
    EXPECT_EQ(texts(read.problems), c.problems) << c.text;
    EXPECT_EQ(read.config.bubble_style, c.style) << c.text;
  }

  // In remote mode, a local model name without a remote one is taken as meant for the endpoint.
  // "whisper-1" therefore moves to the remote model, and the local one shows its default "small".
  auto voice = config_read("[voice]\ntranscribe = \"remote\"\ntranscribe_model = \"whisper-1\"\n", Config{});
  EXPECT_EQ(voice.config.voice.transcribe_remote_model, "whisper-1");
  EXPECT_EQ(voice.config.voice.transcribe_model, "small");
  EXPECT_EQ(texts(voice.problems),
            (std::vector<std::string>{"voice.transcribe_model is for local transcription now: write "
                                      "transcribe_remote_model = \"whisper-1\" for the endpoint [note]"}));
  // With both names written, nothing has to be guessed: each stays where it is and no note
  // appears.
  auto both = config_read(
      "[voice]\ntranscribe = \"remote\"\ntranscribe_model = \"base\"\ntranscribe_remote_model = \"whisper-1\"\n",
      Config{});
  EXPECT_EQ(both.config.voice.transcribe_model, "base");
  EXPECT_TRUE(both.problems.empty());
}

// A binding that doesn't name an action in quotes is dropped alone; those around it are kept, in
// file order, each with its context. "none" is stored like any other action name.
TEST(ConfigReadTest, KeyBindings) {
  auto read = config_read(
      "[keybindings.global]\n\"ctrl+x\" = \"app.quit\"\n\"f2\" = 3\n[keybindings.input]\n\"alt+j\" = \"none\"\n",
      Config{});
  EXPECT_EQ(read.config.binding_overrides,
            (std::vector<app::BindingOverride>{{"global", "ctrl+x", "app.quit"}, {"input", "alt+j", "none"}}));
  EXPECT_EQ(texts(read.problems),
            (std::vector<std::string>{"keybindings.global: \"f2\" should name an action in quotes [error]"}));

  // A key written straight under [keybindings] has no context, so the name is taken for one and a
  // table is expected there.
  auto flat = config_read("[keybindings]\n\"ctrl+x\" = \"app.quit\"\n", Config{});
  EXPECT_EQ(texts(flat.problems),
            (std::vector<std::string>{"keybindings.ctrl+x: expected a table of \"key\" = \"action\" [error]"}));
  // The whole entry is a number here, so the error is about the tables and names no key.
  auto wrong = config_read("keybindings = 1\n", Config{});
  EXPECT_EQ(texts(wrong.problems),
            (std::vector<std::string>{"keybindings: expected [keybindings.<context>] tables [error]"}));

  // Bindings follow the rule for absent settings: an empty file drops the ones in force.
  Config base;
  base.binding_overrides.push_back({"global", "q", "app.quit"});
  EXPECT_TRUE(config_read("", base).config.binding_overrides.empty());
}

TEST(ConfigReadTest, UnknownKeysInDocumentOrder) {
  // The top-level `emoji` belongs under [ui], so it isn't applied. `ui = 5` is a value in place of
  // a table and counts as unknown, [extra] is reported once and not per key, and the empty
  // [messages.more] still gets a note.
  auto read = config_read(
      "emoji = \"full\"\nui = 5\n[voice]\ntranscribe_api_key = \"sk-1\"\n[extra]\na = 1\n[messages.more]\n", Config{});
  EXPECT_EQ(read.config.emoji, app::EmojiMode::Auto);
  // The note about the API key names the setting but doesn't repeat its value, which would
  // otherwise reach the footer and the log.
  EXPECT_EQ(texts(read.problems),
            (std::vector<std::string>{
                "unknown setting emoji; ignored [note]", "unknown setting ui; ignored [note]",
                "voice.transcribe_api_key is ignored: API keys are never read from config.toml; set "
                "$OVLA_TRANSCRIBE_API_KEY or $OPENAI_API_KEY [note]",
                "unknown setting extra; ignored [note]", "unknown setting messages.more; ignored [note]"}));
}

TEST(ConfigReadTest, BrokenFileKeepsEverythingInForce) {
  Config base;
  base.theme = "nord";
  base.binding_overrides.push_back({"global", "q", "app.quit"});
  auto read = config_read("theme = \"x\"\n[ui]\nemoji = = 1\n", base);
  EXPECT_EQ(read.config, base);
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_TRUE(read.problems[0].error);
  EXPECT_TRUE(read.problems[0].text.starts_with("line 3: ")) << read.problems[0].text;
  // The problem must fit on one line, so a parser message spread over several may not pass through
  // as it is.
  EXPECT_EQ(read.problems[0].text.find('\n'), std::string::npos);
}

// The control bytes arrive both as TOML escapes and raw, in keys, contexts, values and broken
// syntax. The last text gives its length, 11, because a string built from the literal alone would
// end at the NUL byte.
TEST(ConfigReadTest, ProblemTextsCarryNoControlBytes) {
  // Keys, contexts and quoted bytes come from the file; the texts are shown and logged as they are.
  const std::string files[] = {
      "[keybindings.\"g\\u001b]0;t\\u0007\"]\n\"k\" = 3\n",
      "[keybindings.global]\n\"\\u001b[2J\\u009b\" = 3\n",
      "[keybindings]\n\"\\u001b[31m\" = \"app.quit\"\n",
      "[voice]\ntranscribe = \"remote\"\ntranscribe_model = \"\\u001b[5m\"\n",
      "theme = \"x\"\n\x1b[31m = 1\n",
      "theme = \x1b]0;t\x07\n",
      "a = \"\xc2\x9b\x1b\"\n",
      "[messages]\nbubble_corners = \"\\u009b2J\"\n",
      "[messages]\nbubble_corners = [\"\xc2\x9b\"]\n",
      "[ui]\nemoji = \"\\u009b2J\"\n",
      std::string("theme = \"\0\"\n", 11),
  };
  auto has_control = [](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Covers the bytes below 0x20, newline and tab among them, and DEL.
      if (c < 0x20 || c == 0x7f) return true;
      // U+0080 to U+009F are control characters too, and UTF-8 writes them as 0xC2 and a second
      // byte from 0x80 to 0x9F. U+009B, for example, becomes C2 9B, which a test of single bytes
      // below 0x20 would miss.
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        return true;
    }
    return false;
  };
  for (const auto& file : files) {
    auto read = config_read(file, Config{});
    // Each text must report something; with an empty list the loop below would pass without
    // checking anything.
    EXPECT_FALSE(read.problems.empty()) << file;
    for (const auto& problem : read.problems) EXPECT_FALSE(has_control(problem.text)) << problem.text;
  }
}

// These renderings are the form in which problem texts quote values, so a string must come out as
// it would be typed in the file.
TEST(ConfigTextTest, RenderingsAndEscapes) {
  EXPECT_EQ(value_to_text("ovla-dark"), "\"ovla-dark\"");
  // The quote and the newline are escaped, which keeps the result a single-line TOML string.
  EXPECT_EQ(value_to_text("a\"b\n"), "\"a\\\"b\\n\"");
  auto document = toml::parse("a = [1, \"x\"]\nb = { c = true, d = 1.5 }\n");
  // The node belongs to `document`, which must live as long as it is used.
  EXPECT_EQ(node_toml_text(*document.get("a")), "[1, \"x\"]");
  // An inline table is written on one line, with its keys in the order of the source.
  EXPECT_EQ(node_toml_text(*document.get("b")), "{ c = true, d = 1.5 }");
}

}  // namespace
}  // namespace ovla::startup
