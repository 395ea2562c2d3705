// Obtaining the client's user ID from an assignment server (the request of type 11).
#include "client/user_id.h"

#include <cstring>

#include "client/backoff.h"
#include "client/exchange.h"
#include "client/file_download.h"
#include "client/log.h"
#include "client/machine.h"
#include "client/settings.h"
#include "lib/print.h"
#include "platform/services.h"
#include "platform/uuid.h"

// Requests made at most: the first and one after each of ten waits.
static const int USER_ID_WAITS = 10;

int RequestUserId(uint64_t* userId) {
  if (userId == nullptr) return -1;

  AssignmentServerRequest request;
  memset(&request, 0, sizeof request);
  request.type = PKT_USERID_REQUEST;
  PacketCopyText(request.versionText, sizeof request.versionText, CLIENT_VERSION_TEXT);
  request.marker1 = 1;
  request.marker2 = 1;
  request.cpuType = GetCPUType();
  request.osType = GetOSType();
  PacketCopyText(request.userName, sizeof request.userName, clientSettings.userName);
  PacketCopyText(request.team, sizeof request.team, clientSettings.team);
  uint8_t uuid[PLATFORM_UUID_SIZE];
  platformServices.newUuid(uuid);
  memcpy(request.machineUuid, uuid, sizeof request.machineUuid);

  uint8_t image[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(request, image);
  uint8_t reply[USERID_REPLY_SIZE];
  memset(reply, 0, sizeof reply);
  LogMessage(6, "- Getting ID from AS: \n");

  AskBeforeNetworking("get ID");
  int server = 0;
  if (ExchangeWithAssignmentServer(0, image, sizeof image, reply, sizeof reply) != 0) {
    LogMessage(3, "+ Could not connect to Primary Assignment Server for ID\n");
    if (ExchangeWithAssignmentServer(1, image, sizeof image, reply, sizeof reply) != 0) {
      LogMessage(3, "+ Could not connect to Secondary Assignment Server for ID\n");
      return -1;
    }
    server = 1;
  }
  AssignmentServerAnswered(server);

  UserIdReply answer;
  ReadUserIdReply(&answer, reply);
  *userId = answer.userId;
  return 0;
}

int GetUserId(char* text) {
  // This call passes the back-off limits before the first request; the calls in the loop pass
  // zeros and use the result as the count of waits so far.
  RetryBackoff(BACKOFF_FIRST_WAIT_MS, BACKOFF_LIMIT_MS, BACKOFF_JITTER_MS);
  int result = RequestUserId(&clientSettings.userId);
  int waits = 0;
  // The request follows the wait, so the tenth wait still leads to an eleventh request before the
  // loop ends.
  while (result != 0 && waits < USER_ID_WAITS) {
    LogMessage(3, "\n+ Could not get ID from server. Retrying...\n");
    waits = RetryBackoff(0, 0, 0);
    result = RequestUserId(&clientSettings.userId);
  }
  if (result != 0) return -1;
  // `text` is written only on success.
  VarnPrintString(text, USER_ID_TEXT_SIZE, "%Y", clientSettings.userId);
  return 0;
}

int ObtainUserId(ClientSettings* s) {
  char text[USER_ID_TEXT_SIZE];
  if (LoadUserId(&s->userId) == 0) {
    VarnPrintString(text, sizeof text, "%Y", s->userId);
    LogMessage(3, "- User ID: %s\n", text);
    return 0;
  }
  LogMessage(3, "- User ID not found locally\n");
  LogMessage(3, "+ Requesting User ID from server\n");
  memset(text, 0, sizeof text);
  if (GetUserId(text) != 0) {
    LogMessage(4, "- Fatal: Could not get new user ID\n");
    return -1;
  }
  text[sizeof text - 1] = 0;
  LogMessage(4, "- Received User ID = %s\n", text);
  uint64_t id = 0;
  // GetUserId puts the number into the process-wide settings, which need not be `s`, so the ID for
  // `s` is read back from the hexadecimal text.
  VarnStringToNumber(&id, nullptr, text, 8, 0, 16);
  s->userId = id;
  // A failed save is no error for the caller: this run goes on with the ID in memory.
  if (SaveUserId(id) != 0) LogMessage(3, "- Warning: Could not save user ID\n");
  return 0;
}
