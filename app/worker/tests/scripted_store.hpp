/*
 * Answers the worker's store calls at once from public fields, without awaiting anything. A call
 * builds a text from its name and some of its arguments, then ends in answer() if it returns a
 * value or in done() if it does not. Both record the text before they consult fails(), so a failed
 * call still shows up in calls. Scripted replies are copied out and stay for the next call, except
 * that expire_due uses up its batches one by one.
 */
#pragma once
// A store handle for the worker's tests: app_state entries in a map, scripted replies for the
// reads, every call recorded, and a failure that can be set for one operation or for all (as
// when the store task has ended).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/store/request.hpp"
#include "core/store/rows.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::app::testing {

class ScriptedStore {
 public:
  template <class T>
  using Reply = platform::runtime::Task<core::StoreResult<T>>;

  std::map<std::string, std::string> app_state;
  std::vector<core::ConversationRow> rows;
  std::vector<core::MessageRecord> messages;
  std::vector<core::SearchHit> hits;
  std::vector<core::ReceiptRecord> receipts;
  std::vector<core::UnreadDecrease> decreases;
  std::optional<std::uint64_t> next;                   // next_expiry's answer
  std::vector<std::vector<core::ExpiredMessage>> due;  // expire_due's answers in turn, then none
  std::vector<core::ExpiredMessage> unforgotten;       // expired_unforgotten's answer
  std::vector<std::string> listed_files;               // files_to_remove's answer
  std::vector<std::string> calls;                      // "name arguments" of each call, in order
  std::optional<std::string> fail_on;                  // the call that fails, by name; "*" for every call
  std::optional<std::string> fail_on_key;              // app_state calls for this key fail

  Reply<std::vector<core::ConversationRow>> load_conversations() { co_return answer("load_conversations", rows); }
  Reply<std::vector<core::MessageRecord>> messages_before(core::ConversationId, std::uint32_t limit,
                                                          std::optional<core::MessageRef> cursor) {
    // Only the presence of a cursor is recorded, not its position: a first page reads
    // "messages_before 200", an older one "messages_before 200 cursor".
    co_return answer("messages_before " + std::to_string(limit) + (cursor ? " cursor" : ""), messages);
  }
  Reply<std::vector<core::MessageRecord>> messages_around(core::ConversationId, std::uint32_t limit,
                                                          std::uint64_t anchor) {
    co_return answer("messages_around " + std::to_string(limit) + " " + std::to_string(anchor), messages);
  }
  Reply<std::vector<core::SearchHit>> search_messages(std::optional<core::ConversationId>, std::string query,
                                                      std::uint32_t limit) {
    // The brackets keep blanks at either end of the query visible in the recorded text.
    co_return answer("search_messages [" + query + "] " + std::to_string(limit), hits);
  }
  Reply<std::vector<core::ReceiptRecord>> load_receipts(core::MessageRef) {
    co_return answer("load_receipts", receipts);
  }
  Reply<void> apply_event(core::BackendEvent) { co_return done("apply_event"); }
  Reply<void> update_attachment(core::MessageRef, std::uint64_t index, core::AttachmentRecord) {
    co_return done("update_attachment " + std::to_string(index));
  }
  Reply<void> mark_read(core::ConversationId, std::uint64_t) { co_return done("mark_read"); }
  Reply<std::vector<core::UnreadDecrease>> read_elsewhere(std::vector<core::MessageRef> refs, std::uint64_t) {
    co_return answer("read_elsewhere " + std::to_string(refs.size()), decreases);
  }
  Reply<std::optional<std::uint64_t>> next_expiry() { co_return answer("next_expiry", next); }
  Reply<std::vector<core::ExpiredMessage>> expire_due(std::uint64_t now, std::uint32_t limit) {
    std::vector<core::ExpiredMessage> batch;
    // The batch is taken before answer() checks for failure, so a call set to fail uses one up as
    // well.
    if (!due.empty()) {
      batch = std::move(due.front());
      due.erase(due.begin());
    }
    co_return answer("expire_due " + std::to_string(now) + " " + std::to_string(limit), std::move(batch));
  }
  Reply<std::vector<core::ExpiredMessage>> expired_unforgotten() {
    co_return answer("expired_unforgotten", unforgotten);
  }
  Reply<void> drop_expired_marks(std::vector<core::MessageRef> refs) {
    co_return done("drop_expired_marks " + std::to_string(refs.size()));
  }
  Reply<std::vector<std::string>> files_to_remove() { co_return answer("files_to_remove", listed_files); }
  Reply<void> file_to_write(std::string path) { co_return done("file_to_write " + path); }
  Reply<void> files_removed(std::vector<std::string> paths) {
    co_return done("files_removed " + std::to_string(paths.size()));
  }
  Reply<void> set_conversation_state(core::ConversationId, core::ConversationState state) {
    // Kept before the outcome is known, so saved_state shows what was asked for even if the call
    // fails.
    saved_state = state;
    co_return done("set_conversation_state");
  }
  Reply<void> set_nickname(core::ServiceId, std::optional<std::string> nickname) {
    co_return done("set_nickname " + nickname.value_or("<none>"));
  }
  Reply<std::optional<std::string>> get_app_state(std::string key) {
    const auto it = app_state.find(key);
    // A missing key is a successful reply holding nullopt, which is different from a failed one.
    // The key is passed on so that fail_on_key can match it.
    co_return answer("get_app_state " + key,
                     it == app_state.end() ? std::nullopt : std::optional<std::string>(it->second), key);
  }
  Reply<void> set_app_state(std::string key, std::string value) {
    auto result = done("set_app_state " + key, key);
    // A failing call leaves the previous entry as it was.
    if (result) app_state[key] = value;
    co_return result;
  }

  // All or nothing, like the store's transaction: one failing key leaves every entry unwritten.
  Reply<void> set_app_states(std::vector<std::pair<std::string, std::string>> entries) {
    std::string call = "set_app_states";
    // Keys are recorded in the order given, without their values.
    for (const auto& [key, value] : entries) call += " " + key;
    for (const auto& [key, value] : entries) {
      // Every key is checked before the first write. done() then records the call and makes the
      // error, so a failed call also appears just once.
      if (fails(call, key)) co_return done(call, key);
    }
    // With at least one entry, the loop above has already ruled out a failure by call name. With
    // no entries, fail_on takes effect here, and there is nothing to write.
    auto result = done(call);
    for (auto& [key, value] : entries) app_state[key] = std::move(value);
    co_return result;
  }

  std::optional<core::ConversationState> saved_state;

 private:
  bool fails(const std::string& call, const std::string& key) const {
    if (fail_on == "*") return true;
    if (fail_on_key && *fail_on_key == key) return true;
    // Matching by prefix lets "expire_due" hit "expire_due 60000 500" whatever the arguments are.
    // A name that begins a longer one hits both: "set_app_state" also fails set_app_states.
    return fail_on && call.starts_with(*fail_on);
  }
  template <class T>
  core::StoreResult<T> answer(std::string call, T value, const std::string& key = {}) {
    calls.push_back(call);
    if (fails(call, key)) {
      // The error depends on how the failure was set: "*" gives the closed error, a call name or a
      // key gives a corrupt value. "*" decides even when a key is set too.
      return std::unexpected(fail_on == "*" ? core::StoreError::closed() : core::StoreError::corrupt("notify"));
    }
    return value;
  }
  // The counterpart of answer() for calls without a value; the two must agree on recording order
  // and on the choice of error.
  core::StoreResult<void> done(std::string call, const std::string& key = {}) {
    calls.push_back(call);
    if (fails(call, key)) {
      return std::unexpected(fail_on == "*" ? core::StoreError::closed() : core::StoreError::corrupt("notify"));
    }
    return {};
  }
};

}  // namespace ovla::app::testing
