#include <gtest/gtest.h>

#include "app/update/update.hpp"

namespace ovla::app {
namespace {

TEST(AppUpdate, Builds) { SUCCEED(); }

}  // namespace
}  // namespace ovla::app
