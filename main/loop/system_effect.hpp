#pragma once
// Moved to the seam library shared with the system executors.
#include "main/seam/system_effect.hpp"
