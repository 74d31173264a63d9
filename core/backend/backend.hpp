#pragma once
// The Backend interface now lives with the rest of the model; this header keeps the old path.
#include "core/model/backend.hpp"
