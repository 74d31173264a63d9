#pragma once
// The shared temporary directory and file helpers of test programs, under the names these tests use.

#include "platform/test_support/temp_dir.hpp"

namespace ovla::app::testing {

using platform::test_support::read_file;
using platform::test_support::TempDir;
using platform::test_support::write_file;

}  // namespace ovla::app::testing
