// The work download: one new unit from a work server into one slot of the queue, its header
// into the unit record and its payload into the unit's data file.
#pragma once

#include "client/queue_file.h"

// Fetches a unit: asks an assignment server for a work server, sends it a work request, reads
// the work assignment and its payload, fills `unit` and writes the payload to `fileName`.
// 0; -1 for every failure before the file is opened, or when it cannot be created; -2 when the
// payload was written short. The record is filled also when the address check or the write
// fails afterwards.
int GetWork(WorkUnitRecord *unit, const char *fileName, WorkQueue *queue);
