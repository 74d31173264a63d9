#pragma once
// What a content names of other messages (the message it reacts to, edits, deletes or quotes, the
// account's messages a receipt reports on) and which message it is itself, by sender and sending
// time: forgetting a message finds what names it so, and the receive loop settles what names a
// message that is gone.

#include <set>
#include <vector>

#include "client-store/contents.hpp"
#include "client-store/gone_messages.hpp"

namespace quarnet {

using NamedMessages = std::set<MessageKey>;

// What a content is to a set of messages.
enum class Naming : std::uint8_t {
  Nothing,
  Revises,  // one of them itself, a reaction, an edit or a deletion of one, or a receipt of them alone
  Quotes,   // a reply quoting one
  Reports   // a receipt of one among other messages
};

// What `content` is to `messages`; a quote's text, mentions and attachments are taken out of it
// when it quotes one, and a receipt's times of them when it reports on others too, where `strip`
// is set.
Naming content_naming(ReceivedContent& content, const NamedMessages& messages, bool strip);

// Every message `content` may be or name (its own sender and times, the targets of its reaction,
// edit, deletion and quote, and the messages of its destination that a receipt reports on), for a
// look-up before content_naming.
std::vector<MessageKey> content_named_keys(const ReceivedContent& content);

}  // namespace quarnet
