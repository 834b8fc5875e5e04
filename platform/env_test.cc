#include "platform/env.h"

#include <gtest/gtest.h>

namespace vt::env {
namespace {

TEST(EnvTest, set_beside_never_adds_names_to_the_c_environment) {
  ScopedEnv scoped;
  scoped.unset("VT_BESIDE_NEW").set("VT_BESIDE_OLD", "old");
  set_beside({{"VT_BESIDE_NEW", "new"}, {"VT_BESIDE_OLD", "replaced"}});

  // A new name is kept beside the C environment; an existing one is replaced in place.
  EXPECT_EQ(::getenv("VT_BESIDE_NEW"), nullptr);
  EXPECT_STREQ(::getenv("VT_BESIDE_OLD"), "replaced");
  EXPECT_EQ(get("VT_BESIDE_NEW"), "new");
  EXPECT_EQ(get("VT_BESIDE_OLD"), "replaced");
  auto all = snapshot();  // what child processes receive
  EXPECT_EQ(all["VT_BESIDE_NEW"], "new");
  EXPECT_EQ(all["VT_BESIDE_OLD"], "replaced");

  // A later set or unset wins over the table.
  set("VT_BESIDE_NEW", "plain");
  EXPECT_EQ(get("VT_BESIDE_NEW"), "plain");
  unset("VT_BESIDE_NEW");
  EXPECT_FALSE(get("VT_BESIDE_NEW"));
  EXPECT_FALSE(snapshot().count("VT_BESIDE_NEW"));
}

}  // namespace
}  // namespace vt::env
