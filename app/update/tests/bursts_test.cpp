// Text with line breaks or tabs that came together without the terminal's paste brackets: keys typed
// fast or sent at once (a slow link, tmux's send-keys), or a paste. It acts as the same keys typed
// one by one wherever keys act on anything but the text being written; in the input line it is
// taken for a paste, and the footer says so.

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/update/tests/harness.hpp"

namespace ovla::app::testing {
namespace {

std::vector<std::string> sends(const std::vector<std::string>& effects) {
  std::vector<std::string> out;
  std::copy_if(effects.begin(), effects.end(), std::back_inserter(out),
               [](const std::string& e) { return e.starts_with("BackendRequest SendMessage"); });
  return out;
}

struct Case {
  const char* name;
  std::function<void(Harness&)> before;
  std::string bytes;
  bool bracketed = false;
  // What the keys reach: the open conversation, its input, what was sent, the footer.
  std::optional<ConversationId> open = {};
  std::string input = {};
  std::vector<std::string> sent = {};
  std::string footer = {};
  std::function<void(Harness&)> also = {};
};

void open_a_with_messages(Harness& h) { h.open_with(h.A, {h.message(h.A, h.alice, 1000), h.message(h.A, h.me, 2000)}); }

TEST(Bursts, ActAsTheKeysTypedOneByOneWhereverTheyAreNotWrittenAsText) {
  const auto list_after_j = [](bool chat_open) {
    return [chat_open](Harness& h) {
      if (chat_open) open_a_with_messages(h);
      h.state.focus = Pane::ConversationList;
      h.chr(U'j');  // the list's next row: Bob's conversation
    };
  };
  const auto input_of_a = [](Harness& h) {
    open_a_with_messages(h);
    h.state.focus = Pane::Input;
  };
  const auto newest_selected = [](Harness& h) {
    open_a_with_messages(h);
    h.state.focus = Pane::Input;
    h.named(KeyKind::Up);  // from the empty input: the newest message
    ASSERT_EQ(h.state.focus, Pane::Messages);
  };
  const auto palette = [](Harness& h) {
    open_a_with_messages(h);
    h.state.focus = Pane::Input;
    h.key(Key::character(U'p', modifier::ctrl));
    ASSERT_TRUE(h.state.palette);
  };
  const Harness ids;
  const Case cases[] = {
      // The list: Enter opens the conversation the cursor is on, what follows goes to its input.
      {"Enter and text in the list, a conversation open", list_after_j(true), "\rhello", false, ids.B, "hello"},
      {"Enter and text in the list, none open", list_after_j(false), "\rhello", false, ids.B, "hello"},
      {"a letter, Enter and text in the list", list_after_j(true), "k\rhi", false, ids.A, "hi"},
      // The messages pane: letters move the selection, Enter opens the message's actions.
      {"letters and Enter in the messages pane",
       newest_selected,
       "j\rj",
       false,
       ids.A,
       "",
       {},
       "",
       [](Harness& h) { EXPECT_TRUE(h.state.overlay); }},
      {"text, Enter, text in the messages pane",
       newest_selected,
       "jj\rkj",
       false,
       ids.A,
       "",
       {},
       "",
       [](Harness& h) {
         EXPECT_TRUE(h.state.overlay);
         EXPECT_EQ(h.state.focus, Pane::Messages);
       }},
      // The palette: the query is typed, Enter chooses, what follows goes where the choice led.
      {"text, Enter, text in the palette",
       palette,
       "@bob\rhello",
       false,
       ids.B,
       "hello",
       {},
       "",
       [](Harness& h) { EXPECT_FALSE(h.state.palette); }},
      // The input line: taken for a paste, said in the footer; only a deliberate Enter sends it.
      {"text, Enter, text in the input",
       input_of_a,
       "ok\rthanks",
       false,
       ids.A,
       "ok\nthanks",
       {},
       "Taken as a paste of 2 lines: Enter sends it"},
      {"text, Enter, text, Enter in the input: the Enter it ends with doesn't send",
       input_of_a,
       "ok\rthanks\r",
       false,
       ids.A,
       "ok\nthanks",
       {},
       "Taken as a paste of 2 lines: Enter sends it"},
      {"a paste of several lines",
       input_of_a,
       "line one\r\nline two\r\nline three",
       false,
       ids.A,
       "line one\nline two\nline three",
       {},
       "Taken as a paste of 3 lines: Enter sends it"},
      {"one line with a tab",
       input_of_a,
       "name\tvalue",
       false,
       ids.A,
       "name\tvalue",
       {},
       "Taken as a paste: Enter sends it"},
      // A bracketed paste is a paste wherever it goes, and sends nothing.
      {"a bracketed paste ending with a line break", input_of_a, "ok\rthanks\r", true, ids.A, "ok\nthanks\n"},
      {"a bracketed paste in the list goes to the conversation shown", list_after_j(true), "\rhello", true, ids.A,
       "\nhello"},
      {"a bracketed paste with none open",
       list_after_j(false),
       "a\rb",
       true,
       std::nullopt,
       "",
       {},
       "Nothing was pasted: open a conversation first",
       [](Harness& h) { EXPECT_EQ(h.state.focus, Pane::ConversationList); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    c.before(h);
    h.state.footer = FooterNotice{};
    const std::vector<std::string> effects = h.run(event::Terminal{terminal::Paste{c.bytes, false, c.bracketed}});
    ASSERT_EQ(h.state.open.has_value(), c.open.has_value());
    if (c.open) {
      EXPECT_EQ(h.state.open->id, *c.open);
      EXPECT_EQ(h.state.open->input.text, c.input);
    }
    std::vector<std::string> expected_sent;
    for (const std::string& line : c.sent) expected_sent.push_back(h.expand(line));
    EXPECT_EQ(sends(effects), expected_sent);
    EXPECT_EQ(h.footer(), c.footer);
    if (c.also) c.also(h);
  }
}

// A letter that moves the selection never becomes text: held on past the newest message it leaves
// the focus where it is, and the Enter after it opens the message's actions.
TEST(Bursts, NavigationKeysHeldAndEnterSendNothing) {
  Harness h;
  h.load();
  open_a_with_messages(h);
  h.state.focus = Pane::Input;
  h.named(KeyKind::Up);
  std::vector<std::string> effects;
  for (int held = 0; held < 6; ++held) {
    for (std::string& e : h.chr(U'j')) effects.push_back(std::move(e));
  }
  EXPECT_EQ(h.state.focus, Pane::Messages);
  EXPECT_EQ(h.state.open->selection->message.sent_at, 2000u);
  for (std::string& e : h.named(KeyKind::Enter)) effects.push_back(std::move(e));
  EXPECT_TRUE(h.state.overlay);
  EXPECT_EQ(h.state.open->input.text, "");
  EXPECT_EQ(sends(effects), std::vector<std::string>{});
}

}  // namespace
}  // namespace ovla::app::testing
