// The assignment request: asking an assignment server which work server to fetch the next unit
// from, with a challenge whose answer shows that the reply is an assignment server's and fresh.
#pragma once
#include <cstdint>

#include "client/packet.h"
#include "client/queue_file.h"

// The numbers of the answer check, shared with the assignment servers.
constexpr uint32_t ASSIGNMENT_FIXED_ANSWER = 0x0DEFACED;  // accepted whatever the challenge
constexpr uint32_t ASSIGNMENT_ANSWER_ADDEND = 0x3C6EF372;
constexpr uint32_t ASSIGNMENT_ANSWER_MASK = 0x9E3779B9;

// Fills a type-10 request from the settings, the machine and `queue` (performance and speeds)
// with `challenge`.
void BuildAssignmentRequest(AssignmentServerRequest *request, const WorkQueue *queue,
                            uint32_t challenge);
// Asks the primary, then the secondary assignment server: 0 when one answered, its answer
// passed the check and it named a work server (`reply` then holds the answer); -1 otherwise.
int GetAssignment(AssignmentReply *reply, const WorkQueue *queue);
// The challenge of a request: the low 32 bits of the current time's whole seconds.
uint32_t MakeChallenge();
// 1 when `answer` is the fixed answer or (challenge + addend) XOR mask, else 0.
int CheckAssignmentAnswer(uint32_t challenge, uint32_t answer);
