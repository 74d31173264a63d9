#pragma once
// Moved to the seam library shared with the system executors.
#include "main/seam/media.hpp"
