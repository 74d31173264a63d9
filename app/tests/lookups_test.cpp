#include "app/state/lookups.hpp"

#include <gtest/gtest.h>

#include "app/tests/fixtures.hpp"

namespace ovla::app {
namespace {

using namespace testing;

class Names : public ::testing::Test {
 protected:
  Names() { state.own_id = me; }
  void refresh() { shared_names_refresh(state); }

  AppState state;
  ServiceId me = person(0x01);
  ServiceId ann = person(0xab, 0x12);
  ServiceId other_ann = person(0xcd, 0x34);
  ServiceId nobody = person(0x9f, 0x0e);
};

TEST_F(Names, Fallbacks) {
  state.recipients[ann] = contact("  Ann  ");
  state.recipients[person(2)] = contact("   ", " Bea ");
  state.recipients[person(3)] = contact(std::nullopt, std::nullopt, "+15550100");
  ConversationRow titled = row(direct(person(4)));
  titled.name = " Row Title ";
  titled.phone = "+15550199";
  state.conversations.push_back(titled);
  ConversationRow phoned = row(direct(person(5)));
  phoned.phone = "+15550111";
  state.conversations.push_back(phoned);
  state.nicknames[person(2)] = "Bee";
  refresh();

  EXPECT_EQ(recipient_display_name(state, me), "You");
  EXPECT_EQ(recipient_display_name(state, ann), "Ann");
  EXPECT_EQ(recipient_display_name(state, person(2)), "Bee");  // the nickname wins
  state.nicknames.clear();
  EXPECT_EQ(recipient_display_name(state, person(2)), "Bea");  // blank contact name falls through
  EXPECT_EQ(recipient_display_name(state, person(3)), "+15550100");
  EXPECT_EQ(recipient_display_name(state, person(4)), " Row Title ");  // row titles are not trimmed
  EXPECT_EQ(recipient_display_name(state, person(5)), "+15550111");
  EXPECT_EQ(recipient_display_name(state, nobody), "9f0e0000");
  EXPECT_EQ(recipient_name(state, nobody), std::nullopt);
  EXPECT_EQ(short_id(ann, 4), "ab12");
}

TEST_F(Names, SharedNamesGetAShortIdIgnoringCase) {
  state.recipients[ann] = contact("Ann");
  state.recipients[other_ann] = contact("Ann");
  refresh();
  EXPECT_EQ(recipient_display_name(state, ann), "Ann · ab12");
  EXPECT_EQ(recipient_display_name(state, other_ann), "Ann · cd34");

  // A third whose name differs only in case makes all three carry the suffix; a name shared
  // through a nickname counts too, and Unicode case is folded.
  state.recipients[nobody] = contact("ANN");
  state.recipients[person(7)] = contact("Émile");
  state.recipients[person(8)] = contact(std::nullopt);
  state.nicknames[person(8)] = "émile";
  state.nicknames[person(0x7e)] = "ANN";  // a nickname of someone unknown does not count
  refresh();
  EXPECT_EQ(recipient_display_name(state, nobody), "ANN · 9f0e");
  EXPECT_EQ(recipient_display_name(state, person(7)), "Émile · 0700");
  EXPECT_EQ(state.shared_names, (std::set<std::string>{"ann", "émile"}));

  // The account takes part like anyone else but is always "You".
  state.recipients[me] = contact("Zed");
  state.recipients[person(9)] = contact("Zed");
  refresh();
  EXPECT_EQ(recipient_display_name(state, me), "You");
  EXPECT_EQ(recipient_display_name(state, person(9)), "Zed · 0900");
}

TEST_F(Names, Conversations) {
  const GroupId known = group_id(1), titled = group_id(2), unknown = group_id(3);
  state.groups[known] = {"Climbing", {ann}};
  state.groups[titled] = {"Old title", {}};
  ConversationRow r = row(ConversationId::group(titled));
  r.name = "Row title";
  state.conversations.push_back(r);
  state.recipients[ann] = contact("Ann");
  EXPECT_EQ(conversation_display_name(state, ConversationId::group(known)), "Climbing");
  EXPECT_EQ(conversation_display_name(state, ConversationId::group(titled)), "Row title");
  EXPECT_EQ(conversation_display_name(state, ConversationId::group(unknown)), "Unnamed group");
  EXPECT_EQ(conversation_display_name(state, direct(ann)), "Ann");
  EXPECT_EQ(conversation_display_name(state, direct(me)), "You");
}

TEST_F(Names, MessageTexts) {
  state.recipients[ann] = contact("Ann");
  core::MessageRecord m;
  m.body = "hi \xEF\xBF\xBC and \xEF\xBF\xBC!";  // two U+FFFC placeholders
  m.mentions = {{3, 3, ann}, {11, 3, me}, {4, 0, ann}, {12, 5, ann}};
  EXPECT_EQ(message_body_text(state, m), "hi @Ann and @You!");
  EXPECT_EQ(message_text(state, m), "hi @Ann and @You!");

  core::MessageRecord voice;
  core::AttachmentRecord a;
  voice.attachments = {a, a};
  voice.attachments[1].transcript = "  hello \n  there ";
  EXPECT_EQ(message_body_text(state, voice), "");
  EXPECT_EQ(message_text(state, voice), "hello there");
  voice.attachments[0].transcript = " ";
  EXPECT_EQ(message_text(state, voice), std::nullopt);  // the first transcript is blank
  voice.body = "";
  EXPECT_EQ(message_text(state, voice), "");  // an empty body is still a body
}

TEST(Lookups, FocusedConversation) {
  AppState state;
  EXPECT_EQ(focused_conversation(state), std::nullopt);
  const ConversationId a = direct(person(1)), b = direct(person(2)), empty = direct(person(3));
  state.conversations = {row(empty, std::nullopt), row(a), row(b)};
  EXPECT_EQ(focused_conversation(state), a);  // the first listed row: the empty one is not listed
  state.list_selection = b;
  EXPECT_EQ(focused_conversation(state), b);
  state.list_selection = empty;
  EXPECT_EQ(focused_conversation(state), a);
  state.conversations[2].state.archived = true;
  state.list_selection = b;
  EXPECT_EQ(focused_conversation(state), a);  // b is in the archive, not in this view
  state.list_view = ListView::Archive;
  EXPECT_EQ(focused_conversation(state), b);
}

TEST(Lookups, SectionsAndListing) {
  AppState state;
  ConversationRow pinned = row(direct(person(1)), std::nullopt);
  pinned.state.pinned = 0;
  ConversationRow waiting = row(direct(person(2)));
  ConversationRow allowed = row(direct(person(3)), std::nullopt);
  allowed.state.allowed = true;
  ConversationRow hidden_archived = row(direct(person(4)));
  hidden_archived.state.hidden = hidden_archived.state.archived = true;
  state.conversations = {pinned, waiting, allowed, hidden_archived};
  EXPECT_EQ(row_section(waiting, false), ListSection::Chats);
  EXPECT_EQ(row_section(waiting, true), ListSection::Waiting);
  EXPECT_EQ(row_section(hidden_archived, true), ListSection::Archived);
  EXPECT_EQ(listed_rows(state, ListSection::Pinned, std::nullopt).size(), 1u);  // pinned rows are listed
  EXPECT_EQ(listed_rows(state, ListSection::Chats, std::nullopt).size(), 1u);   // empty and not allowed
  state.allowlist_mode = true;
  EXPECT_EQ(listed_rows(state, ListSection::Chats, std::nullopt).size(), 1u);  // allowed now listed
  EXPECT_EQ(listed_rows(state, ListSection::Waiting, std::nullopt).size(), 1u);
  state.allowlist_mode = false;
  EXPECT_EQ(listed_rows(state, ListSection::Chats, allowed.id).size(), 2u);  // the kept conversation
}

// Listing every section in one walk gives each section exactly what listing it alone gives.
TEST(Lookups, ListedSectionsMatchEachSectionListedAlone) {
  AppState state;
  ConversationRow pinned = row(direct(person(1)), std::nullopt);
  pinned.state.pinned = 0;
  ConversationRow archived_pinned = row(direct(person(2)));
  archived_pinned.state.archived = true;
  archived_pinned.state.pinned = 1;
  ConversationRow hidden = row(direct(person(3)), std::nullopt);
  hidden.state.hidden = true;
  ConversationRow allowed_quiet = row(direct(person(4)), std::nullopt);
  allowed_quiet.state.allowed = true;
  ConversationRow quiet = row(direct(person(5)), std::nullopt);
  state.conversations = {row(direct(person(6))), pinned, archived_pinned,       hidden,
                         allowed_quiet,          quiet,  row(direct(person(7)))};
  const std::vector<std::optional<ConversationId>> kept = {std::nullopt, quiet.id, hidden.id};
  for (const bool allowlist : {false, true}) {
    state.allowlist_mode = allowlist;
    for (const std::optional<ConversationId>& k : kept) {
      const ListedSections listed = listed_sections(state, k);
      for (ListSection section : {ListSection::Pinned, ListSection::Chats, ListSection::Archived, ListSection::Hidden,
                                  ListSection::Waiting}) {
        EXPECT_EQ(listed[section], listed_rows(state, section, k))
            << "allowlist " << allowlist << ", section " << int(section) << ", kept " << k.has_value();
      }
    }
  }
}

TEST(Lookups, UnreadTotal) {
  const auto with = [](std::uint32_t unread, auto change) {
    ConversationRow r = row(direct(person(1)));
    r.unread_count = unread;
    change(r);
    return r;
  };
  const std::vector<ConversationRow> rows = {
      with(1, [](ConversationRow&) {}),
      with(2, [](ConversationRow& r) { r.state.muted_until = 5000; }),
      with(4, [](ConversationRow& r) { r.state.notify = NotifyMode::Mentions; }),
      with(8, [](ConversationRow& r) { r.state.archived = true; }),
      with(16, [](ConversationRow& r) { r.state.pinned = 1; }),
      with(32, [](ConversationRow& r) { r.state.allowed = true; }),
  };
  std::vector<const ConversationRow*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  EXPECT_EQ(unread_total(false, 4999, 100, ptrs), 100u + 1 + 16 + 32);  // muted until 5000
  EXPECT_EQ(unread_total(false, 5000, 0, ptrs), 1u + 2 + 16 + 32);      // the mute ended
  EXPECT_EQ(unread_total(true, 5000, 0, ptrs), 16u + 32);               // only pinned or allowed
}

TEST(Lookups, BusyWork) {
  AppState state;
  const AttachmentKey running{{10, person(1)}, 0}, queued{{10, person(1)}, 1}, idle{{11, person(1)}, 1};
  state.downloads_running.insert(running);
  state.download_queue.push_back(BackendRequest{request::FetchAttachment{queued, direct(person(1)), {}, {}}});
  state.transcriptions_running.insert(idle);
  EXPECT_TRUE(download_busy(state, running));
  EXPECT_TRUE(download_busy(state, queued));
  EXPECT_FALSE(download_busy(state, idle));
  EXPECT_TRUE(transcription_busy(state, idle));
  EXPECT_FALSE(transcription_busy(state, running));
}

TEST(Lookups, ColourMode) {
  AppState state;
  state.colour_depth = theme::ColourDepth::Ansi16;
  EXPECT_EQ(colour_mode_resolve(state), 2);
  state.settings.colours = ColourMode::Colours256;
  EXPECT_EQ(colour_mode_resolve(state), 1);
  state.palette.emplace();
  state.palette->preview = SettingChoice{SettingChoice::Kind::Colours, std::uint8_t{1}};
  EXPECT_EQ(colour_mode_resolve(state), 0);
  state.palette->preview = SettingChoice{SettingChoice::Kind::Layout, std::uint8_t{1}};
  EXPECT_EQ(colour_mode_resolve(state), 1);
}

}  // namespace
}  // namespace ovla::app
