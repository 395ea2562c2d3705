// The running estimate of the transfer speeds: at most four samples per direction, each new
// sample weighed against the average of the ones before.
#include "client/bandwidth.h"

#include <cstdint>

#include "client/log.h"

// Samples an average holds at most.
static const uint32_t BANDWIDTH_SAMPLES = 4;

void UpdateBandwidth(VarnTime start, uint32_t bytes, int direction, WorkQueue* queue) {
  VarnTime now = start;
  VarnSystemClock(&now);
  UpdateBandwidthAt(start, now, bytes, direction, queue);
}

void UpdateBandwidthAt(VarnTime start, VarnTime now, uint32_t bytes, int direction,
                       WorkQueue* queue) {
  if (bytes == 0) {
    LogMessage(6, "Cannot update bandwidth measure based on a 0 bytes conversation.\n");
    return;
  }
  double elapsed = static_cast<double>(now.seconds - start.seconds);
  double weight = 1.0;
  // A clock set back during the transfer gives no usable time either.
  if (elapsed <= 0) {
    LogMessage(6, "Conversation time very short, giving reduced weight in bandwidth avg\n");
    elapsed = 0.5;
    weight = 0.5;
  }
  double quotient = bytes / elapsed;
  uint32_t rate = quotient >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(quotient);

  QueueLockScope lock;
  uint32_t* speed = &queue->downloadSpeed;
  uint32_t* samples = &queue->downloadSamples;
  if (direction == BANDWIDTH_UPLOAD) {
    speed = &queue->uploadSpeed;
    samples = &queue->uploadSamples;
    LogMessage(6, "- Uploaded at ~%u kB/s\n", rate / 1024);
  } else {
    LogMessage(6, "- Downloaded at ~%u kB/s\n", rate / 1024);
  }

  uint32_t total = *speed * *samples;
  double average = (total + rate * weight) / (*samples + weight);
  *speed = average >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(average);
  if (*samples < BANDWIDTH_SAMPLES) *samples += 1;
  LogMessage(6, "- Averaged speed for that direction ~%u kB/s\n", *speed / 1024);
}
