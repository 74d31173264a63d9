/*
 * Checks which commands the palette lists for a given app state, and what running one does to that
 * state and to the effects handed back. The listing tests set up a `World`, change its state and
 * compare titles in order: three navigation entries, then blocks for the open conversation and the
 * selected message, then the general block. Remembered commands live in the state as a
 * newest-first list, which the built section uses to move entries to the front. The run tests skip
 * the listing and pass commands straight in, reading the results from the palette, the overlay,
 * the footer and the collected effects.
 */
#include <gtest/gtest.h>

#include "app/update/palette.hpp"
#include "app/update/palette_commands.hpp"
#include "app/update/tests/upd_b_fixture.hpp"

namespace ovla::app {
namespace {

using namespace testing;
using Kind = PaletteSection::Kind;
using PK = PaletteCommand::Kind;

// These titles hold for an untouched `World`: chats shown, allowlist mode off, list visible, info
// hidden, bell on. A test that changes one of those can't use this list, because the matching
// title flips.
const std::vector<std::string> block4_default{
    "Show the archive",
    "Turn allowlist mode on",
    "Hide conversations inactive for 1 week",
    "Hide conversations inactive for 1 month",
    "Hide conversations inactive for 3 months",
    "Hide conversations inactive for 1 year",
    "Set a nickname…",
    "Hide the conversation list",
    "Show conversation info",
    "Turn do not disturb on (bell off)",
    "Show keybindings",
    "About ovla",
    "Quit",
};

// Puts the state-dependent entries between the fixed ones. The three leading titles mean that the
// first entry of `middle` has index 3, which the index checks below rely on.
std::vector<std::string> with_blocks(std::vector<std::string> middle) {
  std::vector<std::string> all{"Next conversation", "Previous conversation", "Search messages…"};
  all.insert(all.end(), middle.begin(), middle.end());
  all.insert(all.end(), block4_default.begin(), block4_default.end());
  return all;
}

// `std::get` throws if the entry carries another payload, such as one that opens a section, so a
// wrong kind of entry fails the test instead of yielding a default command.
PaletteCommand run_of(const PaletteEntry& e) { return std::get<PalettePayload::RunCommand>(e.payload.kind).command; }

TEST(PaletteCommands, NothingOpenGivesTheFixedBlocks) {
  World w;
  const auto entries = palette_commands(w.state, w.now);
  EXPECT_EQ(titles(entries), with_blocks({}));
  EXPECT_EQ(entries[0].detail, "alt+↓/alt+j");
  // The navigation entries carry no group. Entries of the conversation and message blocks do, as
  // later tests check at index 3.
  EXPECT_FALSE(entries[0].group);
  EXPECT_EQ(entry_titled(entries, "Quit")->detail, "ctrl+q");
  EXPECT_EQ(run_of(*entry_titled(entries, "Search messages…")).kind, PK::OpenSearch);
}

TEST(PaletteCommands, OpenConversationBlock) {
  World w;
  w.open(w.with_anna);
  ConversationRow& anna = w.row_of(w.with_anna);
  // Zero is a pin position, not "unpinned", so Unpin is expected. With no second pin there is
  // nowhere to move it, and the two move commands are absent.
  anna.state.pinned = 0;
  // A mute that ended 5 ms ago counts as no mute, so the five mute durations are offered and not
  // Unmute.
  anna.state.muted_until = w.now.unix_ms - 5;  // over
  auto entries = palette_commands(w.state, w.now);
  EXPECT_EQ(titles(entries),
            with_blocks({"Send a file…", "Paste an image from the clipboard", "Links & files in this chat…", "Unpin",
                         "Mute for 1 hour", "Mute for 8 hours", "Mute for 1 day", "Mute for 1 week",
                         "Mute until unmuted", "Notify for mentions only", "Disappearing messages…", "Hide", "Archive",
                         "Add to the allowlist", "Set a nickname…"}));
  EXPECT_EQ(entries[3].group, std::optional<std::string>("Anna"));
  EXPECT_EQ(entry_titled(entries, "Unpin")->detail, "p");
  EXPECT_EQ(entry_titled(entries, "Disappearing messages…")->detail, "T");
  // The block has fifteen entries starting at index 3, so its last one is at 3 + 14 = 17. The
  // general block has an entry with the same title, so a lookup by title would be ambiguous here.
  EXPECT_EQ(entries[17].payload.kind.index(), 0u);  // the nickname entry opens a section
  EXPECT_EQ(std::get<PalettePayload::OpenSection>(entries[17].payload.kind).section.person, w.anna);

  // Two pins, muted, mentions only, hidden, archived, allowed, remote transcription allowed while off.
  w.row_of(w.with_bob).state.pinned = 1;
  // Now 5 ms ahead of the clock, so the mute is in force and a single Unmute replaces the five
  // durations.
  anna.state.muted_until = w.now.unix_ms + 5;
  anna.state.notify = NotifyMode::Mentions;
  anna.state.hidden = anna.state.archived = anna.state.allowed = anna.state.remote_transcription = true;
  // The timer is in seconds: 7 × 86400 = 604800, which the title shows as "1 week".
  anna.expire_timer = 604800;
  // An unseen message is what brings in "Jump to unread"; the first listing had none.
  w.state.open->first_unseen = MessageKey{1, w.anna};
  entries = palette_commands(w.state, w.now);
  EXPECT_EQ(titles(entries),
            with_blocks({"Send a file…", "Paste an image from the clipboard", "Links & files in this chat…",
                         "Jump to unread", "Unpin", "Move pin up", "Move pin down", "Unmute",
                         "Notify for every message", "Disappearing messages (1 week)…", "Unhide", "Unarchive",
                         "Remove from the allowlist", "Disallow remote transcription", "Set a nickname…"}));

  // Remote transcription on: the consent command is offered either way.
  w.state.settings.voice.mode = TranscriptionMode::Remote;
  // With the mode off, the entry appeared just for a row that already had consent, so that it
  // could be withdrawn. With the mode remote, a row without consent gets the entry to give it.
  anna.state.remote_transcription = false;
  EXPECT_TRUE(entry_titled(palette_commands(w.state, w.now), "Allow remote transcription"));
}

TEST(PaletteCommands, GroupsAndMissingRows) {
  World w;
  w.open(w.team_chat);
  const auto group = palette_commands(w.state, w.now);
  // A one-to-one chat lists this title twice, once for the person and once in the general block. A
  // group has no single person to name, which leaves one.
  EXPECT_EQ(
      std::count_if(group.begin(), group.end(), [](const PaletteEntry& e) { return e.title == "Set a nickname…"; }),
      1);  // only block 4's
  // Without its row the open conversation has no state to build commands from, so its block
  // disappears, while the selection still yields the message block.
  w.state.conversations.clear();
  w.state.open->selection = Selection{MessageKey{9, w.anna}, true};
  const auto missing = palette_commands(w.state, w.now);
  EXPECT_EQ(titles(missing),
            with_blocks({"Reply", "Forward message", "React", "Copy text", "Message info", "Open link"}));
  EXPECT_EQ(missing[3].group, std::optional<std::string>("Message"));
}

TEST(PaletteCommands, SelectedMessageBlock) {
  World w;
  core::MessageRecord voice = w.message(w.anna, 10, std::nullopt, w.with_anna);
  // The note has a path but no file name. Its path doesn't suppress "Download attachment", which
  // is still expected below.
  core::AttachmentRecord note = World::file("audio/aac", std::nullopt, "/a/n.aac");
  note.voice_note = true;
  voice.attachments = {note};
  core::MessageRecord mine = w.message(w.me, 11, "hi", w.with_anna);
  w.open(w.with_anna, {voice, mine});
  // Dropping the rows removes the conversation block, so the expected lists hold just the message
  // commands.
  w.state.conversations.clear();
  w.state.open->selection = Selection{key_of(voice), true};
  const std::vector<std::string> six{"Reply", "Forward message", "React", "Copy text", "Message info", "Open link"};
  auto expect = six;
  expect.insert(expect.end(), {"Play or stop voice note", "Transcribe voice note", "Download attachment",
                               "View or open attachment", "Save attachment to Downloads", "Copy attachment path"});
  EXPECT_EQ(titles(palette_commands(w.state, w.now)), with_blocks(expect));

  w.state.open->selection = Selection{key_of(mine), true};
  expect = six;
  // Editing and deleting for everyone are offered on the user's own message. It has no attachment,
  // so the six attachment entries are gone again.
  expect.insert(expect.end(), {"Edit message", "Delete for everyone"});
  EXPECT_EQ(titles(palette_commands(w.state, w.now)), with_blocks(expect));
  w.state.capabilities = core::BackendCapabilities{core::BackendCapability::DeleteForEveryone};
  // The list has eight titles, so `end() - 2` is "Edit message". The capability set now holds
  // deletion alone, which leaves "Delete for everyone" as the last one.
  expect.erase(expect.end() - 2);
  EXPECT_EQ(titles(palette_commands(w.state, w.now)), with_blocks(expect));
}

TEST(PaletteCommands, GeneralBlockFollowsTheState) {
  World w;
  // Each of these five values is the opposite of what `block4_default` assumes, so each toggle
  // must show its other wording.
  w.state.list_view = ListView::Archive;
  w.state.allowlist_mode = true;
  w.state.show_list = false;
  w.state.show_info = true;
  w.state.settings.bell = false;
  const auto entries = palette_commands(w.state, w.now);
  for (const char* title : {"Show the chats", "Turn allowlist mode off", "Show the conversation list",
                            "Hide conversation info", "Turn do not disturb off (bell on)"}) {
    EXPECT_TRUE(entry_titled(entries, title)) << title;
  }
  EXPECT_FALSE(entry_titled(entries, "Release notes for ovla 0.2.0"));

  w.state.update_state.to_announce = Release{{0, 2, 0}, 1};
  w.state.settings.update_checks = true;
  w.state.update_state.checks_allowed = true;
  EXPECT_FALSE(entry_titled(palette_commands(w.state, w.now), "Release notes for ovla 0.2.0"));  // demo run
  // The announced release and both check flags were already set, so this flag alone decides
  // whether the entry appears.
  w.state.signal_backend = true;
  EXPECT_TRUE(entry_titled(palette_commands(w.state, w.now), "Release notes for ovla 0.2.0"));
}

TEST(PaletteCommands, RecentCommandsComeFirst) {
  World w;
  w.open(w.with_anna);
  const std::vector<std::string> ran{"Hide conversations inactive for 1 year", "About ovla", "Quit",
                                     "Show keybindings"};
  // The listing is built afresh for each title, because the command to remember is taken from the
  // entry itself. The last title run, "Show keybindings", ends up newest.
  for (const std::string& title : ran) {
    const auto entries = palette_commands(w.state, w.now);
    recent_command_remember(w.state, run_of(*entry_titled(entries, title)));
  }
  const auto entries = palette_build(w.state, PaletteSection::of(Kind::Commands), w.now);
  EXPECT_EQ(entries[0].title, "Show keybindings");
  EXPECT_EQ(entries[1].title, "Quit");
  EXPECT_EQ(entries[2].title, "About ovla");
  // Three recent commands are moved to the front, so the ordinary order resumes at index 3
  // although four are remembered.
  EXPECT_EQ(entries[3].title, "Next conversation");
  EXPECT_EQ(entries[0].recent, std::optional<std::size_t>(0));
  const PaletteEntry* old = entry_titled(entries, "Hide conversations inactive for 1 year");
  // Ranks count from 0 for the newest. The oldest of the four has rank 3: it keeps its rank but is
  // not among those moved to the front.
  EXPECT_EQ(old->recent, std::optional<std::size_t>(3));
  EXPECT_EQ(w.state.recent_commands.size(), 4u);

  // Archive then shows Unarchive, a different command: not moved to the front.
  recent_command_remember(w.state, run_of(*entry_titled(entries, "Archive")));
  // The remembered Archive command is now the newest but no longer has an entry, so the next one
  // in the list, "Show keybindings", still leads.
  w.row_of(w.with_anna).state.archived = true;
  const auto after = palette_build(w.state, PaletteSection::of(Kind::Commands), w.now);
  EXPECT_EQ(after[0].title, "Show keybindings");
  EXPECT_FALSE(entry_titled(after, "Unarchive")->recent);
}

TEST(PaletteCommands, RememberingKeepsTenDistinct) {
  World w;
  // The last value is part of a command's identity, so these are four different commands. With the
  // five mutes and one About that makes 4 + 5 + 1 = 10; the second About is a duplicate and adds
  // nothing.
  for (std::uint8_t i = 0; i < 4; ++i) recent_command_remember(w.state, {PK::HideInactive, {}, {}, i});
  for (std::uint8_t i = 0; i < 5; ++i) recent_command_remember(w.state, {PK::MuteFor, {}, {}, i});
  recent_command_remember(w.state, {PK::About, {}, {}, 0});
  recent_command_remember(w.state, {PK::About, {}, {}, 0});
  EXPECT_EQ(w.state.recent_commands.size(), 10u);
  EXPECT_EQ(w.state.recent_commands.front().kind, PK::About);
  recent_command_remember(w.state, {PK::OpenSearch, {}, {}, 0});
  EXPECT_EQ(w.state.recent_commands.size(), 10u);
  // The eleventh distinct command pushes out the oldest, `HideInactive` with 0, so the one with 1
  // is now last.
  EXPECT_EQ(w.state.recent_commands.back(), (PaletteCommand{PK::HideInactive, {}, {}, 1}));
}

TEST(PaletteCommandRun, Table) {
  World w;
  Effects out;
  // Curation commands need an open conversation.
  palette_command_run(w.state, {PK::Conversation, {}, {ConversationCommand::Kind::Pin, false}, 0}, w.now, out);
  palette_command_run(w.state, {PK::MuteFor, {}, {}, 1}, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(w.row_of(w.with_anna).state.pinned);

  // Search opens over every conversation when none is open; the key list opens on Keys.
  palette_command_run(w.state, {PK::OpenSearch, {}, {}, 0}, w.now, out);
  // Opening a section directly also puts Home beneath it, which makes two.
  EXPECT_EQ(w.state.palette->sections.size(), 2u);
  EXPECT_EQ(w.state.palette->sections.back().scope, std::nullopt);
  palette_command_run(w.state, {PK::OpenKeyList, {}, {}, 0}, w.now, out);
  EXPECT_EQ(w.state.palette->sections.back().kind, Kind::Keys);

  // About replaces an open overlay.
  w.state.overlay = Overlay{Overlay::ReactionPicker{}};
  palette_command_run(w.state, {PK::About, {}, {}, 0}, w.now, out);
  EXPECT_TRUE(std::holds_alternative<Overlay::About>(w.state.overlay->kind));
  // `out` is never cleared in this test, so this covers every command run so far, and the single
  // effect expected below must come from the release notes.
  EXPECT_TRUE(out.empty());

  // Release notes open the release page of the announced version.
  w.state.update_state.to_announce = Release{{1, 2, 3}, 1};
  w.state.settings.update_checks = w.state.update_state.checks_allowed = w.state.signal_backend = true;
  palette_command_run(w.state, {PK::ReleaseNotes, {}, {}, 0}, w.now, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::OpenLink>(out[0]).link, release_notes_address({1, 2, 3}));
  EXPECT_TRUE(release_notes_address({1, 2, 3}).ends_with("/releases/tag/v1.2.3"));
}

TEST(PaletteCommandRun, CopyAttachmentPath) {
  World w;
  core::MessageRecord m = w.message(w.anna, 10, std::nullopt, w.with_anna);
  // The first and third files have a local path and the second has none, so there are two paths to
  // choose from.
  m.attachments = {World::file("image/png", "a.png", "/att/a.png"), World::file("image/png", "b.png", std::nullopt),
                   World::file("text/plain", "c.txt", "/att/c.txt")};
  w.open(w.with_anna, {m});
  w.state.open->selection = Selection{key_of(m), true};
  Effects out;
  palette_command_run(w.state, {PK::CopyAttachmentPath, {}, {}, 0}, w.now, out);
  EXPECT_TRUE(out.empty());
  const auto* menu = std::get_if<Overlay::MessageMenu>(&w.state.overlay->kind);
  ASSERT_TRUE(menu);
  // With more than one path a menu opens and nothing is copied yet. The numbers are positions in
  // the message's attachment list, so skipping the second file gives 0 and 2, not 0 and 1.
  EXPECT_EQ(menu->actions,
            (std::vector<MessageAction>{{MessageAction::CopyPath{0, "a.png"}}, {MessageAction::CopyPath{2, "c.txt"}}}));

  w.state.overlay.reset();
  // Removing the last file leaves one with a path, which is copied straight away without a menu.
  w.state.open->messages[0].attachments.pop_back();
  palette_command_run(w.state, {PK::CopyAttachmentPath, {}, {}, 0}, w.now, out);
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"/att/a.png"}}));
  EXPECT_EQ(w.footer(), "Copied path: /att/a.png");

  out.clear();
  // What remains is `b.png`, which has no path: nothing is copied and the footer says what to do
  // first.
  w.state.open->messages[0].attachments.erase(w.state.open->messages[0].attachments.begin());
  palette_command_run(w.state, {PK::CopyAttachmentPath, {}, {}, 0}, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Press d to download the attachment first");
}

}  // namespace
}  // namespace ovla::app
