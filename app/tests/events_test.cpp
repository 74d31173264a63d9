/*
 * Fixes the order of the alternatives in the effect, request and event variants at compile time,
 * and checks at run time how effects are printed and named. The compile-time part finds a type's
 * position with a small template and compares it with a written number, so a reordered list stops
 * the build. The run-time part covers two printed forms: the full one used to compare effects in
 * tests, and the one for logs, which replaces people's text with its length. It also checks which
 * effects count as storage work.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/events/print.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {
namespace {

// The index of T among the alternatives of a variant.
template <typename T, typename V>
struct index_of;
// Marks each alternative as equal to T or not and takes the position of the first match. The
// primary template has no body, so asking about something other than a variant doesn't compile.
template <typename T, typename... Ts>
struct index_of<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    // A type that isn't an alternative gets the number of alternatives, one past the last
    // position. For BackendRequest that is 12, which matches none of the positions asserted below,
    // so a wrong type fails the assertion.
    return sizeof...(Ts);
  }();
};
// Shorthand for the assertions: kind<request::SendTyping, BackendRequest> is 7.
template <typename T, typename V>
constexpr std::size_t kind = index_of<T, V>::value;

using namespace effect;
// The size is needed beside the positions: an alternative added at the end moves no other one, so
// the positions alone would still hold. With 44 alternatives the last position is 43.
static_assert(std::variant_size_v<Effect> == 44);
// Inserting an alternative in the middle shifts every later one. A new effect placed at the end
// therefore needs one more line here and a higher size, while one placed earlier means renumbering
// all that follow.
static_assert(
    kind<LoadStartup, Effect> == 0 && kind<LoadMessages, Effect> == 1 && kind<LoadOlderMessages, Effect> == 2 &&
    kind<LoadMessagesAround, Effect> == 3 && kind<SearchMessages, Effect> == 4 &&
    kind<LoadMessageDetail, Effect> == 5 && kind<StoreBackendEvent, Effect> == 6 && kind<SaveAttachment, Effect> == 7 &&
    kind<MarkConversationRead, Effect> == 8 && kind<MarkMessagesRead, Effect> == 9 &&
    kind<ExpireMessages, Effect> == 10 && kind<DropExpiredMarks, Effect> == 11 &&
    kind<SaveConversationState, Effect> == 12 && kind<SaveLastOpenConversation, Effect> == 13 &&
    kind<StoreNickname, Effect> == 14 && kind<SaveRecentReactions, Effect> == 15 &&
    kind<LoadUpdateState, Effect> == 16 && kind<SaveUpdateState, Effect> == 17 &&
    kind<StartUpdateCheck, Effect> == 18 && kind<SaveSetting, Effect> == 19 && kind<BackendRequest, Effect> == 20 &&
    kind<CopyToClipboard, Effect> == 21 && kind<OpenFile, Effect> == 22 && kind<effect::OpenLink, Effect> == 23 &&
    kind<PlayVoiceNote, Effect> == 24 && kind<StopPlayback, Effect> == 25 && kind<SaveToDownloads, Effect> == 26 &&
    kind<ListFolder, Effect> == 27 && kind<ProbeTranscriber, Effect> == 28 && kind<AttachFile, Effect> == 29 &&
    kind<ResolvePastedPath, Effect> == 30 && kind<CheckTerminal, Effect> == 31 && kind<PasteImage, Effect> == 32 &&
    kind<Bell, Effect> == 33 && kind<Notify, Effect> == 34 && kind<RemoveExpiredFiles, Effect> == 35 &&
    kind<EscIdle, Effect> == 36 && kind<ListFilesToRemove, Effect> == 37 && kind<ForgetRemovedFiles, Effect> == 38 &&
    kind<ListDownload, Effect> == 39 && kind<ListSend, Effect> == 40 && kind<LoadConversations, Effect> == 41 &&
    kind<FindUnreadLeaving, Effect> == 42 && kind<FindReadReach, Effect> == 43);

// BackendRequest is a variant of its own and at the same time the alternative at position 20 of
// Effect. Its 12 requests are numbered from 0 again, independently of the effects around them.
static_assert(std::variant_size_v<BackendRequest> == 12);
static_assert(kind<request::SendMessage, BackendRequest> == 0 && kind<request::SendReaction, BackendRequest> == 1 &&
              kind<request::EditMessage, BackendRequest> == 2 && kind<request::DeleteMessage, BackendRequest> == 3 &&
              kind<request::FetchAttachment, BackendRequest> == 4 && kind<request::Transcribe, BackendRequest> == 5 &&
              kind<request::SendReadReceipts, BackendRequest> == 6 && kind<request::SendTyping, BackendRequest> == 7 &&
              kind<request::SetExpireTimer, BackendRequest> == 8 &&
              kind<request::ForgetMessages, BackendRequest> == 9 &&
              kind<request::ForgetReadSyncs, BackendRequest> == 10 &&
              kind<request::StopTranscription, BackendRequest> == 11);

// The 50 events run from 0 to 49. As with the effects, the size catches an addition at the end and
// the positions catch an insertion or a swap.
static_assert(std::variant_size_v<AppEvent> == 50);
static_assert(kind<event::Terminal, AppEvent> == 0 && kind<event::Backend, AppEvent> == 1 &&
              kind<event::StoreLoaded, AppEvent> == 2 && kind<event::MessagesLoaded, AppEvent> == 3 &&
              kind<event::OlderMessagesLoaded, AppEvent> == 4 && kind<event::MessagesAroundLoaded, AppEvent> == 5 &&
              kind<event::SearchResults, AppEvent> == 6 && kind<event::MessageDetailLoaded, AppEvent> == 7 &&
              kind<event::SendResult, AppEvent> == 8 && kind<event::ReactionResult, AppEvent> == 9 &&
              kind<event::EditResult, AppEvent> == 10 && kind<event::DeleteResult, AppEvent> == 11 &&
              kind<event::DownloadResult, AppEvent> == 12 && kind<event::TranscriptionResult, AppEvent> == 13 &&
              kind<event::SaveResult, AppEvent> == 14 && kind<event::TranscriberProbed, AppEvent> == 15 &&
              kind<event::FolderListed, AppEvent> == 16 && kind<event::AttachReady, AppEvent> == 17 &&
              kind<event::PastedPathResolved, AppEvent> == 18 && kind<event::ImagePasted, AppEvent> == 19 &&
              kind<event::ClipboardWaiting, AppEvent> == 20 && kind<event::ClipboardReplyDrained, AppEvent> == 21 &&
              kind<event::PlaybackEnded, AppEvent> == 22 && kind<event::OpenResult, AppEvent> == 23 &&
              kind<event::Notice, AppEvent> == 24 && kind<event::TerminalChecked, AppEvent> == 25 &&
              kind<event::GraphicsAnswered, AppEvent> == 26 && kind<event::ConfigRead, AppEvent> == 27 &&
              kind<event::ConfigFileChanged, AppEvent> == 28 && kind<event::SettingSaveResult, AppEvent> == 29 &&
              kind<event::ThemesChanged, AppEvent> == 30 && kind<event::Drawn, AppEvent> == 31 &&
              kind<event::StorageFailed, AppEvent> == 32 && kind<event::ReadMarked, AppEvent> == 33 &&
              kind<event::NextExpiry, AppEvent> == 34 && kind<event::MessagesExpired, AppEvent> == 35 &&
              kind<event::MessagesDue, AppEvent> == 36 && kind<event::ConversationsReloaded, AppEvent> == 37 &&
              kind<event::MessagesForgotten, AppEvent> == 38 && kind<event::ExpireTimerSet, AppEvent> == 39 &&
              kind<event::UpdateState, AppEvent> == 40 && kind<event::Tick, AppEvent> == 41 &&
              kind<event::Quit, AppEvent> == 42 && kind<event::FilesToRemove, AppEvent> == 43 &&
              kind<event::FilesRemoved, AppEvent> == 44 && kind<event::DownloadListed, AppEvent> == 45 &&
              kind<event::SendListed, AppEvent> == 46 && kind<event::SendStarted, AppEvent> == 47 &&
              kind<event::UnreadLeaving, AppEvent> == 48 && kind<event::ReadReached, AppEvent> == 49);

// For these three just the number of alternatives is fixed; two of them changing places would not
// be noticed here. The member is named inside decltype, which looks at its type and needs no
// object.
static_assert(std::variant_size_v<decltype(Overlay::kind)> == 11);
static_assert(std::variant_size_v<decltype(MessageAction::kind)> == 18);
static_assert(std::variant_size_v<decltype(PalettePayload::kind)> == 17);

// Sets the first and last bytes and leaves the rest zero, so that 0xab prints as
// ab000000-0000-0000-0000-000000000001. Different arguments give different ids that are easy to
// tell apart in a failure.
core::Uuid uuid(std::uint8_t first) {
  core::Uuid u{};
  u[0] = first;
  u[15] = 1;
  return u;
}

// Each sample shows a rule of the format. Unset values print as none, text is quoted with inner
// quotes escaped, numbers stand bare, and a message is written as its time, a slash and its
// author. A backend request names both the effect and the request inside it.
TEST(EffectPrint, OneReadableLinePerEffect) {
  const ServiceId alice = ServiceId::aci(uuid(0xab));
  const ConversationId chat = ConversationId::direct(alice);
  ConversationState state;
  state.draft = "see \"you\"";
  state.pinned = 2;
  const std::vector<Effect> effects = {
      LoadMessages{chat},
      SaveConversationState{chat, state},
      BackendRequest{request::SendTyping{chat, true}},
      SaveSetting{"messages.layout", SettingValue::text("irc")},
      SaveSetting{"voice.transcribe_max_secs", SettingValue::integer(60)},
      StoreNickname{alice, std::nullopt},
      BackendRequest{request::SendReadReceipts{{MessageKey{1000, alice}}}},
      StoreBackendEvent{core::BackendEvent{core::BackendEvent::Reaction{chat, alice, MessageKey{7, alice}, "👍"}}},
      EscIdle{},
  };
  const std::string a = "ab000000-0000-0000-0000-000000000001";
  const std::vector<std::string> expected = {
      "LoadMessages conversation=direct:" + a,
      "SaveConversationState conversation=direct:" + a +
          " state={hidden=false archived=false pinned=2 muted_until=none draft=\"see \\\"you\\\"\" allowed=false "
          "mentions_only=false remote_transcription=false}",
      "BackendRequest SendTyping conversation=direct:" + a + " stopped=true",
      "SaveSetting key=\"messages.layout\" value=\"irc\"",
      "SaveSetting key=\"voice.transcribe_max_secs\" value=60",
      "StoreNickname person=" + a + " nickname=none",
      "BackendRequest SendReadReceipts messages=[1000/" + a + "]",
      "StoreBackendEvent event=Reaction direct:" + a + " 7/" + a + " by=" + a + " emoji=\"👍\"",
      "EscIdle",
  };
  // Compares the whole list, so the printed lines must also keep the order of the effects.
  EXPECT_EQ(effects_print(effects), expected);
  // The positions refer to the list above: 1 is the saved conversation state, 2 the typing
  // request. Adding a sample before them means changing both.
  EXPECT_TRUE(effect_is_storage(effects[1]));
  EXPECT_FALSE(effect_is_storage(effects[2]));
}

// Taking a storage effect moves it into a narrower type, and any other kind gives an empty result.
// The value has to survive that move, which the conversation compared below shows.
TEST(StorageEffect, TakesTheStorageKindsWithTheirValuesAndNothingElse) {
  const ConversationId chat = ConversationId::direct(ServiceId::aci(uuid(0xab)));
  auto load = storage_effect_take(Effect(effect::LoadMessages{chat}));
  ASSERT_TRUE(load);
  // Stops the test here on a wrong kind, as std::get would otherwise throw.
  ASSERT_TRUE(std::holds_alternative<effect::LoadMessages>(*load));
  EXPECT_EQ(std::get<effect::LoadMessages>(*load).conversation, chat);
  EXPECT_TRUE(storage_effect_take(Effect(effect::SaveUpdateState{})));
  // SaveSetting is in the list because its name suggests storage although it isn't counted as
  // such. Each effect is copied into the loop variable, which makes it free to be moved from.
  for (Effect other : {Effect(effect::SaveSetting{}), Effect(effect::Bell{}), Effect(effect::EscIdle{})}) {
    // Asked before the effect is moved, because its contents can't be relied on afterwards.
    EXPECT_FALSE(effect_is_storage(other));
    EXPECT_FALSE(storage_effect_take(std::move(other)));
  }
}

// Message bodies, drafts, quotes and copied or pasted text give way to their length in bytes,
// while ids, times, paths and a notification's title stay readable. The pasted text shows the
// count: the path has 12 characters and its two quotes make 14.
TEST(EffectPrint, LogSafeFormElidesWhatPeopleWroteOrCopied) {
  const ServiceId alice = ServiceId::aci(uuid(0xab));
  const ConversationId chat = ConversationId::direct(alice);
  const std::string a = "ab000000-0000-0000-0000-000000000001";
  ConversationState state;
  state.draft = "my draft";
  // Has a body and a quote, so both texts must be elided separately: 11 bytes for "hello there"
  // and 6 for "quoted". The quoted message's time and author remain, since they identify it
  // without telling what it said.
  request::SendMessage send{chat, 5,  "hello there",
                            {},   {}, request::SendMessage::Quote{"quoted", MessageKey{4, alice}}};
  // Pairs an effect with its line for the log.
  struct Row {
    Effect effect;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {SaveConversationState{chat, state},
       "SaveConversationState conversation=direct:" + a +
           " state={hidden=false archived=false pinned=none muted_until=none draft=<elided 8 bytes> allowed=false "
           "mentions_only=false remote_transcription=false}"},
      {BackendRequest{send}, "BackendRequest SendMessage conversation=direct:" + a +
                                 " sent_at=5 body=<elided 11 bytes> mentions=[] attachments=[] quote=4/" + a +
                                 ":<elided 6 bytes>"},
      {BackendRequest{request::EditMessage{chat, 5, alice, "fixed", {}, 6}},
       "BackendRequest EditMessage conversation=direct:" + a + " sent_at=5 own_id=" + a +
           " body=<elided 5 bytes> mentions=[] edited_at=6"},
      {StoreBackendEvent{core::BackendEvent{core::BackendEvent::Edit{chat, MessageKey{7, alice}, 8, "new text", {}}}},
       "StoreBackendEvent event=Edit direct:" + a + " 7/" + a + " body=<elided 8 bytes>"},
      {CopyToClipboard{"secret"}, "CopyToClipboard text=<elided 6 bytes>"},
      {ResolvePastedPath{"'/tmp/a b.png'", "/tmp/a b.png"},
       "ResolvePastedPath text=<elided 14 bytes> path=\"/tmp/a b.png\""},
      {Notify{"Alice", "see you"}, "Notify title=\"Alice\" body=<elided 7 bytes>"},
      {LoadMessages{chat}, "LoadMessages conversation=direct:" + a},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(effect_print_log_safe(row.effect), row.expected);
    // The test form keeps the texts.
    EXPECT_EQ(effect_print(row.effect).find("elided"), std::string::npos);
  }
  // The check in the loop would also pass if the full form dropped the text altogether; this one
  // proves that the text is there.
  EXPECT_NE(effect_print(Effect{CopyToClipboard{"secret"}}).find("\"secret\""), std::string::npos);
}

TEST(EventKinds, Names) {
  EXPECT_EQ(app_event_kind_name(AppEvent{event::Tick{}}), "Tick");
  // The name is that of the outer event; the paste inside it does not show.
  EXPECT_EQ(app_event_kind_name(AppEvent{event::Terminal{terminal::Paste{"x"}}}), "Terminal");
  EXPECT_EQ(effect_kind_name(Effect{LoadStartup{}}), "LoadStartup");
  // Kinds beside one another and at the ends of their variants.
  EXPECT_EQ(app_event_kind_name(AppEvent{event::GraphicsAnswered{}}), "GraphicsAnswered");
  // These three events hold positions 26, 27 and 28, so a table of names shifted by one would give
  // a neighbour's name and fail.
  EXPECT_EQ(app_event_kind_name(AppEvent{event::ConfigRead{}}), "ConfigRead");
  EXPECT_EQ(app_event_kind_name(AppEvent{event::ConfigFileChanged{std::string()}}), "ConfigFileChanged");
  EXPECT_EQ(app_event_kind_name(AppEvent{event::Quit{}}), "Quit");
  EXPECT_EQ(effect_kind_name(Effect{EscIdle{}}), "EscIdle");
  // A request is named by its own kind, without the name of the effect that carries it.
  EXPECT_EQ(backend_request_kind_name(BackendRequest{request::SendTyping{}}), "SendTyping");
}

}  // namespace
}  // namespace ovla::app
