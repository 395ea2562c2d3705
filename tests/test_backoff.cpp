// The retry back-off: starting a series, doubling up to the limit, counting the waits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "client/backoff.h"

namespace {

// The waits pass in microseconds here.
const bool kShortWaits = setenv("CALYXA_WAIT_DIVISOR", "1000000", 1) == 0;

TEST(RetryBackoff, WaitsDoubleUpToTheLimitAndAreCounted) {
  ASSERT_TRUE(kShortWaits);
  struct Step {
    uint32_t first, limit, jitter;
    int result;
    uint32_t waitAfter;
  };
  const std::vector<Step> steps = {
      {5000, 2880000, 15000, 0, 5000},
      {0, 0, 0, 1, 10000},
      {0, 0, 0, 2, 20000},
      {5000, 2880000, 15000, 0, 5000},  // a new series starts over
      {0, 0, 0, 1, 10000},
      {3000, 7000, 0, 0, 3000},
      {0, 0, 0, 1, 6000},
      {0, 0, 0, 2, 7000},  // capped at the limit
      {0, 0, 0, 3, 7000},
      {9000, 7000, 0, 4, 7000},  // a first wait above the limit only waits
      {0, 7000, 0, 5, 7000},     // so does a first wait of 0
      {7000, 7000, 0, 0, 7000},  // a first wait equal to the limit starts a series
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    EXPECT_EQ(RetryBackoff(s.first, s.limit, s.jitter), s.result) << "step " << i;
    EXPECT_EQ(RetryBackoffCurrentWait(), s.waitAfter) << "step " << i;
  }
}

TEST(RetryBackoff, ReachesTheLimitOfTheStandardSeriesAfterTenWaits) {
  ASSERT_TRUE(kShortWaits);
  RetryBackoff(BACKOFF_FIRST_WAIT_MS, BACKOFF_LIMIT_MS, BACKOFF_JITTER_MS);
  uint32_t expected = BACKOFF_FIRST_WAIT_MS;
  for (int wait = 1; wait <= 12; wait++) {
    EXPECT_EQ(RetryBackoff(0, 0, 0), wait);
    expected = expected * 2 < BACKOFF_LIMIT_MS ? expected * 2 : BACKOFF_LIMIT_MS;
    EXPECT_EQ(RetryBackoffCurrentWait(), expected) << "after wait " << wait;
  }
  EXPECT_EQ(RetryBackoffCurrentWait(), BACKOFF_LIMIT_MS);
}

}  // namespace
