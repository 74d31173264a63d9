// TEMPORARY definitions of the operations declared in views_a_pending.hpp, until the real ones
// land: each draws nothing.

#include "app/views/views_a_pending.hpp"

namespace ovla::app::views {

}  // namespace ovla::app::views
