/*
 * Draws the message info overlay into an empty buffer and compares its rows and colour runs with
 * expected text. The state comes from info_state, which opens a group chat and lays a MessageInfo
 * overlay over it; the overlay carries a message's key and its receipts, and the message itself is
 * found in the open chat by that key. Where the box lands depends on HitAreas, which the tests
 * fill by hand before they call overlay_view. The last two tests deal with times, one through the
 * formatting functions and one through the drawn box.
 */
#include "app/views/message_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>

#include "app/views/tests/named_zone.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

const ConversationId group_chat = ConversationId::group(group_id(7));

// Has no file name, so the box has to call it "voice note"; 2048 bytes and 7 seconds come out as
// "2.0 KB · 7s".
core::AttachmentRecord voice_note() {
  core::AttachmentRecord a;
  a.content_type = "audio/ogg";
  a.size = 2048;
  a.duration_secs = 7;
  a.voice_note = true;
  // The ESC byte must not reach the terminal: the Path row shows U+FFFD in its place and the
  // remaining "[31m" as plain text.
  a.status = core::AttachmentStatus::downloaded("/data/attachments/n\x1b[31m.ogg");
  return a;
}

// The status keeps its default, so this attachment gets no Path row, unlike the voice note. Its
// size is 1024 × 1024 bytes, shown as "1.0 MB".
core::AttachmentRecord photo() {
  core::AttachmentRecord a;
  a.content_type = "image/jpeg";
  a.file_name = "photo.jpg";
  a.size = 1048576;
  a.width = 800;
  a.height = 600;
  return a;
}

AppState info_state(core::MessageRecord message, std::vector<core::ReceiptRecord> receipts) {
  AppState state = base_state();
  // Taken before the message is moved from in the next statement.
  const MessageKey key{message.sent_at, message.sender};
  // The parameter hides the fixture function of the same name, hence the qualified call. Bob's
  // message one millisecond earlier means that taking the chat's first message instead of the
  // keyed one would show a wrong sender and time.
  open(state, group_chat, {views::testing::message(group_chat, bob, noon_ms - 1, "before"), std::move(message)});
  state.overlay = Overlay{Overlay::MessageInfo{key, std::move(receipts)}};
  return state;
}

// Drops blank rows, so a comparison doesn't depend on how far down the box stands; leading spaces
// stay, so its column is still checked. An empty result means that nothing was drawn.
std::vector<std::string> box_lines(const tui::Buffer& buffer) {
  std::vector<std::string> out;
  for (const std::string& row : trimmed_rows(buffer)) {
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

TEST(MessageInfo, EveryFactOfAnOutgoingMessageAt120x40) {
  core::MessageRecord message = outgoing(group_chat, noon_ms, "hello", core::MessageStatus::Read);
  message.edited_at = noon_ms + 5 * minute_ms;
  // The two thumbs come out together with the account's own first, although Bob's is listed
  // earlier. The hearts differ by a variation selector, and each is shown as it was given.
  message.reactions = {{"👍", bob}, {"❤️", alice}, {"👍", me}, {"❤", carol}};
  message.attachments = {voice_note(), photo()};
  // Read receipts are listed before delivered ones, so Carol moves ahead of Bob. The last receipt
  // is merely Sent and gets no row.
  const std::vector<core::ReceiptRecord> receipts = {
      {alice, core::MessageStatus::Read, noon_ms + minute_ms},
      {bob, core::MessageStatus::Delivered, noon_ms + 2 * minute_ms},
      {carol, core::MessageStatus::Read, noon_ms + 3 * minute_ms},
      {person(9), core::MessageStatus::Sent, noon_ms + 4 * minute_ms},
  };
  AppState state = info_state(message, receipts);
  HitAreas hits;
  hits.message_area = tui::Rect{0, 0, 120, 40};
  auto buffer = tui::Buffer::empty({0, 0, 120, 40});
  overlay_view(buffer, buffer.area(), state, context_at(named_theme()), hits);
  // Not among the drawn rows: the box stands at the bottom of the pane.
  EXPECT_EQ(box_lines(buffer), (std::vector<std::string>{
                                   " ╭ Message info ─────────────────────────────────────────╮",
                                   " │ From: You                                             │",
                                   " │ Sent: 2024-05-14 12:00:00                             │",
                                   " │ Edited: 2024-05-14 12:05:00                           │",
                                   " │ Status: Read ✓✓                                       │",
                                   " │ Read by: Alice 12:01:00                               │",
                                   " │ Read by: Carol 12:03:00                               │",
                                   " │ Delivered to: Bob 12:02:00                            │",
                                   " │ Reaction: 👍 You                                      │",
                                   " │ Reaction: 👍 Bob                                      │",
                                   " │ Reaction: ❤️ Alice                                    │",
                                   " │ Reaction: ❤ Carol                                     │",
                                   " │ Attachment: voice note (audio/ogg · 2.0 KB · 7s)      │",
                                   " │ Path: /data/attachments/n\uFFFD[31m.ogg                    │",
                                   " │ Attachment: photo.jpg (image/jpeg · 1.0 MB · 800×600) │",
                                   " ╰───────────────────────────────────────────────────────╯",
                               }));
  // The box is 16 rows high, 14 facts and two borders, and ends on the last of the 40 rows, so its
  // top border is row 24.
  const std::uint16_t top = 40 - 16;
  // The "From" row: column 1 is the border, 2-8 the label with its spaces, 9-11 the bold "You",
  // then the fill up to the border in column 57.
  EXPECT_EQ(tui::style_runs(buffer, top + 1),
            "0-0 default | 1-1 fg=cyan bg=blue | 2-8 fg=gray bg=blue | 9-11 fg=white bg=blue +bold | 12-56 fg=white "
            "bg=blue | 57-57 fg=cyan bg=blue | 58-119 default");
  // The status row: "Read ✓✓" is 7 cells from column 11.
  EXPECT_NE(tui::style_runs(buffer, top + 4).find("11-17 fg=light-magenta bg=blue"), std::string::npos)
      << tui::style_runs(buffer, top + 4);
  // The path row: 28 cells from column 9, with the replaced control character counted as one cell.
  EXPECT_NE(tui::style_runs(buffer, top + 13).find("9-36 fg=green bg=blue"), std::string::npos)
      << tui::style_runs(buffer, top + 13);
}

TEST(MessageInfo, ReceivedMessageNextToItAt80x24) {
  core::MessageRecord message = views::testing::message(group_chat, alice, noon_ms, "hi");
  message.attachments = {photo()};
  AppState state = info_state(message, {});
  HitAreas hits;
  hits.message_area = tui::Rect{30, 1, 50, 20};
  hits.message_rows.resize(20);
  // Row 12 of a pane that starts at row 1 is screen row 13, so the five-row box takes rows 8 to
  // 12, directly above the message. Its 48 columns from 31 leave one free cell on either side of
  // the pane.
  hits.message_rows[12] = MessageKey{noon_ms, alice};
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context_at(named_theme()), hits);
  // No status row and no receipts; above the message's row, the value cut one cell before the border.
  EXPECT_TRUE(region_is(buffer, {31, 8, 48, 5},
                        {
                            "╭ Message info ────────────────────────────────╮",
                            "│ From: Alice                                  │",
                            "│ Sent: 2024-05-14 12:00:00                    │",
                            "│ Attachment: photo.jpg (image/jpeg · 1.0 MB … │",
                            "╰──────────────────────────────────────────────╯",
                        }));
}

// The demo writes messages of the account's own from its simulated phone: their info says it may
// be that phone's, and says nothing of the kind for anyone else's message or outside the demo.
TEST(MessageInfo, TheDemoSaysAMessageOfYoursMayBeItsSimulatedPhones) {
  struct Case {
    const char* name;
    bool demo;
    core::MessageRecord message;
    std::string from;
  };
  // The closing border in the second and third expected texts proves that nothing follows the
  // name; without it, "From: You" would also match the demo's longer text.
  const Case cases[] = {
      {"the demo, your message", true, outgoing(group_chat, noon_ms, "Sure, no problem!", core::MessageStatus::Read),
       "│ From: You (or the demo's simulated phone)"},
      {"the demo, someone else's", true, views::testing::message(group_chat, alice, noon_ms, "hi"), "│ From: Alice │"},
      {"Signal, your message", false, outgoing(group_chat, noon_ms, "hi", core::MessageStatus::Read), "│ From: You │"},
  };
  for (const Case& c : cases) {
    AppState state = info_state(c.message, {});
    state.signal_backend = !c.demo;
    HitAreas hits;
    hits.message_area = tui::Rect{0, 0, 120, 40};
    auto buffer = tui::Buffer::empty({0, 0, 120, 40});
    overlay_view(buffer, buffer.area(), state, context_at(named_theme()), hits);
    const std::vector<std::string> lines = box_lines(buffer);
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      std::string squeezed;
      for (const char ch : line) {
        // Folds each run of spaces into one, so the expected text needn't know how wide the box is
        // padded. Going byte by byte is fine with the UTF-8 borders, since no byte of a multi-byte
        // character equals a space.
        if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
      }
      return squeezed.find(c.from) != std::string::npos;
    });
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(MessageInfo, NothingWithoutTheMessageOrTheArea) {
  AppState state = info_state(views::testing::message(group_chat, alice, noon_ms, "hi"), {});
  HitAreas hits;
  auto buffer = tui::Buffer::empty({0, 0, 60, 20});
  overlay_view(buffer, buffer.area(), state, context_at(named_theme()), hits);
  EXPECT_EQ(box_lines(buffer), std::vector<std::string>{});
  hits.message_area = tui::Rect{0, 0, 60, 20};
  // The sender is right but the time is one millisecond off, so the key matches no message. The
  // buffer is still blank from the first draw, so any row found now would come from this one.
  state.overlay = Overlay{Overlay::MessageInfo{MessageKey{noon_ms + 1, alice}, {}}};
  overlay_view(buffer, buffer.area(), state, context_at(named_theme()), hits);
  EXPECT_EQ(box_lines(buffer), std::vector<std::string>{});
}

TEST(MessageInfo, TimesInTheLocalZoneOrRaw) {
  // Without a zone the time is given in UTC. The 999 milliseconds in the next check are cut off,
  // not rounded up to 12:00:01.
  EXPECT_EQ(format_full_time(1715688000000, nullptr), "2024-05-14 12:00:00");
  EXPECT_EQ(format_clock_time(1715688000999, nullptr), "12:00:00");
  // Times outside the range that can be shown as a date appear as the raw number. The upper limit
  // is inclusive: 253402207200000 is still formatted, one more is not.
  EXPECT_EQ(format_full_time(-1, nullptr), "-1 ms");
  EXPECT_EQ(format_full_time(253402207200001, nullptr), "253402207200001 ms");
  EXPECT_EQ(format_full_time(253402207200000, nullptr), "9999-12-30 22:00:00");
  std::optional<NamedZone> berlin;
  try {
    // A zone that can't be loaded throws, and the test is then skipped; the UTC checks above have
    // already run.
    berlin.emplace("Europe/Berlin");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no time zone database";
  }
  // Berlin is two hours ahead of UTC in May and one hour in January, so the two checks cover
  // summer and winter time.
  EXPECT_EQ(format_full_time(1715688000000, &*berlin), "2024-05-14 14:00:00");
  EXPECT_EQ(format_clock_time(1704067200000, &*berlin), "01:00:00");
}

// One millisecond past the last time that can be formatted, this time through the whole drawing
// path.
TEST(MessageInfo, AnUnrepresentableTimeIsShownRaw) {
  core::MessageRecord message = views::testing::message(group_chat, alice, 253402207200001, "far future");
  AppState state = info_state(message, {});
  HitAreas hits;
  hits.message_area = tui::Rect{0, 0, 60, 10};
  auto buffer = tui::Buffer::empty({0, 0, 60, 10});
  overlay_view(buffer, buffer.area(), state, context_at(named_theme()), hits);
  EXPECT_NE(tui::frame_text(buffer).find("Sent: 253402207200001 ms"), std::string::npos);
}

}  // namespace
}  // namespace ovla::app::views
