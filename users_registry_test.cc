/*
 * Checks ID assignment and lookups on one registry that grows from line to line, so the order of
 * the get_or_add calls decides the expected IDs.
 */
#include "users_registry.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(UsersRegistry, IdsFollowFirstSightAndLookupsOutsideThemFindNobody) {
  UsersRegistry users("admin");
  EXPECT_EQ(users.get_or_add("bob").id, 2);
  EXPECT_EQ(users.get_or_add("admin").id, 1);
  EXPECT_EQ(users.get_or_add("carol").id, 3);
  EXPECT_EQ(users.get_or_add("bob").id, 2);
  EXPECT_EQ(users.size(), 3u);
  EXPECT_EQ(users.find_by_id(1)->username, "admin");
  EXPECT_EQ(users.find_by_id(3)->username, "carol");
  // Zero, a negative number and one past the last ID.
  for (int id : {0, -1, 4}) EXPECT_FALSE(users.find_by_id(id)) << id;
  EXPECT_EQ(users.find("carol")->id, 3);
  // Names match by exact case.
  EXPECT_FALSE(users.find("Carol"));
}

}  // namespace
}  // namespace vt
