// The work download: one new unit from a work server into one slot of the queue, its header
// into the unit record and its payload into the unit's data file.
#pragma once

#include "client/queue_file.h"

// Fetches a unit: asks an assignment server for a work server, sends it a work request, reads
// the work assignment and its payload, fills `unit` and writes the payload to `fileName`.
// The payload is written while it arrives, to a temporary file beside `fileName` that replaces
// it only when the whole payload has come and the unit is accepted; on every failure
// `fileName` is left as it was. 0; -1 for every failure to get the unit, or when the file
// cannot be created; -2 when the payload could not be written whole (or was empty). The record
// is filled also when the address check or the final flush to the disk fails afterwards.
int GetWork(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
