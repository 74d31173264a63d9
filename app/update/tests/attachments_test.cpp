/*
 * Checks what opening, saving, playing and copying do for links and attachments, and which entries
 * the palette's pickers list. The attachment tests share an open conversation with one message and
 * address its files by index. A call writes the state, mainly the footer text, and appends effects
 * to a list that the test compares whole, so a test clears that list before the next result it
 * looks at. The SSH and mosh flags are switched partway through a test and stay set, so the order
 * of the steps matters. The last two tests do without the shared message: one feeds types and
 * names to a predicate, the other builds its own world.
 */
#include <gtest/gtest.h>

#include "app/state/lookups.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/update/attachments.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/pickers.hpp"
#include "app/update/tests/upd_b_fixture.hpp"

namespace ovla::app {
namespace {

using namespace testing;

// The attachments by index: 0 a voice note, 1 a PDF on disk, 2 a PDF not downloaded, 3 a shell
// script on disk, 4 an image on disk. `w` is declared before `m` because the initialiser of `m`
// uses it.
struct Files : ::testing::Test {
  World w;
  Effects out;
  core::MessageRecord m = w.message(w.anna, 100, std::nullopt, w.with_anna);

  void SetUp() override {
    // The third argument of World::file is the path on disk; std::nullopt there stands for a file
    // not downloaded yet.
    core::AttachmentRecord note = World::file("audio/ogg", std::nullopt, "/att/n.ogg");
    note.voice_note = true;
    note.duration_secs = 12;
    m.attachments = {note, World::file("application/pdf", "doc.pdf", "/att/doc.pdf"),
                     World::file("application/pdf", "far.pdf", std::nullopt),
                     World::file("application/x-sh", "run.sh", "/att/run.sh"),
                     World::file("image/png", "pic.png", "/att/pic.png")};
    // The open conversation gets a copy of `m`. A later change to an attachment has to go through
    // w.state.open, while `m` keeps serving for the key.
    w.open(w.with_anna, {m});
  }
  MessageKey key() const { return key_of(m); }
};

// A link ends in one of two ways, opened or copied, and the footer gives the reason for a copy:
// the scheme, a mail link that asks for files, or the SSH session.
TEST_F(Files, LinksOpenLocallyAndAreCopiedOverSsh) {
  link_open(w.state, "https://ex.am/ple", w.now, out);
  EXPECT_EQ(out, (Effects{effect::OpenLink{"https://ex.am/ple"}}));
  EXPECT_EQ(w.footer(), "Opening the link…");
  out.clear();
  link_open(w.state, "mailto:a@b.c", w.now, out);
  EXPECT_EQ(out, (Effects{effect::OpenLink{"mailto:a@b.c"}}));

  // Other schemes are copied, never handed to the opener.
  for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host", "httpx://a"}) {
    // "httpx" begins with "http", so this case fails if the scheme is compared as a prefix instead
    // of whole.
    out.clear();
    link_open(w.state, link, w.now, out);
    EXPECT_EQ(out, (Effects{effect::CopyToClipboard{link}})) << link;
    EXPECT_EQ(w.footer(), "Link copied, not opened: only http, https and mailto links are opened");
  }

  // A mail link that would attach files is copied; other queries open.
  for (const char* link : {"mailto:a@b.c?attach=/home/u/.ssh/id_ed25519", "MAILTO:a@b.c?subject=x&Attachment=~/.gnupg",
                           "mailto:a@b.c?body=x;%61ttach=a", "mailto:?%41TTACH%3D=a"}) {
    // The field names are compared percent-decoded and without regard to case: %61ttach is attach,
    // %41TTACH is ATTACH. A name that merely begins with attach, such as Attachment, counts too,
    // and a semicolon separates fields as an ampersand does.
    out.clear();
    link_open(w.state, link, w.now, out);
    EXPECT_EQ(out, (Effects{effect::CopyToClipboard{link}})) << link;
    EXPECT_EQ(w.footer(), "Link copied, not opened: the mail link asks to attach files");
  }
  // Here "attach" stands in a field's value or in the address before the query, not in a field
  // name, so the links open.
  for (const char* link : {"mailto:a@b.c?subject=attach%20this&body=attach=", "mailto:attach@b.c"}) {
    out.clear();
    link_open(w.state, link, w.now, out);
    EXPECT_EQ(out, (Effects{effect::OpenLink{link}})) << link;
  }

  // The same link opened at the start of the test; the session alone changes the outcome.
  w.state.over_ssh = true;
  out.clear();
  link_open(w.state, "https://ex.am/ple", w.now, out);
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"https://ex.am/ple"}}));
  EXPECT_EQ(w.footer(), "Link copied (over SSH, links are copied, not opened)");
}

// Opening depends on three things in turn: whether the file is on disk, whether it may be a
// program, and whether the session runs over SSH.
TEST_F(Files, OpeningBySession) {
  attachment_open(w.state, key(), 1, w.now, out);
  EXPECT_EQ(out, (Effects{effect::OpenFile{"/att/doc.pdf"}}));
  EXPECT_EQ(w.footer(), "Opening doc.pdf…");
  out.clear();
  attachment_open(w.state, key(), 2, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Press d to download the attachment first");

  // A script is never opened; the footer says where it is.
  attachment_open(w.state, key(), 3, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Not opening run.sh: it may be a program or script; it's saved at /att/run.sh");

  w.state.under_mosh = true;  // mosh alone: files open as usual
  attachment_open(w.state, key(), 1, w.now, out);
  EXPECT_EQ(out, (Effects{effect::OpenFile{"/att/doc.pdf"}}));

  // mosh is still set, but SSH decides. The path is copied first, then the file is saved under its
  // own name and type.
  w.state.over_ssh = true;
  out.clear();
  attachment_open(w.state, key(), 1, w.now, out);
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"/att/doc.pdf"},
                          effect::SaveToDownloads{"/att/doc.pdf", "doc.pdf", "application/pdf"}}));
  EXPECT_EQ(w.footer(), "Saving to Downloads and copying path (over SSH, files aren't opened remotely)");
  // Emptied so that the last check can tell "nothing written" from the text left by the call
  // before.
  w.state.footer = {};
  out.clear();
  attachment_open(w.state, key(), 2, w.now, out);  // not downloaded, over SSH: nothing at all
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "");
}

// The toggle stops a running note first, whatever the session. Otherwise a remote session gets the
// path and a saved copy, and a local one plays the file if it is on disk.
TEST_F(Files, VoiceNotes) {
  voice_note_toggle(w.state, key(), 0, w.now, out);
  EXPECT_EQ(out, (Effects{effect::PlayVoiceNote{"/att/n.ogg", "auto", {key(), 0}}}));
  ASSERT_TRUE(w.state.now_playing);
  EXPECT_EQ(w.state.now_playing->duration_secs, std::optional<std::uint32_t>(12));
  out.clear();
  voice_note_toggle(w.state, key(), 0, w.now, out);
  EXPECT_EQ(out, (Effects{effect::StopPlayback{}}));
  EXPECT_FALSE(w.state.now_playing);

  // mosh alone is enough here, unlike for opening a file. The note has no file name, so the save
  // effect carries none.
  w.state.under_mosh = true;
  out.clear();
  voice_note_toggle(w.state, key(), 0, w.now, out);
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"/att/n.ogg"},
                          effect::SaveToDownloads{"/att/n.ogg", std::nullopt, "audio/ogg"}}));
  EXPECT_EQ(w.footer(),
            "Saving voice note to Downloads and copying path (remote session: audio isn't played remotely)");

  // Playing stops under a remote session too.
  w.state.now_playing = NowPlaying{std::nullopt, w.now.steady, {key(), 0}, w.with_anna, {}};
  // now_playing was filled in by hand, since under mosh a toggle would not have started playback.
  out.clear();
  voice_note_toggle(w.state, key(), 0, w.now, out);
  EXPECT_EQ(out, (Effects{effect::StopPlayback{}}));

  w.state.under_mosh = false;
  // Changed in the open conversation's copy, where the toggle looks the note up. With mosh off
  // again, the missing file is what stops playback.
  w.state.open->messages[0].attachments[0].status = core::AttachmentStatus::remote();
  out.clear();
  voice_note_toggle(w.state, key(), 0, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Press d to download the voice note first");
}

TEST_F(Files, SavingAndCopyingPaths) {
  attachment_save(w.state, key(), 1, w.now, out);
  EXPECT_EQ(out, (Effects{effect::SaveToDownloads{"/att/doc.pdf", "doc.pdf", "application/pdf"}}));
  out.clear();
  attachment_save(w.state, key(), 2, w.now, out);  // fetched first, saved when it arrives
  EXPECT_TRUE(w.state.save_after_download.contains(AttachmentKey{key(), 2}));
  EXPECT_EQ(w.footer(), "Downloading far.pdf to save to Downloads…");
  // Without a backend id there is nothing to fetch. The set is emptied first, so that finding it
  // empty afterwards shows the call left no save waiting for a download that cannot come.
  w.state.open->messages[0].attachments[2].backend_id.clear();
  w.state.save_after_download.clear();
  out.clear();
  attachment_save(w.state, key(), 2, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w.state.save_after_download.empty());

  attachment_path_copy(w.state, key(), 4, w.now, out);
  EXPECT_EQ(out, (Effects{effect::CopyToClipboard{"/att/pic.png"}}));
  EXPECT_EQ(w.footer(), "Copied path: /att/pic.png");
  out.clear();
  // No message has this key; the answer is the same as for a file not downloaded, and nothing is
  // copied.
  attachment_path_copy(w.state, MessageKey{1, w.bob}, 0, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Press d to download the attachment first");
  // The byte 0xFF cannot occur in UTF-8, so the path's text shows U+FFFD in its place.
  EXPECT_EQ(path_text("/a/\xff.png"), "/a/\uFFFD.png");
}

// One key press serves four cases: an image on disk opens the viewer, a document goes to the
// opener, a voice note plays and a missing file is downloaded.
TEST_F(Files, ActivateByStateAndType) {
  attachment_activate(w.state, key(), 4, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.state.overlay, (std::optional<Overlay>{Overlay{Overlay::AttachmentViewer{4, key()}}}));
  attachment_activate(w.state, key(), 1, w.now, out);
  EXPECT_EQ(out, (Effects{effect::OpenFile{"/att/doc.pdf"}}));
  out.clear();
  attachment_activate(w.state, key(), 0, w.now, out);
  EXPECT_TRUE(std::holds_alternative<effect::PlayVoiceNote>(out.at(0)));
  out.clear();
  attachment_activate(w.state, key(), 2, w.now, out);  // not downloaded: a download
  EXPECT_FALSE(out.empty());
}

TEST(ProgramAttachments, NamesAndTypes) {
  const auto is_program = [](std::string type, std::optional<std::string> name) {
    // Built without a path, so type and name alone decide.
    return attachment_is_program(World::file(std::move(type), std::move(name), std::nullopt));
  };
  // The generic type says nothing here; the extension decides, compared without regard to case.
  EXPECT_TRUE(is_program("application/octet-stream", "setup.EXE"));
  EXPECT_TRUE(is_program("text/plain", "launcher.desktop"));
  EXPECT_TRUE(is_program("application/x-executable", std::nullopt));
  // The name has no extension, so the type must match with its parameter after the semicolon cut
  // off and its case ignored.
  EXPECT_TRUE(is_program("Application/X-Sh; charset=utf-8", "x"));
  EXPECT_FALSE(is_program("application/pdf", "report.pdf"));
  // "sh" without a dot is a whole name, not an extension; the next name ends in a dot and so has
  // an empty one.
  EXPECT_FALSE(is_program("image/png", "sh"));
  EXPECT_FALSE(is_program("text/plain", "notes."));
  // Written to disk shortened to 64 characters, the name ends in ".jar".
  EXPECT_TRUE(is_program("application/octet-stream", std::string(60, 'A') + ".jar." + std::string(11, 'B')));
  // These are 73 characters: a plain cut at 64 would lose the ".sh", yet the name still counts. In
  // the case above, 60 letters and ".jar" fill exactly 64.
  EXPECT_TRUE(is_program("text/plain", std::string(70, 'a') + ".sh"));
  EXPECT_FALSE(is_program("application/pdf", std::string(70, 'a') + ".pdf"));
}

TEST(Pickers, KeyListNicknamesLinksAndTargets) {
  World w;
  const auto keys = key_list_entries(w.state);
  // Nine bindings are folded into one entry. Removing the binding for 9 further down makes the
  // entry disappear, as its range would no longer hold.
  const PaletteEntry* pinned = entry_titled(keys, "Open pinned conversation 1–9");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->detail, "alt+1…alt+9");
  EXPECT_EQ(pinned->group, std::optional<std::string>("Everywhere"));
  EXPECT_EQ(entry_titled(keys, "Quit")->detail, "ctrl+q");
  EXPECT_EQ(keys.back().title, "Jump to chats, settings, commands, keys");
  EXPECT_EQ(keys.back().group, std::optional<std::string>("Palette"));
  w.state.bindings.erase(std::remove_if(w.state.bindings.begin(), w.state.bindings.end(),
                                        [](const KeyBinding& b) { return b.action == Action::pinned(9); }),
                         w.state.bindings.end());
  EXPECT_FALSE(entry_titled(key_list_entries(w.state), "Open pinned conversation 1–9"));

  w.state.recipients[w.carl].contact_name = "anna";
  w.state.nicknames[w.bob] = "bobby";
  // The names were written straight into the state, so the refresh has to run before the lists are
  // read. "Anna" and "anna" differ in case alone and count as shared, hence the number after each;
  // "bobby" is unique and stays bare.
  shared_names_refresh(w.state);
  const auto people = nickname_people_entries(w.state);
  EXPECT_EQ(titles(people), (std::vector<std::string>{"Anna · 1000", "anna · 3000", "bobby"}));
  EXPECT_EQ(people[2].detail, "nickname");
  // Removal is offered for Bob, who has a nickname, and not for Anna, who has none.
  EXPECT_EQ(titles(nickname_entries(w.state, w.bob)),
            (std::vector<std::string>{"Save as nickname", "Remove the nickname"}));
  EXPECT_EQ(titles(nickname_entries(w.state, w.anna)), (std::vector<std::string>{"Save as nickname"}));

  EXPECT_TRUE(links_and_files_entries(w.state).empty());
  core::MessageRecord older = w.message(w.anna, 10, "a https://x.io/1 b", w.with_anna);
  core::MessageRecord newer = w.message(w.me, 20, "https://x.io/1 and https://x.io/2", w.with_anna);
  core::AttachmentRecord big = World::file("application/zip", "z.zip", std::nullopt, 1536);
  core::AttachmentRecord small = World::file("text/plain", std::nullopt, "/att/t", 512);
  core::AttachmentRecord note = World::file("audio/aac", std::nullopt, "/att/v");
  note.voice_note = true;
  note.duration_secs = 75;
  newer.attachments = {big, small, note};
  core::MessageRecord gone = w.message(w.anna, 30, "https://x.io/3", w.with_anna);
  gone.deleted = true;
  w.open(w.with_anna, {older, newer, gone});
  const auto entries = links_and_files_entries(w.state);
  EXPECT_EQ(titles(entries), (std::vector<std::string>{"Files & media", "z.zip", "text/plain", "voice note", "Links",
                                                       "https://x.io/1", "https://x.io/2"}));
  // 1536 bytes are 1.5 KB at 1024 bytes each. The voice note shows its length, 75 seconds as 1:15,
  // and headings have an empty detail.
  EXPECT_EQ(details(entries), (std::vector<std::string>{"", "You · 1.5 KB · not downloaded", "You · 512 B",
                                                        "You · 1:15", "", "You", "You"}));
  // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds.
  EXPECT_EQ(ui::duration_text(3725), "1:02:05");

  w.state.allowlist_mode = true;
  w.row_of(w.with_bob).state.archived = true;
  const auto targets = forward_target_entries(w.state, key_of(newer), w.now);
  // Bob's conversation is offered although it is archived and the allowlist is on. The payload
  // names both the target and the message to forward.
  EXPECT_EQ(titles(targets), (std::vector<std::string>{"bobby"}));
  EXPECT_EQ(targets[0].payload, (PalettePayload{PalettePayload::ForwardTo{w.with_bob, key_of(newer)}}));
}

}  // namespace
}  // namespace ovla::app
