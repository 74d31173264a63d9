#pragma once
// Which conversation of the client store a content belongs to.

#include <expected>

#include "client-store/contents.hpp"
#include "client/error.hpp"

namespace quarnet {

// The group of a data message's context when it names one (an error when its key is not 32
// bytes); a sent transcript's destination, else the group of its message or edited message; an
// edit's group; otherwise the contact thread of the content's sender.
std::expected<Thread, ThreadParseError> thread_of_content(const ReceivedContent& content);

}  // namespace quarnet
