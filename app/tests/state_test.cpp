/*
 * Pins the values that the application state and an open conversation start from and the order
 * their keys sort in, so that a changed default or comparison shows up here.
 */
#include <gtest/gtest.h>

#include "app/state/app_state.hpp"

namespace ovla::app {
namespace {

TEST(AppState, Defaults) {
  const AppState s;
  EXPECT_TRUE(s.conversations.empty());
  EXPECT_EQ(s.list_view, ListView::Chats);
  EXPECT_FALSE(s.list_selection);
  EXPECT_TRUE(s.show_list);
  EXPECT_FALSE(s.show_info);
  EXPECT_FALSE(s.allowlist_mode);
  EXPECT_EQ(s.list_scroll, 0u);
  EXPECT_TRUE(s.list_reveal);
  EXPECT_TRUE(s.recent_commands.empty());
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.focus, Pane::Input);
  EXPECT_FALSE(s.overlay);
  EXPECT_FALSE(s.palette);
  EXPECT_EQ(s.footer, FooterNotice{});
  EXPECT_FALSE(s.interrupt_pending);
  EXPECT_FALSE(s.palette_value_text);
  EXPECT_EQ(s.settings, SettingsRecord{});
  EXPECT_EQ(s.settings.theme, "ovla-dark");
  EXPECT_EQ(s.bindings, default_keybindings());
  // The count pins the size of the built-in key table too, because the comparison above would
  // still hold after a binding was added or lost.
  EXPECT_EQ(s.bindings.size(), 104u);
  EXPECT_TRUE(s.config_problems.empty());
  EXPECT_TRUE(s.recent_reactions.empty());
  EXPECT_EQ(s.attachments_dir, "attachments");
  EXPECT_EQ(s.config_path, "");
  EXPECT_FALSE(s.under_mosh);
  EXPECT_EQ(s.graphics, GraphicsProtocol::None);
  EXPECT_TRUE(s.terminal_focused);
  EXPECT_FALSE(s.redraw_requested);
  EXPECT_EQ(s.layout_memory.palette_rows_visible, 10u);
  EXPECT_EQ(s.connection, core::ConnectionState::Connecting);
  EXPECT_TRUE(s.snapshot_pending);
  EXPECT_TRUE(s.queued_events.empty());
  EXPECT_EQ(s.last_local_ts, 0u);
  EXPECT_FALSE(s.last_notified_at);
  EXPECT_FALSE(s.update_state.next_check_at);
  EXPECT_FALSE(s.update_state.latest);
  EXPECT_FALSE(s.quit_requested);
  EXPECT_TRUE(s.typing.empty());
  EXPECT_TRUE(s.downloads_running.empty());
  EXPECT_TRUE(s.download_queue.empty());
  EXPECT_FALSE(s.now_playing);
  EXPECT_FALSE(s.paste_pending);
}

TEST(OpenConversation, DefaultsOnOpening) {
  const OpenConversation o;
  EXPECT_FALSE(o.compose_mode.is_editing());
  // A new conversation waits for its first page while has_older is still false, so that false
  // doesn't yet prove that there are no older messages.
  EXPECT_TRUE(o.first_page_pending);
  EXPECT_FALSE(o.has_older);
  EXPECT_FALSE(o.older_page_pending);
  EXPECT_FALSE(o.draft_dirty());
  EXPECT_EQ(o.input, InputLine{});
  EXPECT_EQ(o.mention_choice, 0u);
  EXPECT_EQ(o.new_below, 0u);
}

TEST(Keys, MessageKeyOrder) {
  core::Uuid low{}, high{};
  // Both UUIDs are all zero apart from the first byte of high, so high is the greater one in byte
  // order.
  high[0] = 1;
  // sent_at first, then ACI before PNI, then the UUID bytes.
  EXPECT_LT((MessageKey{1, ServiceId::pni(low)}), (MessageKey{2, ServiceId::aci(low)}));
  // The ACI side has the greater UUID here and still comes first, which shows that the kind is
  // compared before the bytes.
  EXPECT_LT((MessageKey{1, ServiceId::aci(high)}), (MessageKey{1, ServiceId::pni(low)}));
  EXPECT_LT((MessageKey{1, ServiceId::aci(low)}), (MessageKey{1, ServiceId::aci(high)}));
  // Within one message the attachment's number decides.
  EXPECT_LT((AttachmentKey{{1, ServiceId::aci(low)}, 0}), (AttachmentKey{{1, ServiceId::aci(low)}, 1}));
}

}  // namespace
}  // namespace ovla::app
