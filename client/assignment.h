// The assignment request: asking an assignment server which work server to fetch the next unit
// from, with a challenge whose answer shows that the reply is an assignment server's and fresh.
#pragma once
#include <cstdint>

#include "client/queue_file.h"
#include "protocol/packet.h"

// Fills a type-10 request from the settings, the machine and `queue` (performance and speeds)
// with `challenge`.
void BuildAssignmentRequest(AssignmentServerRequest* request, const WorkQueue* queue,
                            uint32_t challenge);
// Asks the primary, then the secondary assignment server: 0 when one answered, its answer
// passed the check and it named a work server (`reply` then holds the answer); -1 otherwise.
int GetAssignment(AssignmentReply* reply, const WorkQueue* queue);
// The challenge of a request: the low 32 bits of the current time's whole seconds.
uint32_t MakeChallenge();
