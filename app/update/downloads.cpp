// Filled in as the update step grows.
#include "app/update/effects.hpp"
