#pragma once
// The start's removal of the files earlier runs left in the attachments folder: those listed in the
// history store (messages that left, downloads no row came to name), the temporaries of writes a
// killed run never finished, and the scratch folders of transcriptions it ended during. It runs before the loop, so that no download or send of this run can
// be writing one of them.

#include <string>

#include "core/store/store.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// Removes them, and takes off the store's list what is done with; what fails stays listed for the
// run's own removals. Never fails the start.
platform::runtime::Task<void> files_removed_at_start(core::Store store, std::string attachments_dir);

}  // namespace ovla::loop
