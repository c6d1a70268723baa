/*
 * Checks that waitIdle succeeds only with no activity alive, including when the last one ends
 * during the wait.
 */
#include "core/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using std::chrono::milliseconds;

TEST(ActivitiesTest, IdleOnlyOnceEveryActivityHasEnded) {
  Activities activities;
  EXPECT_TRUE(activities.waitIdle(milliseconds(0)));
  // Optional, so that another thread can end it early with reset().
  std::optional<Activity> first(std::in_place, activities);
  {
    const Activity second(activities);
    EXPECT_FALSE(activities.waitIdle(milliseconds(0)));
  }
  EXPECT_FALSE(activities.waitIdle(milliseconds(0)));
  // Ended on another thread while a wait is under way.
  std::thread ender([&first] {
    std::this_thread::sleep_for(milliseconds(20));
    first.reset();
  });
  EXPECT_TRUE(activities.waitIdle(milliseconds(60000)));
  // The wait can return before reset() has finished notifying, so join before `activities` is
  // destroyed.
  ender.join();
}

}  // namespace
