// The result upload: a finished unit's result file, behind a work-server header, to the work
// server that handed the unit out or to its collection server, and the server's answer.
#pragma once
#include <cstdint>

#include "client/queue_file.h"

// Results of SendResults.
constexpr int SEND_ACCEPTED = 0;     // the server acknowledged the results
constexpr int SEND_REFUSED = 22;     // the server refused the unit for good
constexpr int SEND_FAILED = -1;      // try again later
constexpr int SEND_BAD_RESULT = -2;  // the result file cannot be read, or the unit names no server

// Largest upload ever sent, and the extra room an upload has over the unit's download limit.
constexpr uint32_t UPLOAD_LIMIT_MAX = 524286976;
constexpr uint32_t UPLOAD_LIMIT_EXTRA = 15728640;
// Smallest upload limit taken as it is.
constexpr uint32_t UPLOAD_LIMIT_MIN = 10484736;

// The packet size limit of an upload for a unit downloaded with `packetLimit`: that limit
// (capped at UPLOAD_LIMIT_MAX) plus UPLOAD_LIMIT_EXTRA; UPLOAD_LIMIT_MAX when the sum falls
// outside UPLOAD_LIMIT_MIN to UPLOAD_LIMIT_MAX. `*replaced` tells whether it was replaced.
uint32_t UploadLimit(uint32_t packetLimit, int* replaced);

// Sends the results in `fileName` to `server` (IPv4, host order) on the unit's work-server port
// as a packet of `packetType` (300 or 600) and acts on the answer: SEND_*.
int SendResults(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue, uint32_t server,
                uint32_t packetType);
// SendResults to the unit's work server as type 300.
int SendResultsToWorkServer(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
// SendResults to the unit's collection server as type 600 (-1 without one); on success the
// queue's lastCollectionUpload seconds become the current seconds.
int SendResultsToCollectionServer(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue);
