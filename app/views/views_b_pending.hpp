#pragma once
// The line builder of the bubble drawing has landed in bubble_geometry.hpp, and hint_text in
// hints.hpp; this file only forwards to them until it goes.
#include "app/views/bubble_geometry.hpp"
#include "app/views/hints.hpp"
