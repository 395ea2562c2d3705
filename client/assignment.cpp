// The assignment request: which work server the next unit comes from.
#include "client/assignment.h"

#include <cstring>

#include "client/command_line.h"
#include "client/exchange.h"
#include "client/log.h"
#include "client/machine.h"
#include "client/settings.h"
#include "lib/os_time.h"

// Builds a request, offers it to the primary assignment server and then, on any failure, to the
// secondary, and turns the accepted reply into a work server address for the caller. One challenge
// is made per call and goes into the request. Both servers receive the same serialized image, and
// each reply is checked against that challenge before its address is used. A null queue is allowed
// and leaves the performance and speed fields at zero.
void BuildAssignmentRequest(AssignmentServerRequest* request, const WorkQueue* queue,
                            uint32_t challenge) {
  const ClientSettings& settings = clientSettings;
  memset(request, 0, sizeof *request);
  request->type = PKT_ASSIGN_REQUEST;
  request->userId = settings.userId;
  PacketCopyText(request->versionText, sizeof request->versionText, CLIENT_VERSION_TEXT);
  request->marker1 = 1;
  request->marker2 = 1;
  request->marker3 = 1;
  request->cpuType = GetCPUType();
  request->osType = GetOSType();
  PacketCopyText(request->userName, sizeof request->userName, settings.userName);
  PacketCopyText(request->team, sizeof request->team, settings.team);
  PacketCopyPasskey(request->passkey, settings.passkey);
  request->memoryBytes = settings.memoryMB * 1048576;
  request->clientType = static_cast<uint16_t>(settings.clientType);
  request->clientSubtype = static_cast<uint16_t>(clientSubtype);
  request->processes = static_cast<uint32_t>(settings.processors);
  FillCPUFields(request);
  if (queue != nullptr) {
    QueueLockScope lock;  // the send thread may be changing these figures
    request->performance = queue->performanceFraction;
    // The queue holds bytes per second and the request takes whole kB/s, so 2047 becomes 1 and
    // anything under 1024 becomes 0.
    request->uploadRate = queue->uploadSpeed / 1024;
    request->downloadRate = queue->downloadSpeed / 1024;
  }
  request->packetLimitMB = PacketLimitMB(settings.packetLimit);
  request->challenge = challenge;
}

// Asks one assignment server: 0 with an answer that passed the check in `reply`; 1 when the
// server could not be reached; 2 when its answer failed the check.
static int AskAssignmentServer(int secondary, const uint8_t* request, AssignmentReply* reply,
                               uint32_t challenge) {
  uint8_t image[ASSIGNMENT_REPLY_SIZE];
  memset(image, 0, sizeof image);
  if (ExchangeWithAssignmentServer(secondary, request, ASSIGNMENT_REQUEST_SIZE, image,
                                   sizeof image) != 0)
    return 1;
  // The reply is filled in before the check, so after outcome 2 it holds data that failed it;
  // GetAssignment overwrites or clears it.
  ReadAssignmentReply(reply, image);
  return CheckAssignmentAnswer(challenge, reply->answer) ? 0 : 2;
}

int GetAssignment(AssignmentReply* reply, const WorkQueue* queue) {
  uint32_t challenge = MakeChallenge();
  AssignmentServerRequest request;
  BuildAssignmentRequest(&request, queue, challenge);
  if (clientSettings.memoryMB != 0)
    LogMessage(6, "- Will indicate memory of %u MB\n",
               static_cast<unsigned>(clientSettings.memoryMB));
  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(request, image);

  LogMessage(3, "- Connecting to assignment server\n");
  int server = 0;
  int outcome = AskAssignmentServer(0, image, reply, challenge);
  if (outcome == 1)
    LogMessage(3, "+ Could not connect to Assignment Server\n");
  else if (outcome == 2)
    LogMessage(3, "+ Could not authenticate Assignment Server response\n");
  if (outcome != 0) {
    server = 1;
    outcome = AskAssignmentServer(1, image, reply, challenge);
    if (outcome != 0) {
      LogMessage(3, outcome == 1 ? "+ Could not connect to Assignment Server 2\n"
                                 : "+ Could not authenticate Assignment Server 2 response\n");
      // Clears what a rejected answer may have left, so the caller doesn't see unverified fields.
      memset(reply, 0, sizeof *reply);
      return -1;
    }
  }
  // Reported as soon as a server passes the check, even if it then names no work server.
  AssignmentServerAnswered(server);

  uint32_t address = reply->workServer;
  // Zero means the server answered but had nothing to assign. The reply keeps that answer although
  // the result is -1.
  if (address == 0) {
    LogMessage(3, "+ No appropriate work server was available; will try again in a bit.\n");
    return -1;
  }
  LogMessage(3, "- Successful: assigned to (%u.%u.%u.%u).\n", address >> 24, (address >> 16) & 0xFF,
             (address >> 8) & 0xFF, address & 0xFF);
  // The precision caps the print at the field's size, so news text that fills it needs no
  // terminator.
  LogMessage(3, "+ News From Calyxa: %.*s\n", static_cast<int>(sizeof reply->news), reply->news);
  return 0;
}

uint32_t MakeChallenge() {
  VarnTime now = {0, 0};
  VarnSystemClock(&now);
  return static_cast<uint32_t>(now.seconds);
}
