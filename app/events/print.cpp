/*
 * Turns effects, backend requests and app events into text: bare kind names for all three, and
 * full descriptions for effects. A name comes from std::visit choosing a kind_name overload. A
 * description begins in an Out whose text already holds the kind name; the payload overload for
 * that effect then appends " name=value" fields, going down into request_payload for backend
 * requests and event_detail for backend events. The flag log_safe in Out decides whether texts
 * that pass through personal() are shown or replaced by their length in bytes. App events get a
 * name only, with no payload.
 */
#include "app/events/print.hpp"

#include <variant>

#include "app/settings/toml_text.hpp"

namespace ovla::app {
namespace {

// The kind names, one overload per kind: naming a variant's kind visits these, so a kind without a
// name does not compile, and no name depends on where its kind stands in the variant.
constexpr std::string_view kind_name(const effect::LoadStartup&) { return "LoadStartup"; }
constexpr std::string_view kind_name(const effect::LoadMessages&) { return "LoadMessages"; }
constexpr std::string_view kind_name(const effect::LoadOlderMessages&) { return "LoadOlderMessages"; }
constexpr std::string_view kind_name(const effect::LoadMessagesAround&) { return "LoadMessagesAround"; }
constexpr std::string_view kind_name(const effect::SearchMessages&) { return "SearchMessages"; }
constexpr std::string_view kind_name(const effect::LoadMessageDetail&) { return "LoadMessageDetail"; }
constexpr std::string_view kind_name(const effect::StoreBackendEvent&) { return "StoreBackendEvent"; }
constexpr std::string_view kind_name(const effect::SaveAttachment&) { return "SaveAttachment"; }
constexpr std::string_view kind_name(const effect::MarkConversationRead&) { return "MarkConversationRead"; }
constexpr std::string_view kind_name(const effect::MarkMessagesRead&) { return "MarkMessagesRead"; }
constexpr std::string_view kind_name(const effect::ExpireMessages&) { return "ExpireMessages"; }
constexpr std::string_view kind_name(const effect::DropExpiredMarks&) { return "DropExpiredMarks"; }
constexpr std::string_view kind_name(const effect::SaveConversationState&) { return "SaveConversationState"; }
constexpr std::string_view kind_name(const effect::SaveLastOpenConversation&) { return "SaveLastOpenConversation"; }
constexpr std::string_view kind_name(const effect::StoreNickname&) { return "StoreNickname"; }
constexpr std::string_view kind_name(const effect::SaveRecentReactions&) { return "SaveRecentReactions"; }
constexpr std::string_view kind_name(const effect::LoadUpdateState&) { return "LoadUpdateState"; }
constexpr std::string_view kind_name(const effect::SaveUpdateState&) { return "SaveUpdateState"; }
constexpr std::string_view kind_name(const effect::StartUpdateCheck&) { return "StartUpdateCheck"; }
constexpr std::string_view kind_name(const effect::SaveSetting&) { return "SaveSetting"; }
// BackendRequest is itself a variant and counts as a single kind of Effect, so at this level its
// name is the same whatever request it holds. The request's own name comes from the overloads for
// the request kinds, through backend_request_kind_name.
constexpr std::string_view kind_name(const BackendRequest&) { return "BackendRequest"; }
constexpr std::string_view kind_name(const effect::CopyToClipboard&) { return "CopyToClipboard"; }
constexpr std::string_view kind_name(const effect::OpenFile&) { return "OpenFile"; }
constexpr std::string_view kind_name(const effect::OpenLink&) { return "OpenLink"; }
constexpr std::string_view kind_name(const effect::PlayVoiceNote&) { return "PlayVoiceNote"; }
constexpr std::string_view kind_name(const effect::StopPlayback&) { return "StopPlayback"; }
constexpr std::string_view kind_name(const effect::SaveToDownloads&) { return "SaveToDownloads"; }
constexpr std::string_view kind_name(const effect::ListFolder&) { return "ListFolder"; }
constexpr std::string_view kind_name(const effect::ProbeTranscriber&) { return "ProbeTranscriber"; }
constexpr std::string_view kind_name(const effect::AttachFile&) { return "AttachFile"; }
constexpr std::string_view kind_name(const effect::ResolvePastedPath&) { return "ResolvePastedPath"; }
constexpr std::string_view kind_name(const effect::CheckTerminal&) { return "CheckTerminal"; }
constexpr std::string_view kind_name(const effect::PasteImage&) { return "PasteImage"; }
constexpr std::string_view kind_name(const effect::Bell&) { return "Bell"; }
constexpr std::string_view kind_name(const effect::Notify&) { return "Notify"; }
constexpr std::string_view kind_name(const effect::RemoveExpiredFiles&) { return "RemoveExpiredFiles"; }
constexpr std::string_view kind_name(const effect::EscIdle&) { return "EscIdle"; }
constexpr std::string_view kind_name(const effect::ListFilesToRemove&) { return "ListFilesToRemove"; }
constexpr std::string_view kind_name(const effect::LoadConversations&) { return "LoadConversations"; }
constexpr std::string_view kind_name(const effect::FindUnreadLeaving&) { return "FindUnreadLeaving"; }
constexpr std::string_view kind_name(const effect::FindReadReach&) { return "FindReadReach"; }
constexpr std::string_view kind_name(const effect::ListDownload&) { return "ListDownload"; }
constexpr std::string_view kind_name(const effect::ListSend&) { return "ListSend"; }
constexpr std::string_view kind_name(const effect::ForgetRemovedFiles&) { return "ForgetRemovedFiles"; }

// Names of the inner kinds of BackendRequest. In a printed effect they come second, after the
// outer name, as in "BackendRequest SendMessage".
constexpr std::string_view kind_name(const request::SendMessage&) { return "SendMessage"; }
constexpr std::string_view kind_name(const request::SendReaction&) { return "SendReaction"; }
constexpr std::string_view kind_name(const request::EditMessage&) { return "EditMessage"; }
constexpr std::string_view kind_name(const request::DeleteMessage&) { return "DeleteMessage"; }
constexpr std::string_view kind_name(const request::FetchAttachment&) { return "FetchAttachment"; }
constexpr std::string_view kind_name(const request::Transcribe&) { return "Transcribe"; }
constexpr std::string_view kind_name(const request::SendReadReceipts&) { return "SendReadReceipts"; }
constexpr std::string_view kind_name(const request::SendTyping&) { return "SendTyping"; }
constexpr std::string_view kind_name(const request::SetExpireTimer&) { return "SetExpireTimer"; }
constexpr std::string_view kind_name(const request::ForgetMessages&) { return "ForgetMessages"; }
constexpr std::string_view kind_name(const request::ForgetReadSyncs&) { return "ForgetReadSyncs"; }
constexpr std::string_view kind_name(const request::StopTranscription&) { return "StopTranscription"; }

// App events are only named, by app_event_kind_name; Out has no payload overloads for them, so a
// new event kind needs a name here and nothing more in Out.
constexpr std::string_view kind_name(const event::Terminal&) { return "Terminal"; }
constexpr std::string_view kind_name(const event::Backend&) { return "Backend"; }
constexpr std::string_view kind_name(const event::StoreLoaded&) { return "StoreLoaded"; }
constexpr std::string_view kind_name(const event::MessagesLoaded&) { return "MessagesLoaded"; }
constexpr std::string_view kind_name(const event::OlderMessagesLoaded&) { return "OlderMessagesLoaded"; }
constexpr std::string_view kind_name(const event::MessagesAroundLoaded&) { return "MessagesAroundLoaded"; }
constexpr std::string_view kind_name(const event::SearchResults&) { return "SearchResults"; }
constexpr std::string_view kind_name(const event::MessageDetailLoaded&) { return "MessageDetailLoaded"; }
constexpr std::string_view kind_name(const event::SendResult&) { return "SendResult"; }
constexpr std::string_view kind_name(const event::ReactionResult&) { return "ReactionResult"; }
constexpr std::string_view kind_name(const event::EditResult&) { return "EditResult"; }
constexpr std::string_view kind_name(const event::DeleteResult&) { return "DeleteResult"; }
constexpr std::string_view kind_name(const event::DownloadResult&) { return "DownloadResult"; }
constexpr std::string_view kind_name(const event::TranscriptionResult&) { return "TranscriptionResult"; }
constexpr std::string_view kind_name(const event::SaveResult&) { return "SaveResult"; }
constexpr std::string_view kind_name(const event::TranscriberProbed&) { return "TranscriberProbed"; }
constexpr std::string_view kind_name(const event::FolderListed&) { return "FolderListed"; }
constexpr std::string_view kind_name(const event::AttachReady&) { return "AttachReady"; }
constexpr std::string_view kind_name(const event::PastedPathResolved&) { return "PastedPathResolved"; }
constexpr std::string_view kind_name(const event::ImagePasted&) { return "ImagePasted"; }
constexpr std::string_view kind_name(const event::ClipboardWaiting&) { return "ClipboardWaiting"; }
constexpr std::string_view kind_name(const event::ClipboardReplyDrained&) { return "ClipboardReplyDrained"; }
constexpr std::string_view kind_name(const event::PlaybackEnded&) { return "PlaybackEnded"; }
constexpr std::string_view kind_name(const event::OpenResult&) { return "OpenResult"; }
constexpr std::string_view kind_name(const event::Notice&) { return "Notice"; }
constexpr std::string_view kind_name(const event::TerminalChecked&) { return "TerminalChecked"; }
constexpr std::string_view kind_name(const event::GraphicsAnswered&) { return "GraphicsAnswered"; }
constexpr std::string_view kind_name(const event::ConfigRead&) { return "ConfigRead"; }
constexpr std::string_view kind_name(const event::ConfigFileChanged&) { return "ConfigFileChanged"; }
constexpr std::string_view kind_name(const event::SettingSaveResult&) { return "SettingSaveResult"; }
constexpr std::string_view kind_name(const event::ThemesChanged&) { return "ThemesChanged"; }
constexpr std::string_view kind_name(const event::Drawn&) { return "Drawn"; }
constexpr std::string_view kind_name(const event::StorageFailed&) { return "StorageFailed"; }
constexpr std::string_view kind_name(const event::ReadMarked&) { return "ReadMarked"; }
constexpr std::string_view kind_name(const event::NextExpiry&) { return "NextExpiry"; }
constexpr std::string_view kind_name(const event::MessagesExpired&) { return "MessagesExpired"; }
constexpr std::string_view kind_name(const event::MessagesDue&) { return "MessagesDue"; }
constexpr std::string_view kind_name(const event::ConversationsReloaded&) { return "ConversationsReloaded"; }
constexpr std::string_view kind_name(const event::MessagesForgotten&) { return "MessagesForgotten"; }
constexpr std::string_view kind_name(const event::ExpireTimerSet&) { return "ExpireTimerSet"; }
constexpr std::string_view kind_name(const event::UpdateState&) { return "UpdateState"; }
constexpr std::string_view kind_name(const event::Tick&) { return "Tick"; }
constexpr std::string_view kind_name(const event::Quit&) { return "Quit"; }
constexpr std::string_view kind_name(const event::FilesToRemove&) { return "FilesToRemove"; }
constexpr std::string_view kind_name(const event::FilesRemoved&) { return "FilesRemoved"; }
constexpr std::string_view kind_name(const event::DownloadListed&) { return "DownloadListed"; }
constexpr std::string_view kind_name(const event::SendListed&) { return "SendListed"; }
constexpr std::string_view kind_name(const event::SendStarted&) { return "SendStarted"; }
constexpr std::string_view kind_name(const event::UnreadLeaving&) { return "UnreadLeaving"; }
constexpr std::string_view kind_name(const event::ReadReached&) { return "ReadReached"; }

// Kinds of core::BackendEvent, visited through its `kind` member when a StoreBackendEvent is
// printed. A new kind needs an overload here and an event_detail overload in Out.
constexpr std::string_view kind_name(const core::BackendEvent::Connection&) { return "Connection"; }
constexpr std::string_view kind_name(const core::BackendEvent::Message&) { return "Message"; }
constexpr std::string_view kind_name(const core::BackendEvent::Receipt&) { return "Receipt"; }
constexpr std::string_view kind_name(const core::BackendEvent::Reaction&) { return "Reaction"; }
constexpr std::string_view kind_name(const core::BackendEvent::Edit&) { return "Edit"; }
constexpr std::string_view kind_name(const core::BackendEvent::RemoteDelete&) { return "RemoteDelete"; }
constexpr std::string_view kind_name(const core::BackendEvent::Typing&) { return "Typing"; }
constexpr std::string_view kind_name(const core::BackendEvent::ReadElsewhere&) { return "ReadElsewhere"; }
constexpr std::string_view kind_name(const core::BackendEvent::Contact&) { return "Contact"; }
constexpr std::string_view kind_name(const core::BackendEvent::Group&) { return "Group"; }
constexpr std::string_view kind_name(const core::BackendEvent::Error&) { return "Error"; }
constexpr std::string_view kind_name(const core::BackendEvent::LocalDelete&) { return "LocalDelete"; }
constexpr std::string_view kind_name(const core::BackendEvent::ChangeState&) { return "ChangeState"; }
constexpr std::string_view kind_name(const core::BackendEvent::ReactionRefused&) { return "ReactionRefused"; }

// The name of the kind a variant holds.
template <class Variant>
std::string_view kind_name_of(const Variant& v) {
  // The kind_name overloads must be declared above this template. Their argument types live in
  // other namespaces (effect, request, event, core), so argument-dependent lookup at instantiation
  // does not find overloads added further down in this unnamed namespace. std::visit also needs
  // one return type from all branches, which is why each overload returns std::string_view.
  return std::visit([](const auto& kind) { return kind_name(kind); }, v);
}

// Renders payload values; each overload appends one value.
struct Out {
  // The output built so far. The print functions start it with the kind name, and the members
  // below only append, so the order of calls is the order of the printed fields. Out is filled by
  // position (text, then log_safe), so these two members must keep their order.
  std::string text;
  // Only personal() reads this flag. What goes through value() comes out the same in both forms,
  // so a field whose text must be elided has to be printed with secret() or personal().
  bool log_safe = false;

  // A text people wrote or copied: quoted, or only its length in the log-safe form.
  void personal(std::string_view s) {
    // The length counts bytes, not characters: a five-letter text with one two-byte UTF-8 letter
    // gives "<elided 6 bytes>", and an empty text gives "<elided 0 bytes>". The marker has no
    // quotes around it, unlike a text that is shown.
    if (log_safe) {
      text += "<elided " + std::to_string(s.size()) + " bytes>";
    } else {
      value(s);
    }
  }
  // Needed for overload resolution: a std::string converts equally well to std::string_view and to
  // std::optional<std::string>, so without this exact match the call would be ambiguous.
  void personal(const std::string& s) { personal(std::string_view(s)); }
  // An absent text prints as the bare word none in both forms, so a log still tells a missing text
  // from an empty one, which prints as "<elided 0 bytes>".
  void personal(const std::optional<std::string>& s) {
    if (s) {
      personal(std::string_view(*s));
    } else {
      text += "none";
    }
  }
  // The counterpart of operator() for personal text: same " name=" prefix and same chaining, but
  // the value goes through personal() and so follows log_safe.
  template <typename T>
  Out& secret(std::string_view name, const T& v) {
    field(name);
    personal(v);
    return *this;
  }

  // Puts the separating space in front of the name, so fields can follow the kind name or one
  // another with no separator from the caller, and no space is left at the end of the text.
  Out& field(std::string_view name) {
    text += ' ';
    text += name;
    text += '=';
    return *this;
  }

  // Texts are quoted so that spaces or "=" inside a value are not taken for the start of the next
  // field, and so that a real text "none" differs from the bare none of an absent value.
  void value(std::string_view s) { text += toml_string_quote(s); }
  void value(const std::string& s) { value(std::string_view(s)); }
  // Without this overload a C string would pick value(bool), because the built-in pointer-to-bool
  // conversion beats the user-defined one to std::string_view, and it would print as true.
  void value(const char* s) { value(std::string_view(s)); }
  void value(bool b) { text += b ? "true" : "false"; }
  // The integer overloads cover exact types only. A plain int would convert equally well to each
  // of them and to bool, so passing one is ambiguous and does not compile; convert it to one of
  // these types first.
  void value(std::uint64_t n) { text += std::to_string(n); }
  void value(std::int64_t n) { text += std::to_string(n); }
  void value(std::uint32_t n) { text += std::to_string(n); }
  void value(const ServiceId& id) { text += core::service_id_display(id); }
  void value(const ConversationId& id) { text += core::conversation_id_display(id); }
  // Written as sent_at/sender, for example "1000/<sender>" for a message sent at 1000. The suffix
  // "/in passing" appears only when that flag is set, so keys that differ in the flag alone still
  // print differently.
  void value(const MessageKey& key) {
    text += std::to_string(key.sent_at);
    text += '/';
    text += core::service_id_display(key.sender);
    if (key.in_passing) text += "/in passing";
  }
  // The message key followed by "#" and the index, so index 0 of a message sent at 1000 prints as
  // "1000/<sender>#0".
  void value(const AttachmentKey& key) {
    value(key.message);
    text += '#';
    text += std::to_string(key.index);
  }
  // Written as start+length:person, with the plus sign as a separator and not a sum: start 4 and
  // length 1 give "4+1:<person>".
  void value(const core::MentionRecord& m) {
    text += std::to_string(m.start) + "+" + std::to_string(m.length) + ":" + core::service_id_display(m.service_id);
  }
  // The version and its publishing time in one token: version 1.4.2 published at 5000 prints as
  // "1.4.2@5000".
  void value(const Release& r) {
    text += std::to_string(r.version.major) + "." + std::to_string(r.version.minor) + "." +
            std::to_string(r.version.patch) + "@" + std::to_string(r.published_at);
  }
  // A value holding nothing is handled first and gets the bare word nothing; setting_value_display
  // is called only when there is something to display.
  void value(const SettingValue& v) {
    if (v.is_nothing()) {
      text += "nothing";
    } else {
      text += setting_value_display(v);
    }
  }
  // Path and content type stand in fixed order without names. The file name is optional and is
  // left out altogether when absent, instead of printing none.
  void value(const StagedAttachment& a) {
    text += '{';
    text += toml_string_quote(a.path) + " " + toml_string_quote(a.content_type);
    if (a.file_name) text += " name=" + toml_string_quote(*a.file_name);
    text += '}';
  }
  void value(const core::AttachmentRecord& a) {
    text += '{';
    text += toml_string_quote(a.backend_id) + " " + toml_string_quote(a.content_type) + " " +
            std::string(core::attachment_status_text(a.status));
    // std::get_if gives null for the other status kinds, so the path is appended only to a
    // downloaded attachment, joined to the status text by a colon.
    if (const auto* d = std::get_if<core::AttachmentStatus::Downloaded>(&a.status.kind)) {
      text += ":" + toml_string_quote(d->path);
    }
    text += '}';
  }
  // The fields are written by hand because operator() puts a space before each name, which would
  // leave one after the opening brace.
  void value(const ConversationState& s) {
    text += "{hidden=";
    value(s.hidden);
    text += " archived=";
    value(s.archived);
    text += " pinned=";
    value(s.pinned);
    text += " muted_until=";
    value(s.muted_until);
    text += " draft=";
    // The draft is text the user typed, so it goes through personal() and is elided in the
    // log-safe form, even though this function is itself a value() overload.
    personal(s.draft);
    text += " allowed=";
    value(s.allowed);
    text += " mentions_only=";
    // Reduces the notify mode to a yes or no: Mentions prints true, and any other mode prints
    // false. Modes other than Mentions can't be told apart in the output.
    value(s.notify == NotifyMode::Mentions);
    text += " remote_transcription=";
    value(s.remote_transcription);
    text += '}';
  }
  // Prints the kind name and then what the event concerns, for example "StoreBackendEvent
  // event=Typing <conversation> <sender>". Unlike the kind_name overloads, event_detail may be
  // defined further down, since member function bodies see the whole class.
  void value(const core::BackendEvent& e) {
    text += kind_name_of(e.kind);
    std::visit([this](const auto& k) { event_detail(k); }, e.kind);
  }
  // Hands a present value to the overload for its own type, so an optional prints just like the
  // plain value. An empty optional gives the bare word none.
  template <typename T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      text += "none";
    }
  }
  // Each item goes through the value() overload for its type, in list order: the timestamps 10 and
  // 20 give "[10, 20]", and an empty list gives "[]".
  template <typename T>
  void value(const std::vector<T>& list) {
    text += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The separator goes before every item but the first, so there is none after the last one.
      if (i > 0) text += ", ";
      value(list[i]);
    }
    text += ']';
  }

  // Appends one named field and returns the same Out, so that fields chain as (*this)("a", x)("b",
  // y) and are appended from left to right. A type with no value() overload fails to compile here.
  template <typename T>
  Out& operator()(std::string_view name, const T& v) {
    field(name);
    value(v);
    return *this;
  }

  // A short identity of a backend event: what it concerns.
  void event_detail(const core::BackendEvent::Connection& e) { text += ":" + std::to_string(int(e.state)); }
  // Prints the conversation, the message reference and, when it is set, the status. Nothing else
  // of the message record is written, in either form.
  void event_detail(const core::BackendEvent::Message& e) {
    text += ' ';
    value(e.message.conversation);
    text += ' ';
    value(core::message_ref(e.message));
    if (e.message.status) text += " " + std::string(core::message_status_text(*e.message.status));
  }
  void event_detail(const core::BackendEvent::Receipt& e) {
    text += ' ';
    value(e.message);
    text += " " + std::string(core::message_status_text(e.status));
  }
  void event_detail(const core::BackendEvent::Reaction& e) {
    text += ' ';
    value(e.conversation);
    text += ' ';
    value(e.target);
    text += " by=";
    value(e.sender);
    text += " emoji=";
    value(e.emoji);
  }
  void event_detail(const core::BackendEvent::Edit& e) {
    text += ' ';
    value(e.conversation);
    text += ' ';
    value(e.target);
    text += " body=";
    // The new body is message text, so it goes through personal() and not value().
    personal(e.body);
  }
  void event_detail(const core::BackendEvent::RemoteDelete& e) {
    text += ' ';
    value(e.conversation);
    text += ' ';
    value(e.target);
  }
  void event_detail(const core::BackendEvent::Typing& e) {
    text += ' ';
    value(e.conversation);
    text += ' ';
    value(e.sender);
  }
  void event_detail(const core::BackendEvent::ReadElsewhere& e) {
    text += ' ';
    value(e.messages);
  }
  void event_detail(const core::BackendEvent::Contact& e) {
    text += ' ';
    value(e.contact.service_id);
  }
  void event_detail(const core::BackendEvent::Group& e) { text += " group:" + core::group_id_hex_display(e.group.id); }
  void event_detail(const core::BackendEvent::Error& e) {
    text += ' ';
    value(e.error.text());
  }
  void event_detail(const core::BackendEvent::LocalDelete& e) {
    text += ' ';
    value(e.messages);
  }
  // The word "deletion" or "edit" tells which change the state belongs to. An event without a
  // state prints "taken" in its place, so such a deletion ends in " deletion taken".
  void event_detail(const core::BackendEvent::ChangeState& e) {
    text += ' ';
    value(e.conversation);
    text += ' ';
    value(e.target);
    text += e.deletion ? " deletion " : " edit ";
    text += e.state ? core::change_sending_text(*e.state) : std::string_view("taken");
  }
  void event_detail(const core::BackendEvent::ReactionRefused& e) {
    text += ' ';
    value(e.conversation);
    text += ' ';
    value(e.target);
    text += " emoji=";
    value(e.emoji);
    // Both branches end in a space, so the failure that follows is set apart whether or not the
    // word "removal" is there.
    text += e.removal ? " removal " : " ";
    value(e.failure);
  }

  // Effects.
  void payload(const effect::LoadStartup&) {}
  // std::visit in the print functions needs a payload overload for each kind of Effect, so a new
  // effect does not compile until it has one. Kinds with no fields have an empty body and print as
  // their name alone, for example "Bell".
  void payload(const effect::LoadMessages& e) { (*this)("conversation", e.conversation); }
  void payload(const effect::LoadOlderMessages& e) { (*this)("conversation", e.conversation)("before", e.before); }
  void payload(const effect::LoadMessagesAround& e) { (*this)("conversation", e.conversation)("target", e.target); }
  void payload(const effect::SearchMessages& e) { (*this)("scope", e.scope)("query", e.query); }
  void payload(const effect::LoadMessageDetail& e) { (*this)("conversation", e.conversation)("message", e.message); }
  void payload(const effect::StoreBackendEvent& e) { (*this)("event", e.event); }
  void payload(const effect::SaveAttachment& e) { (*this)("key", e.key)("attachment", e.attachment); }
  void payload(const effect::MarkConversationRead& e) {
    (*this)("conversation", e.conversation)("at", e.at)("kept", e.kept);
  }
  void payload(const effect::MarkMessagesRead& e) {
    (*this)("messages", e.messages)("at", e.at)("kept", e.kept)("sync", e.sync);
  }
  void payload(const effect::ExpireMessages& e) { (*this)("now", e.now); }
  void payload(const effect::DropExpiredMarks& e) { (*this)("messages", e.messages); }
  void payload(const effect::SaveConversationState& e) { (*this)("conversation", e.conversation)("state", e.state); }
  void payload(const effect::SaveLastOpenConversation& e) { (*this)("conversation", e.conversation); }
  void payload(const effect::StoreNickname& e) { (*this)("person", e.person)("nickname", e.nickname); }
  void payload(const effect::SaveRecentReactions& e) { (*this)("reactions", e.reactions); }
  void payload(const effect::LoadUpdateState&) {}
  void payload(const effect::SaveUpdateState& e) { (*this)("latest", e.latest)("checked_at", e.checked_at); }
  void payload(const effect::StartUpdateCheck&) {}
  void payload(const effect::SaveSetting& e) { (*this)("key", e.key)("value", e.value); }
  // Adds the request's own name after the outer one and then its fields, so forgetting two read
  // syncs prints as "BackendRequest ForgetReadSyncs sent_at=[10, 20]". Without the inner name,
  // requests with the same fields would look alike.
  void payload(const BackendRequest& r) {
    text += ' ';
    text += backend_request_kind_name(r);
    std::visit([this](const auto& k) { request_payload(k); }, r);
  }
  // Copied text can be anything on the screen, so it is shown in full only by effect_print; the
  // log-safe form keeps just its length.
  void payload(const effect::CopyToClipboard& e) { secret("text", e.text); }
  void payload(const effect::OpenFile& e) { (*this)("path", e.path); }
  void payload(const effect::OpenLink& e) { (*this)("link", e.link); }
  void payload(const effect::PlayVoiceNote& e) { (*this)("path", e.path)("player", e.player)("key", e.key); }
  void payload(const effect::StopPlayback&) {}
  void payload(const effect::SaveToDownloads& e) {
    (*this)("path", e.path)("file_name", e.file_name)("content_type", e.content_type);
  }
  void payload(const effect::ListFolder& e) { (*this)("query", e.query); }
  void payload(const effect::ProbeTranscriber& e) { (*this)("command", e.command); }
  void payload(const effect::AttachFile& e) { (*this)("path", e.path); }
  void payload(const effect::ResolvePastedPath& e) { secret("text", e.text)("path", e.path); }
  void payload(const effect::CheckTerminal&) {}
  // The flag is printed as system_clipboard, not under its member name allow_system_clipboard,
  // which matters when searching or comparing the output.
  void payload(const effect::PasteImage& e) {
    (*this)("conversation", e.conversation)("system_clipboard", e.allow_system_clipboard);
  }
  void payload(const effect::Bell&) {}
  void payload(const effect::Notify& e) { (*this)("title", e.title).secret("body", e.body); }
  void payload(const effect::RemoveExpiredFiles& e) { (*this)("paths", e.paths)("folder", e.folder); }
  void payload(const effect::EscIdle&) {}
  void payload(const effect::ListFilesToRemove&) {}
  void payload(const effect::LoadConversations&) {}
  void payload(const effect::FindUnreadLeaving& e) { (*this)("messages", e.messages); }
  void payload(const effect::FindReadReach& e) {
    (*this)("conversation", e.conversation)("messages", e.messages)("at", e.at);
  }
  void payload(const effect::ForgetRemovedFiles& e) { (*this)("paths", e.paths); }
  // Calls request_payload directly, so the fields of the wrapped download follow "ListDownload"
  // with no "FetchAttachment" between them, unlike a request printed as a BackendRequest.
  void payload(const effect::ListDownload& e) { request_payload(e.fetch); }
  void payload(const effect::ListSend& e) {
    (*this)("copies", e.copies);
    // The fields of the wrapped send come after the copies and are the same as for a SendMessage
    // request, so its body and quote preview are elided here too in the log-safe form.
    request_payload(e.send);
  }

  // Backend requests.
  void request_payload(const request::SendMessage& r) {
    (*this)("conversation", r.conversation)("sent_at", r.sent_at)
        .secret("body", r.body)("mentions", r.mentions)("attachments", r.attachments);
    // Opened by hand because the value has two parts that are treated differently: the quoted
    // message's key goes through value(), while the preview is message text and goes through
    // personal(). The result is quote=1000/<sender>:"hi", or quote=1000/<sender>:<elided 2 bytes>
    // in the log-safe form.
    field("quote");
    if (r.quote) {
      value(r.quote->message);
      text += ':';
      personal(r.quote->preview);
    } else {
      text += "none";
    }
    // Printed only when set, so the line for a first send has no "again" field, and its absence
    // means false.
    if (r.again) (*this)("again", r.again);
  }
  void request_payload(const request::SendReaction& r) {
    (*this)("conversation", r.conversation)("target", r.target)("remove", r.remove)("emoji", r.emoji)("previous",
                                                                                                      r.previous);
  }
  // sent_at names the message being edited and edited_at the edit itself. The body goes through
  // secret(), as it does for a new message.
  void request_payload(const request::EditMessage& r) {
    (*this)("conversation", r.conversation)("sent_at", r.sent_at)("own_id", r.own_id)
        .secret("body", r.body)("mentions", r.mentions)("edited_at", r.edited_at);
  }
  void request_payload(const request::DeleteMessage& r) { (*this)("conversation", r.conversation)("target", r.target); }
  void request_payload(const request::FetchAttachment& r) {
    (*this)("key", r.key)("conversation", r.conversation)("attachment", r.attachment)("path", r.path);
  }
  // Of the voice settings only the mode is printed, by name. An unknown duration prints as
  // duration=none.
  void request_payload(const request::Transcribe& r) {
    (*this)("path", r.path)("mode", std::string(enum_name(r.settings.mode)))("duration", r.duration_secs)("key", r.key)(
        "conversation", r.conversation);
  }
  void request_payload(const request::SendReadReceipts& r) { (*this)("messages", r.messages); }
  void request_payload(const request::SendTyping& r) { (*this)("conversation", r.conversation)("stopped", r.stopped); }
  void request_payload(const request::SetExpireTimer& r) {
    (*this)("conversation", r.conversation)("seconds", r.seconds);
  }
  void request_payload(const request::ForgetMessages& r) { (*this)("messages", r.messages); }
  void request_payload(const request::ForgetReadSyncs& r) { (*this)("sent_at", r.sent_at); }
  void request_payload(const request::StopTranscription& r) { (*this)("key", r.key); }
};

}  // namespace

// Gives the outer kind only, "BackendRequest" for any request. The returned view points at a
// string literal, so it stays valid after the effect is gone; the same holds for the two functions
// below.
std::string_view effect_kind_name(const Effect& effect) { return kind_name_of(effect); }

std::string_view backend_request_kind_name(const BackendRequest& request) { return kind_name_of(request); }

// An event::Backend is named "Backend" whatever it carries; the kind of the core event inside is
// not looked at.
std::string_view app_event_kind_name(const AppEvent& event) { return kind_name_of(event); }

std::string effect_print(const Effect& effect) {
  // The kind name is copied into the text first, so the fields are appended after it. log_safe
  // keeps its default of false, which shows personal texts in full.
  Out out{std::string(effect_kind_name(effect))};
  std::visit([&out](const auto& e) { out.payload(e); }, effect);
  // The text is a member of a local object, which a return statement would copy; std::move hands
  // over the buffer instead. Out is not used again afterwards.
  return std::move(out.text);
}

std::string effect_print_log_safe(const Effect& effect) {
  // The second value sets log_safe, and it must be set before the visit, since personal() reads it
  // while the fields are being appended. Otherwise the steps are those of effect_print, so both
  // forms have the same fields in the same order.
  Out out{std::string(effect_kind_name(effect)), true};
  std::visit([&out](const auto& e) { out.payload(e); }, effect);
  return std::move(out.text);
}

// Gives one string per effect, in the order of the list, and an empty result for an empty list. It
// uses effect_print, so personal texts are shown in full; text meant for a log goes through
// effect_print_log_safe.
std::vector<std::string> effects_print(const std::vector<Effect>& effects) {
  std::vector<std::string> lines;
  lines.reserve(effects.size());
  for (const Effect& e : effects) lines.push_back(effect_print(e));
  return lines;
}

}  // namespace ovla::app
