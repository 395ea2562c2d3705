// The running estimate of the download and upload speeds kept in the work queue.
#pragma once
#include <cstdint>

#include "client/queue_file.h"
#include "lib/os_time.h"

// Directions of a transfer.
constexpr int BANDWIDTH_DOWNLOAD = 0;
constexpr int BANDWIDTH_UPLOAD = 1;

// Folds a transfer of `bytes` that began at `start` into the queue's average for `direction`
// (at most 4 samples, a transfer within one second counting half). Does not save the queue.
void UpdateBandwidth(VarnTime start, uint32_t bytes, int direction, WorkQueue* queue);
// UpdateBandwidth for a transfer that ended at `now`.
void UpdateBandwidthAt(VarnTime start, VarnTime now, uint32_t bytes, int direction,
                       WorkQueue* queue);
