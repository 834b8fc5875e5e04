/*
 * Checks the holding queue against a fake store that takes a set number of writes and then
 * refuses. One test covers write order, matching of IDs and resuming after a refusal, the other
 * the two size limits.
 */
#include "services/autopilot_service/held_results.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace vt {
namespace {

// What a fake store was asked to write, and a budget of writes it takes.
struct FakeStore {
  std::vector<std::string> writes;
  int takes = 1 << 30;
  HeldResults::Store store() {
    return {[this](const Json& id, const std::string& note, const Json&) {
              return take("note " + id.dump() + " " + note);
            },
            [this](const Json& id, const std::string& status, const std::string&) {
              return take("mark " + id.dump() + " " + status);
            }};
  }
  bool take(std::string what) {
    // The budget is tested before it is lowered, so takes = 2 accepts two writes and refuses the
    // third. A refused write is not recorded.
    if (takes-- <= 0) return false;
    writes.push_back(std::move(what));
    return true;
  }
};

TEST(HeldResults, WritesInOrderStopsAtARefusalAndResumesWhereItStopped) {
  HeldResults held(log::get("held_results_test"));
  held.hold_note(Json(1), Json(9), "a");
  held.hold_note(Json("1"), Json(9), "b");  // the same event, its ID as text
  held.hold_mark(Json(1), "completed", "done");
  held.hold_mark(Json(2), "failed", "broke");
  EXPECT_EQ(held.held_events(), 2u);
  EXPECT_TRUE(held.ran_here(Json("2")));
  EXPECT_FALSE(held.ran_here(Json(3)));

  FakeStore store;
  store.takes = 2;
  // The budget covers notes a and b, and the mark of event 1 is refused. No event is finished, so
  // the count is 0.
  EXPECT_EQ(held.write(store.store()), 0u);
  store.takes = 10;
  EXPECT_EQ(held.write(store.store()), 2u);
  EXPECT_EQ(store.writes, (std::vector<std::string>{"note 1 a", "note 1 b", "mark 1 completed", "mark 2 failed"}));
  EXPECT_EQ(held.held_events(), 0u);
  EXPECT_FALSE(held.ran_here(Json(2)));  // failed events may run again once recorded
}

TEST(HeldResults, BoundsDropTheOldest) {
  log::Capture capture;
  HeldResults held(log::get("held_results_test"));
  for (std::size_t i = 0; i <= HeldResults::kMaxHeldEvents; ++i) held.hold_note(Json(i), Json(), "n");
  EXPECT_EQ(held.held_events(), HeldResults::kMaxHeldEvents);
  EXPECT_FALSE(held.holds(Json(0)));
  EXPECT_TRUE(held.holds(Json(HeldResults::kMaxHeldEvents)));
  EXPECT_TRUE(capture.contains("dropping those of event 0 (1 notes)"));

  // 10001 IDs push out just the first, 100000. They start far above the held IDs 1 to 1000,
  // because ran_here is also true for held events.
  for (std::size_t i = 0; i <= HeldResults::kMaxCompletedIds; ++i) held.completed(Json(100000 + i));
  EXPECT_FALSE(held.ran_here(Json(100000)));
  EXPECT_TRUE(held.ran_here(Json(100001)));
}

}  // namespace
}  // namespace vt
