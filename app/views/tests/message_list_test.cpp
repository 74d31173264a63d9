/*
 * Follows messages from stored records to the rows of the message list. The tests climb from the
 * small parts (dates, time labels, marks, reactions) through the content lines and the geometry of
 * bubbles to whole blocks, for which message_list_context gathers state, view and width and
 * message_block lays out one message by its index. The checks mostly compare plain text, with
 * styles examined where colour carries meaning. Many tests change one shared AppState between
 * checks, so their order matters, and a list context is built anew after such changes.
 */
#include "app/views/message_list.hpp"

#include <gtest/gtest.h>

#include "app/state/lookups.hpp"
#include "app/ui/emoji/modes.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/views/bubble_geometry.hpp"
#include "app/views/content_lines.hpp"
#include "app/views/wrapped_bodies.hpp"
#include "app/views/tests/named_zone.hpp"
#include "app/views/tests/view_fixtures.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

// Joins the spans and drops their styles, so a text comparison doesn't depend on where a line is
// split into spans.
std::string text_of(const tui::Line& line) {
  std::string out;
  for (const tui::Span& s : line.spans) out += s.content;
  return out;
}

std::vector<std::string> texts(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const tui::Line& l : lines) out.push_back(text_of(l));
  return out;
}

// Reports that images can be drawn but never has one prepared, so the tests see the room reserved
// for a picture without needing any picture data. The 10 × 20 pixel cell is what the expected
// columns and rows of the image cases are worked out from.
class FixedImages : public ImageService {
 public:
  std::optional<std::uint8_t> inline_image_protocol() const override { return 1; }
  bool images_cover_text() const override { return true; }
  tui::Size cell_pixel_size() const override { return {10, 20}; }
  ImageLookup prepared_image(const ImageRequest&) const override { return ImageNotPrepared{}; }
};

TEST(ListContext, LocalDatesAndTheDayBefore) {
  EXPECT_EQ(local_date(noon_ms, nullptr), (LocalDate{2024, 5, 14}));
  // One millisecond past the end of the range there is no date at all, rather than a wrong one.
  EXPECT_EQ(local_date(date_range_end_ms + 1, nullptr), std::nullopt);
  const NamedZone tokyo("Asia/Tokyo");
  EXPECT_EQ(local_date(noon_ms, &tokyo), (LocalDate{2024, 5, 14}));
  // Twelve hours after noon is midnight UTC, which is already 09:00 on the 15th in Tokyo; noon
  // itself is 21:00 there, still the 14th.
  EXPECT_EQ(local_date(noon_ms + 12 * 3600000ULL, &tokyo), (LocalDate{2024, 5, 15}));
  struct Case {
    LocalDate day;
    std::optional<LocalDate> before;
  };
  // Covers steps over a month and a year and the leap rules: 2024 and 2000 have a 29 February,
  // 1900 has none. Year -9999 is the lower end, so its first day has no day before it.
  for (const Case& c : {Case{{2024, 1, 2}, LocalDate{2024, 1, 1}}, Case{{2024, 1, 1}, LocalDate{2023, 12, 31}},
                        Case{{2024, 3, 1}, LocalDate{2024, 2, 29}}, Case{{1900, 3, 1}, LocalDate{1900, 2, 28}},
                        Case{{2000, 3, 1}, LocalDate{2000, 2, 29}}, Case{{2023, 5, 1}, LocalDate{2023, 4, 30}},
                        Case{{-9999, 1, 1}, std::nullopt}}) {
    EXPECT_EQ(day_before(c.day), c.before) << c.day.year << "-" << int(c.day.month) << "-" << int(c.day.day);
  }
}

TEST(ListContext, SeparatorsTimesMarksAndReactions) {
  // The label with its two spaces is 7 cells. At width 5 it is neither cut nor given a rule; at
  // width 12 the 5 spare cells are split into 2 before and 3 after.
  EXPECT_EQ(text_of(separator_line("Today", 5, {})), " Today ");
  EXPECT_EQ(text_of(separator_line("Today", 12, {})), "── Today ───");
  EXPECT_EQ(clock_time_text(noon_ms + 3 * minute_ms, nullptr), "12:03");
  const NamedZone bucharest("Europe/Bucharest");
  EXPECT_EQ(clock_time_text(noon_ms, &bucharest), "15:00");
  EXPECT_EQ(clock_time_text(date_range_end_ms + 1, nullptr), "--:--");

  AppState state = base_state();
  state.settings.timestamps = TimestampStyle::Relative;
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext context = context_at(theme);
  const ConversationId c = ConversationId::direct(alice);
  struct Case {
    std::uint64_t age;
    std::string text;
  };
  // Ages are rounded down to the largest whole unit, so each pair of cases sits one millisecond
  // apart around a change of unit: 59999 is still "now", 60000 is "1m".
  for (const Case& k : {Case{59999, "now"}, Case{60000, "1m"}, Case{3599999, "59m"}, Case{3600000, "1h"},
                        Case{86399999, "23h"}, Case{86400000, "1d"}}) {
    EXPECT_EQ(message_time_text(state, message(c, alice, noon_ms - k.age, "x"), context), k.text) << k.age;
  }
  // A message dated after the present counts as "now". The times are unsigned, so a plain
  // subtraction would wrap round to an enormous age.
  EXPECT_EQ(message_time_text(state, message(c, alice, noon_ms + 5000, "x"), context), "now");
  // "off": only the selected message, only while the messages pane has the focus.
  state.settings.timestamps = TimestampStyle::Off;
  open(state, c);
  const core::MessageRecord m = message(c, alice, noon_ms, "x");
  EXPECT_EQ(message_time_text(state, m, context), std::nullopt);
  // The selection names the message by time and sender. It isn't enough by itself, as the next
  // check shows; the time appears once the focus moves as well.
  state.open->selection = Selection{{noon_ms, alice}, false};
  EXPECT_EQ(message_time_text(state, m, context), std::nullopt);
  state.focus = Pane::Messages;
  EXPECT_EQ(message_time_text(state, m, context), "12:00");

  EXPECT_EQ(status_mark(core::MessageStatus::Read, theme).first, " ✓✓");
  EXPECT_EQ(status_mark(core::MessageStatus::Read, theme).second, tui::Style{}.fg(theme.accent));
  EXPECT_EQ(status_mark(core::MessageStatus::Failed, theme).first, " ! not sent");
  EXPECT_EQ(status_mark(core::MessageStatus::Sending, theme).first, " ◌");
  // Equal emoji are counted together even when another stands between them, in the order they
  // first appear, and a count is written from two upwards.
  EXPECT_EQ(reactions_text({{"❤", alice}, {"👍", bob}, {"❤", carol}}, ui::emoji_mode_full), "❤ 2  👍");
  // The right-to-left override in front of the emoji is replaced, since it could otherwise reorder
  // the text around it.
  EXPECT_EQ(reactions_text({{"\u202E😀", alice}}, ui::emoji_mode_full), "\uFFFD😀");
}

TEST(ListContext, GroupsBreakAtTenMinutesAndAtMidnight) {
  AppState state = base_state();
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext view = context_at(theme);
  const ConversationId c = ConversationId::direct(alice);
  // Noon plus 12 hours is midnight in UTC, the zone used here, so messages 4 and 5 are two seconds
  // apart but on different days.
  const std::uint64_t midnight = noon_ms + 12 * 3600000ULL;
  open(state, c,
       {message(c, alice, noon_ms, "a"), message(c, alice, noon_ms + 599999, "b"),
        message(c, alice, noon_ms + 599999 + 600000, "c"), message(c, bob, noon_ms + 1300000, "d"),
        message(c, bob, midnight - 1000, "e"), message(c, bob, midnight + 1000, "f")});
  const MessageListContext context = message_list_context(state, view, 60);
  EXPECT_FALSE(continues_group(context, 0));
  // The gap is 599999 ms, one short of the ten minutes that break a group.
  EXPECT_TRUE(continues_group(context, 1));
  EXPECT_FALSE(continues_group(context, 2));  // exactly 10 minutes
  EXPECT_FALSE(continues_group(context, 3));  // another sender
  EXPECT_FALSE(continues_group(context, 5));  // across midnight
  // Six messages were opened, so index 6 is one past the end; the answer is false, as it is for
  // index 0, which has nothing before it.
  EXPECT_FALSE(continues_group(context, 6));
}

// Gives the tests one state, theme and image service to change as they go. The service is a
// member, so the pointer that content() puts into the view context stays valid for the whole call.
class ContentTest : public ::testing::Test {
 protected:
  MessageContent content(const core::MessageRecord& m, std::size_t width = 40) {
    const ViewContext context = context_at(theme);
    ViewContext with_images = context;
    with_images.images = &images;
    return message_content_lines(state, m, width, with_images);
  }
  const theme::Theme theme = theme::theme_default_dark();
  AppState state = base_state();
  FixedImages images;
  const ConversationId c = ConversationId::direct(alice);
};

// Bodies are wrapped once and kept across frames; what the lines depend on makes them new.
TEST_F(ContentTest, KeptBodiesFollowEditsWidthsNamesAndThemes) {
  core::MessageRecord m = message(c, alice, noon_ms, "\uFFFC one two three four five six");
  // The placeholder U+FFFC is three bytes long in UTF-8, and the mention's start and length count
  // bytes: it begins at 0 and covers 3.
  m.mentions = {{0, 3, bob}};
  // Read before the first layout, so that just the growth from here on is compared, whatever was
  // wrapped earlier.
  const std::uint64_t made = wrapped_bodies_made();
  EXPECT_EQ(texts(content(m, 12).lines), (std::vector<std::string>{"@Bob one two", "three four", "five six"}));
  EXPECT_EQ(texts(content(m, 12).lines), (std::vector<std::string>{"@Bob one two", "three four", "five six"}));
  EXPECT_EQ(wrapped_bodies_made(), made + 1);  // the second frame wrapped nothing

  // A new width has to wrap again: "two three" fills the 9 cells exactly, while "@Bob one two"
  // needs 12.
  EXPECT_EQ(texts(content(m, 9).lines), (std::vector<std::string>{"@Bob one", "two three", "four five", "six"}));
  m.body = "\uFFFC one two three four five six seven";
  m.edited_at = noon_ms + 1000;
  EXPECT_EQ(texts(content(m, 12).lines), (std::vector<std::string>{"@Bob one two", "three four", "five six", "seven"}));
  // The same length, another text.
  m.body = "\uFFFC ONE TWO THREE FOUR FIVE SIX SEVEN";
  // The edit time hasn't changed either, so the text itself must take part in deciding whether a
  // kept body still fits; going by length and edit time would return the old lines.
  EXPECT_EQ(texts(content(m, 12).lines)[1], "THREE FOUR");

  // The message is untouched, yet the mention shows a name that comes from the recipients. The
  // longer name also moves the break: "@Robert ONE" is 11 cells, and " TWO" no longer fits in 12.
  state.recipients[bob].contact_name = "Robert";
  EXPECT_EQ(texts(content(m, 12).lines)[0], "@Robert ONE");
  theme::Theme light = theme;
  light.text = tui::Colour::rgb(1, 2, 3);
  light.accent = tui::Colour::rgb(4, 5, 6);
  // Text, width and names are the same as before and just the colours differ. Kept lines hold
  // styled spans, so reusing them here would show the old theme.
  const MessageContent lit = message_content_lines(state, m, 12, context_at(light));
  EXPECT_EQ(lit.lines[1].spans[0].style, tui::Style{}.fg(light.text));
  EXPECT_EQ(lit.lines[0].spans[0].style, tui::Style{}.fg(light.accent).add(tui::Modifier::Bold));
}

TEST_F(ContentTest, EmptyDeletedQuotedAndMentions) {
  EXPECT_EQ(texts(content(message(c, alice, 1, std::nullopt)).lines), std::vector<std::string>{"(empty message)"});
  core::MessageRecord deleted = message(c, alice, 1, "secret");
  deleted.deleted = true;
  // The body of a deleted message is withheld while its quote still shows. Line breaks in the
  // quote are folded to one space, so the preview stays on one line.
  deleted.quote = core::QuoteRecord{0, bob, "first\r\n\nsecond"};
  EXPECT_EQ(texts(content(deleted).lines),
            (std::vector<std::string>{"▎ Bob: first second", "This message was deleted"}));
  // A quote without a preview still names its author and puts "…" where the text would be.
  deleted.quote->preview.reset();
  EXPECT_EQ(texts(content(deleted).lines)[0], "▎ Bob: …");

  core::MessageRecord mention = message(c, alice, 1, "hi \uFFFC");
  // "hi " takes bytes 0 to 2, so the placeholder starts at byte 3.
  mention.mentions.push_back({3, 3, me});
  const MessageContent mc = content(mention);
  ASSERT_EQ(mc.lines.size(), 1u);
  ASSERT_EQ(mc.lines[0].spans.size(), 2u);
  EXPECT_EQ(mc.lines[0].spans[0].content, "hi ");
  EXPECT_EQ(mc.lines[0].spans[1].content, "@You");
  // A mention of the account itself is reversed in addition to the accent and bold that other
  // mentions get.
  EXPECT_EQ(mc.lines[0].spans[1].style,
            tui::Style{}.fg(theme.accent).add(tui::Modifier::Bold).add(tui::Modifier::Reversed));
  // A body from a peer cannot reach the terminal with its control characters.
  EXPECT_EQ(texts(content(message(c, alice, 1, "a\x1b[2Jb\u2066c")).lines)[0], "a\uFFFD[2Jb\uFFFDc");
}

TEST_F(ContentTest, TrailingWhiteSpaceThatOverflowsAddsNoEmptyRow) {
  // The word fills the 8 cells exactly. If the three spaces after it were wrapped like text, they
  // would make a second, blank row.
  EXPECT_EQ(texts(content(message(c, alice, 1, "exactly8   "), 8).lines), (std::vector<std::string>{"exactly8"}));
  EXPECT_EQ(texts(content(message(c, alice, 1, "exactly8  \nnext"), 8).lines),
            (std::vector<std::string>{"exactly8", "next"}));
  // A line feed still ends its line; a carriage return still shows.
  EXPECT_EQ(texts(content(message(c, alice, 1, "a\n"), 8).lines), (std::vector<std::string>{"a", ""}));
  // In a body the carriage return turns into U+FFFD, unlike in a quote's preview, where it is
  // folded away with the line feeds.
  EXPECT_EQ(texts(content(message(c, alice, 1, "a\r\nb"), 8).lines), (std::vector<std::string>{"a\uFFFD", "b"}));
}

TEST_F(ContentTest, FilesImagesAndVoiceNotes) {
  core::MessageRecord m = message(c, alice, 1, std::nullopt);
  core::AttachmentRecord file;
  file.backend_id = "f";
  file.content_type = "application/pdf";
  file.file_name = "re\x1bport.pdf";
  file.size = 2000;
  m.attachments.push_back(file);
  // The same record is altered and added a second time; the message holds copies, so the first
  // attachment keeps its name. Without a file name the row falls back to the content type.
  file.file_name.reset();
  file.size = 1048576;
  file.status = core::AttachmentStatus::failed();
  m.attachments.push_back(file);
  EXPECT_EQ(texts(content(m, 60).lines),
            (std::vector<std::string>{"📎 re\uFFFDport.pdf · 2.0 KB · not downloaded (d)",
                                      "📎 application/pdf · 1.0 MB · download failed (d)"}));
  // The key is the message (sent at 1 by Alice) and the attachment's index 0, so the first row
  // changes to "downloading…".
  state.downloads_running.insert({{1, alice}, 0});
  EXPECT_EQ(texts(content(m, 60).lines)[0], "📎 re\uFFFDport.pdf · 2.0 KB · downloading…");
  // A sticker (a WebP without a file name) is named as one.
  core::MessageRecord sticker = message(c, alice, 2, std::nullopt);
  // The file name was removed further up, which is what makes this WebP a sticker, and the status
  // is set back from failed below. 2782 bytes divided by 1024 give "2.7 KB".
  file.content_type = "image/webp";
  file.size = 2782;
  file.status = {};
  sticker.attachments = {file};
  EXPECT_EQ(texts(content(sticker, 60).lines), (std::vector<std::string>{"📎 sticker · 2.7 KB · not downloaded (d)"}));

  // Image room: width-bound and height-bound; sizes near the 32-bit limits don't overflow.
  struct Case {
    std::uint32_t w, h;
    std::uint16_t columns, rows;
  };
  // Pictures are fitted into 40 columns by 14 rows of 10 × 20 pixels. For 1000 × 500 the width
  // decides: 40 columns are 400 pixels, so 200 pixels high, which is 10 rows. For 500 × 1000 the
  // height decides: 14 rows are 280 pixels, so 140 pixels wide, which is 14 columns. In the
  // extreme shapes the short side would shrink to nothing and is held at one cell.
  for (const Case& k :
       {Case{1000, 500, 40, 10}, Case{500, 1000, 14, 14}, Case{4294967295u, 1, 40, 1}, Case{1, 4294967295u, 1, 14}}) {
    core::MessageRecord pic = message(c, alice, 1, std::nullopt);
    core::AttachmentRecord image;
    // The upper case is deliberate input: the picture has to be recognised whatever the case of
    // its content type.
    image.content_type = "image/PNG";
    image.file_name = "p.png";
    image.width = k.w;
    image.height = k.h;
    image.status = core::AttachmentStatus::downloaded("/data/p.png");
    pic.attachments.push_back(image);
    const MessageContent mc = content(pic, 60);
    ASSERT_EQ(mc.image_slots.size(), 1u) << k.w;
    EXPECT_EQ(mc.image_slots[0], (ImageSlot{"/data/p.png", 0, k.columns, k.rows})) << k.w << "x" << k.h;
    // The reserved rows are real lines of the content, next to the one line that describes the
    // file, so the list's height already includes the picture.
    EXPECT_EQ(mc.lines.size(), k.rows + 1u);
  }

  core::MessageRecord voice = message(c, alice, 7, std::nullopt);
  core::AttachmentRecord note;
  note.backend_id = "voice-1";
  note.content_type = "audio/aac";
  note.voice_note = true;
  note.duration_secs = 75;
  note.size = 30000;
  note.status = core::AttachmentStatus::downloaded("/data/v.aac");
  // The spaces and the line break are folded, so the transcript comes out as "hello there" on one
  // row; its source adds the "[local]".
  note.transcript = "  hello \n  there ";
  note.transcript_source = core::TranscriptSource::Local;
  voice.attachments.push_back(note);
  MessageContent vc = content(voice, 60);
  ASSERT_EQ(vc.lines.size(), 2u);
  const std::string line = text_of(vc.lines[0]);
  EXPECT_TRUE(line.starts_with("▶ 1:15 ")) << line;
  EXPECT_TRUE(line.ends_with(" · 29.3 KB")) << line;
  EXPECT_EQ(text_of(vc.lines[1]), "❝hello there❞ [local]");
  // There are 16 bars with levels from 1 to 7, and the first and last are kept low, at 3 or less.
  const std::vector<std::uint8_t> levels = voice_levels(note);
  ASSERT_EQ(levels.size(), 16u);
  EXPECT_LE(levels.front(), 3);
  EXPECT_LE(levels.back(), 3);
  for (std::uint8_t v : levels) EXPECT_TRUE(v >= 1 && v <= 7);
  EXPECT_EQ(voice_levels(note), levels);  // the same bars on every frame

  // Playing at 30 of 60 seconds: the first 8 bars in accent.
  voice.attachments[0].duration_secs = 60;
  // The key has to match the voice message (sent at 7) and its attachment 0, or the row would keep
  // its "▶". The position 30500 ms is cut to "0:30", and 16 bars × 30.5 / 60 is 8.13, cut to 8.
  state.now_playing = NowPlaying{60, {}, {{7, alice}, 0}, c, std::chrono::milliseconds(30500)};
  vc = content(voice, 60);
  ASSERT_GE(vc.lines[0].spans.size(), 3u);
  EXPECT_EQ(vc.lines[0].spans[0].content, "■ 0:30 / 1:00 ");
  EXPECT_EQ(tui::text_width(vc.lines[0].spans[1].content), 8u);
  EXPECT_EQ(vc.lines[0].spans[1].style, tui::Style{}.fg(theme.accent));
  // Too narrow: one truncated span.
  vc = content(voice, 12);
  EXPECT_EQ(vc.lines[0].spans.size(), 1u);
  EXPECT_TRUE(vc.lines[0].spans[0].content.ends_with("…"));
  // 3725 is 3600 + 2 × 60 + 5. Minutes are padded to two digits when hours stand before them, and
  // hours are left out below 3600 seconds.
  EXPECT_EQ(ui::duration_text(3725), "1:02:05");
  EXPECT_EQ(ui::duration_text(59), "0:59");
}

TEST(BubbleGeometry, WidthsPaddingAndShapes) {
  AppState state = base_state();
  const theme::Theme theme = theme::theme_default_dark();
  const ConversationId c = ConversationId::direct(alice);
  const core::MessageRecord in = message(c, alice, 1, "x");
  const core::MessageRecord out = outgoing(c, 1, "x");
  struct Case {
    BubbleStyle style;
    std::size_t width;
    bool outgoing;
    BubbleGeometry expected;
  };
  // At width 100 the text gets 75 cells less what the shape needs around it: 4 for Rounded, 3 for
  // Mixed, 2 for Bar. Narrow areas give up less of their width: at 24 the rounded bubble takes 20
  // cells in all, 16 of them text, and at 10 the bar takes the whole area. At width 2 nothing
  // would be left, so the text is held at one cell. Mixed swaps its two side values with the
  // direction of the message.
  for (const Case& k : {Case{BubbleStyle::Rounded, 100, false, {1, 1, 71, BubbleShape::Rounded}},
                        Case{BubbleStyle::Bar, 100, false, {0, 0, 73, BubbleShape::Bar}},
                        Case{BubbleStyle::Rounded, 24, false, {1, 1, 16, BubbleShape::Rounded}},
                        Case{BubbleStyle::Bar, 10, false, {0, 0, 8, BubbleShape::Bar}},
                        Case{BubbleStyle::Bar, 2, false, {0, 0, 1, BubbleShape::Bar}},
                        Case{BubbleStyle::Mixed, 100, false, {0, 1, 72, BubbleShape::Mixed}},
                        Case{BubbleStyle::Mixed, 100, true, {1, 0, 72, BubbleShape::Mixed}},
                        Case{BubbleStyle::Auto, 100, false, {0, 0, 73, BubbleShape::Bar}}}) {
    state.settings.bubble_style = k.style;
    EXPECT_EQ(bubble_geometry(state, theme, k.outgoing ? out : in, k.width), k.expected) << k.width;
  }
  state.settings.bubble_style = BubbleStyle::Auto;
  // Auto gave Bar in the table above; a terminal reported as kitty turns it into Rounded.
  state.terminal_check.report.kitty = true;
  EXPECT_EQ(bubble_geometry(state, theme, in, 100).shape, BubbleShape::Rounded);
  theme::Theme system = theme;
  // A theme that uses the terminal's own palette takes precedence over that report and brings Auto
  // back to Bar.
  system.terminal_palette = true;
  EXPECT_EQ(bubble_geometry(state, system, in, 100), (BubbleGeometry{0, 0, 73, BubbleShape::Bar}));

  // A long link widens the text, up to the area less the edges and padding.
  state.settings.bubble_style = BubbleStyle::Rounded;
  const std::string link = "https://example.com/" + std::string(70, 'a');  // 90 cells
  const core::MessageRecord linked = message(c, alice, 1, "see " + link + " ok");
  // The 90 cells fit at width 100, where 96 are left after the rounded bubble's 4. At 60 the link
  // is limited to 56 and has to be broken.
  EXPECT_EQ(bubble_text_width(bubble_geometry(state, theme, linked, 100), linked, 100, emoji_mode_of(state)), 90u);
  EXPECT_EQ(bubble_text_width(bubble_geometry(state, theme, linked, 60), linked, 60, emoji_mode_of(state)), 56u);
}

TEST(BubbleGeometry, MetaRowsGoBesideTheLastLineWhenTheyFit) {
  AppState state = base_state();
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext context = context_at(theme);
  const ConversationId c = ConversationId::direct(alice);
  core::MessageRecord m = outgoing(c, noon_ms - 3 * minute_ms, "hello", core::MessageStatus::Read);
  m.edited_at = noon_ms;
  std::vector<tui::Line> lines{tui::Line("hello")};
  // The lines are changed in place and the widest width is returned: 5 for "hello", 2 spaces and
  // 15 for "edited 11:57 ✓✓" make 22, within the 30 allowed. The time is when the message was
  // sent, not when it was edited.
  EXPECT_EQ(bubble_meta_rows(lines, state, m, context, 30, 0), 22u);
  EXPECT_EQ(texts(lines), std::vector<std::string>{"hello  edited 11:57 ✓✓"});
  lines = {tui::Line("hello there")};
  // Here 11 + 2 + 15 is 28, more than 20, so the meta gets a row of its own and is itself the
  // widest at 15.
  EXPECT_EQ(bubble_meta_rows(lines, state, m, context, 20, 0), 15u);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"hello there", "edited 11:57 ✓✓"}));
  // Timestamps off and no selection: a sent message shows "✓" alone.
  state.settings.timestamps = TimestampStyle::Off;
  m = outgoing(c, 1, "hi");
  lines = {tui::Line("hi")};
  // 2 for "hi", 2 spaces and 1 for the mark.
  EXPECT_EQ(bubble_meta_rows(lines, state, m, context, 30, 0), 5u);
  EXPECT_EQ(texts(lines), std::vector<std::string>{"hi  ✓"});
  // No meta: the widest line, at least the minimum.
  lines = {tui::Line("abc")};
  EXPECT_EQ(bubble_meta_rows(lines, state, message(c, alice, 1, "abc"), context, 30, 7), 7u);

  // Trailing spaces are trimmed when they are unstyled and kept when they carry a style.
  // line_finish also empties the builder: the second line starts with "b", with nothing left over
  // from the first.
  LineBuilder builder;
  line_push(builder, "a", tui::Style{}.fg(theme.text));
  line_push(builder, "  ", tui::Style{}.fg(theme.text));
  EXPECT_EQ(text_of(line_finish(builder)), "a  ");  // a styled run keeps its spaces
  line_push(builder, "b  ", {});
  EXPECT_EQ(text_of(line_finish(builder)), "b");
}

// Measures how neighbouring bubbles adopt a common width, given the natural widths the messages
// should have.
class BubbleWidthTest : public ::testing::Test {
 protected:
  // Incoming messages of one sender, a minute apart, each `w` cells of natural width.
  std::vector<std::size_t> matched(const std::vector<std::size_t>& widths) {
    std::vector<core::MessageRecord> messages;
    // A width below 7 can't be asked for: 7 cells go to the meta, and the unsigned subtraction
    // would wrap. The times rise by a minute and end one minute before noon, so the messages stay
    // in one group.
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // Absolute times make the meta "HH:MM" (5 cells, +2 spaces) on the last line.
      messages.push_back(message(c, alice, noon_ms - (widths.size() - i) * minute_ms, std::string(widths[i] - 7, 'x')));
    }
    open(state, c, messages);
    // Built after the chat is opened and on each call, so it sees the new messages and any setting
    // the test has just changed.
    const MessageListContext context = message_list_context(state, view, 100);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < widths.size(); ++i) out.push_back(bubble_matched_width(context, i));
    return out;
  }
  // Rounded and Compact are the settings under which widths are matched; the test below switches
  // each of them away in turn.
  void SetUp() override {
    state.settings.bubble_style = BubbleStyle::Rounded;
    state.settings.density = MessageDensity::Compact;
  }
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext view = context_at(theme);
  AppState state = base_state();
  const ConversationId c = ConversationId::direct(alice);
};

TEST_F(BubbleWidthTest, RunsMatchWithinThreeCells) {
  // The 8 is two cells from its neighbours and grows to 10.
  EXPECT_EQ(matched({10, 8, 10}), (std::vector<std::size_t>{10, 10, 10}));
  EXPECT_EQ(matched({10, 8, 9}), (std::vector<std::size_t>{10, 10, 10}));
  // 20 and 8 are too far apart, so the run breaks there and the last two match on their own at 9.
  EXPECT_EQ(matched({20, 8, 9}), (std::vector<std::size_t>{20, 9, 9}));
  // Neighbours are compared, not the extremes: each step is 3, so the run holds together although
  // 12 and 21 are 9 apart.
  EXPECT_EQ(matched({12, 15, 18, 21}), (std::vector<std::size_t>{21, 21, 21, 21}));
  // A difference of 4 is one too many, and both keep their own width.
  EXPECT_EQ(matched({12, 16}), (std::vector<std::size_t>{12, 16}));
  // Any one of three conditions turns the matching off: the setting itself, the comfortable
  // density or the bar style. Each is put back before the next is tried, so that the result has a
  // single cause.
  state.settings.match_widths = false;
  EXPECT_EQ(matched({10, 8, 10}), (std::vector<std::size_t>{10, 8, 10}));
  state.settings.match_widths = true;
  state.settings.density = MessageDensity::Comfortable;
  EXPECT_EQ(matched({10, 8, 10}), (std::vector<std::size_t>{10, 8, 10}));
  state.settings.density = MessageDensity::Compact;
  state.settings.bubble_style = BubbleStyle::Bar;
  EXPECT_EQ(matched({10, 8, 10}), (std::vector<std::size_t>{10, 8, 10}));
}

}  // namespace
}  // namespace ovla::app::views

namespace ovla::app::views {
namespace {

using namespace testing;

class RowsTest : public ::testing::Test {
 protected:
  // Returns the rows of one message's block, including the date separator if the message opens a
  // new day. The context is rebuilt per call, so settings changed between two calls take effect.
  std::vector<std::string> rows(std::size_t width, std::size_t index) {
    const MessageListContext context = message_list_context(state, view, width);
    return texts(message_block(context, index).lines);
  }
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext view = context_at(theme);
  AppState state = base_state();
  const ConversationId g = ConversationId::group(group_id(2));
};

TEST_F(RowsTest, IrcGeometryFollowsTheAreaWidth) {
  open(state, g);
  struct Case {
    std::size_t width, column, indent, body;
  };
  // The sender column is 6 cells below width 45, 10 from 45 and 14 from 70. The indent is 7 more,
  // for five cells of time and two spaces, and the body gets the rest: 44 - 13 = 31. At width 20
  // that would leave 7, and the body is held at 8.
  for (const Case& c :
       {Case{44, 6, 13, 31}, Case{45, 10, 17, 28}, Case{69, 10, 17, 52}, Case{70, 14, 21, 49}, Case{20, 6, 13, 8}}) {
    const MessageListContext context = message_list_context(state, view, c.width);
    EXPECT_EQ(context.sender_column, c.column) << c.width;
    EXPECT_EQ(context.irc_indent, c.indent) << c.width;
    EXPECT_EQ(context.irc_body_width, c.body) << c.width;
  }
}

TEST_F(RowsTest, IrcRowsNamesTimesTrailersAndReactions) {
  state.settings.layout = MessageLayout::Irc;
  state.settings.timestamps = TimestampStyle::Relative;
  state.recipients[alice].contact_name = "Alexandrina";
  state.recipients[bob].contact_name = "Bob";
  core::MessageRecord edited =
      outgoing(g, noon_ms - 5 * minute_ms - 2000, std::string(15, 'x'), core::MessageStatus::Delivered);
  edited.edited_at = noon_ms;
  // The copies inherit the sender, the edit time and the Delivered status, so they continue the
  // first one's group and show no name.
  core::MessageRecord longer = edited;
  longer.sent_at += 1000;
  longer.body = std::string(16, 'y');
  core::MessageRecord deleted = edited;
  deleted.sent_at += 2000;
  deleted.deleted = true;
  open(state, g,
       {message(g, alice, noon_ms - 20 * minute_ms, "hi"), message(g, bob, noon_ms - 19 * minute_ms, "yo"),
        message(g, bob, noon_ms - 18 * minute_ms, "again"), edited, longer, deleted});
  state.open->messages[2].reactions = {{"👍", alice}, {"👍", me}};
  // Width 40: sender column 6, body 27; the trailer " (edited) ✓✓" is 12 cells.
  EXPECT_EQ(rows(40, 0), (std::vector<std::string>{"──────────────── Today ─────────────────", "  20m Alexa… hi"}));
  // Names are set flush right in the 6 cells of the sender column; the longer name in the row
  // above is cut to the same 6 cells with "…".
  EXPECT_EQ(rows(40, 1), std::vector<std::string>{"  19m    Bob yo"});
  EXPECT_EQ(rows(40, 2), (std::vector<std::string>{"  18m        again", "             👍 2"}));
  // 15 + 12 cells fill the body width exactly and stay on the line; 16 + 12 do not.
  EXPECT_EQ(rows(40, 3), std::vector<std::string>{"   5m    You xxxxxxxxxxxxxxx (edited) ✓✓"});
  // The trailer moves down as a whole and keeps its leading space, so it starts one cell after the
  // indent of 13.
  EXPECT_EQ(rows(40, 4), (std::vector<std::string>{"   5m        yyyyyyyyyyyyyyyy", "              (edited) ✓✓"}));
  // The record still has its edit time, but a deleted message isn't marked as edited. Its 24 cells
  // and the 3 of the mark fill the 27 exactly.
  EXPECT_EQ(rows(40, 5), std::vector<std::string>{"   5m        This message was deleted ✓✓"});
}

// A peer may date a message far past the end of the system clock's nanoseconds (2262): it is shown
// with its date and time as any other, up to the end of the date library's range; past that, as
// a date and time unknown.
TEST_F(RowsTest, MessagesDatedFarAheadShowTheirDateAndTime) {
  state.settings.layout = MessageLayout::Irc;
  state.settings.timestamps = TimestampStyle::Absolute;
  state.recipients[alice].contact_name = "Alice";
  const ConversationId d = ConversationId::direct(alice);
  open(state, d,
       {message(d, alice, 10'000'000'000'000, "in 2286"), message(d, alice, 10'418'934'840'000, "in 2300"),
        message(d, alice, date_range_end_ms + 1, "past 9999"),
        message(d, alice, 9'223'372'036'854'775'807ULL, "the stores' last")});
  // Builds the expected separator with the function under test's own helper, so these checks are
  // about the label and not about the rule around it.
  const auto separator = [](const char* label) { return text_of(separator_line(label, 60, {})); };
  EXPECT_EQ(rows(60, 0),
            (std::vector<std::string>{separator("Saturday, 20 November 2286"), "17:46      Alice in 2286"}));
  EXPECT_EQ(rows(60, 1), (std::vector<std::string>{separator("Thursday, 1 March 2300"), "12:34      Alice in 2300"}));
  EXPECT_EQ(rows(60, 2), (std::vector<std::string>{separator("Unknown date"), "--:--      Alice past 9999"}));
  // Neither this message nor the one before has a date, so no second "Unknown date" separator is
  // drawn. The name does appear again, because the two don't form a group.
  EXPECT_EQ(rows(60, 3), std::vector<std::string>{"--:--      Alice the stores' last"});
}

TEST_F(RowsTest, BubbleRowsSimpleAndOnTheCanvas) {
  state.settings.bubble_style = BubbleStyle::Bar;
  const ConversationId d = ConversationId::direct(alice);
  state.settings.timestamps = TimestampStyle::Off;
  open(state, d, {outgoing(d, noon_ms, "abcdefg")});
  // Content width 10 ("abcdefg", two spaces, "✓") in an area 80 wide: offset 68.
  std::vector<std::string> r = rows(80, 0);
  ASSERT_EQ(r.size(), 2u);
  // The bubble stands at the right edge: 68 + 1 for the padding cell, 10 of content and 1 for the
  // bar make 80. Row 0 is the date separator.
  EXPECT_EQ(r[1], std::string(68, ' ') + " abcdefg  ✓┃");
  state.settings.timestamps = TimestampStyle::Absolute;

  // Two rows, rounded with padding, comfortable: edge rows of quarter blocks with round corners.
  state.settings.bubble_style = BubbleStyle::Rounded;
  state.settings.density = MessageDensity::Comfortable;
  open(state, d, {message(d, alice, noon_ms, "one\ntwo")});
  r = rows(80, 0);
  // The separator, the top edge, two rows of text and the bottom edge.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], "\U0001FBEE▂▂▂▂▂▂▂▂▂▂▂▂\U0001FBED");
  // The time goes on the last line, "two  12:00", which makes the content 10 cells wide; "one" is
  // padded to match. With a space and an edge on either side the bubble is 14 cells.
  EXPECT_EQ(r[2], "▐ one        ▌");
  EXPECT_EQ(r[3], "▐ two  12:00 ▌");
  EXPECT_EQ(r[4],
            "\U0001FBEC\U0001FB82\U0001FB82\U0001FB82\U0001FB82\U0001FB82\U0001FB82\U0001FB82\U0001FB82\U0001FB82"
            "\U0001FB82\U0001FB82\U0001FB82\U0001FBEF");

  // Compact: a reaction ends the run; the next bubble of the sender starts with its own edge.
  state.settings.density = MessageDensity::Compact;
  open(state, d, {message(d, alice, noon_ms, "first"), message(d, alice, noon_ms + 1000, "second")});
  // Set before the context is built. Without it the second message, one second later from the same
  // sender, would be expected to join the first.
  state.open->messages[0].reactions = {{"❤", bob}};
  const MessageListContext context = message_list_context(state, view, 80);
  EXPECT_FALSE(joins_previous(context, 1));
  EXPECT_EQ(texts(message_block(context, 0).lines).back(), " ❤");
  EXPECT_EQ(texts(message_block(context, 1).lines)[0], "");  // the blank row between them
}

}  // namespace
}  // namespace ovla::app::views
