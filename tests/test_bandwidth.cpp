// The speed estimate: rate of one transfer, its weight, and the running average.
#include <gtest/gtest.h>

#include <string>

#include "client/bandwidth.h"
#include "client/queue_file.h"
#include "tests/proto_support.h"

namespace {

// Feeds single transfers with chosen start and end times into the speed average of a fresh queue,
// then checks the stored speed, the sample count and the log. The times are passed in, so no clock
// is involved and the results are exact. Their second part counts in units of 2^-64 seconds, which
// makes this constant a tenth of a second.
const uint64_t kTenth = 1844674407370955162ull;  // 0.1 s as a fraction

// One transfer folded into an average and what it must leave.
struct BandwidthCase {
  const char* name;
  int direction;
  uint32_t speed, samples;  // before
  VarnTime start, end;
  uint32_t bytes;
  uint32_t newSpeed, newSamples;
  std::vector<std::string> lines;
};

// Only whole seconds are subtracted, so 0.2 s across a second boundary counts as 1. A difference
// of 0 counts as half a second with weight 0.5: 1000 bytes give 2000 per second. The count stops
// at 4, and the new rate is weighed against it: (4 * 100000 + 200000) / 5 = 120000, and with half
// weight (4 * 100000 + 0.5 * 200000) / 4.5 = 111111.
TEST(UpdateBandwidth, FoldsEachTransferIntoTheAverageOfItsDirection) {
  const BandwidthCase cases[] = {
      {"first download of 1 MiB in 4 s",
       BANDWIDTH_DOWNLOAD,
       0,
       0,
       {1000, 0},
       {1004, 0},
       1048576,
       262144,
       1,
       {"- Downloaded at ~256 kB/s\n", "- Averaged speed for that direction ~256 kB/s\n"}},
      {"1000 bytes within one second",
       BANDWIDTH_UPLOAD,
       0,
       0,
       {50, 5},
       {50, 9},
       1000,
       2000,
       1,
       {"Conversation time very short, giving reduced weight in bandwidth avg\n",
        "- Uploaded at ~1 kB/s\n"}},
      {"fifth sample of weight 1",
       BANDWIDTH_DOWNLOAD,
       100000,
       4,
       {0, 0},
       {1, 0},
       200000,
       120000,
       4,
       {"- Averaged speed for that direction ~117 kB/s\n"}},
      {"fifth sample of weight 0.5",
       BANDWIDTH_UPLOAD,
       100000,
       4,
       {7, 0},
       {7, 0},
       100000,
       111111,
       4,
       {}},
      {"12:00:00.9 to 12:00:01.1 is one second",
       BANDWIDTH_DOWNLOAD,
       0,
       2,
       {43200, 9 * kTenth},
       {43201, kTenth},
       5000,
       5000 / 3,
       3,
       {"- Downloaded at ~4 kB/s\n"}},
      {"no bytes",
       BANDWIDTH_UPLOAD,
       777,
       3,
       {0, 0},
       {10, 0},
       0,
       777,
       3,
       {"Cannot update bandwidth measure based on a 0 bytes conversation.\n"}},
  };
  for (const BandwidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue* queue = CreateQueue();
    ASSERT_NE(queue, nullptr);
    bool up = c.direction == BANDWIDTH_UPLOAD;
    (up ? queue->uploadSpeed : queue->downloadSpeed) = c.speed;
    (up ? queue->uploadSamples : queue->downloadSamples) = c.samples;
    (up ? queue->downloadSpeed : queue->uploadSpeed) = 4242;

    proto::LogCapture log;
    UpdateBandwidthAt(c.start, c.end, c.bytes, c.direction, queue);
    std::string text = log.Take();
    EXPECT_EQ(up ? queue->uploadSpeed : queue->downloadSpeed, c.newSpeed);
    EXPECT_EQ(up ? queue->uploadSamples : queue->downloadSamples, c.newSamples);
    // The other direction was preset to 4242, so a transfer booked on the wrong side would show.
    EXPECT_EQ(up ? queue->downloadSpeed : queue->uploadSpeed, 4242u) << "other direction";
    EXPECT_EQ(up ? queue->downloadSamples : queue->uploadSamples, 0u);
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    FreeQueue(queue);
  }
}

}  // namespace
