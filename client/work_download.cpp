// The work download: assignment, work request, work assignment header and payload, then the
// unit record and the unit's data file.
#include "client/work_download.h"

#include <cstring>

#include "client/assignment.h"
#include "client/bandwidth.h"
#include "client/exchange.h"
#include "client/log.h"
#include "client/settings.h"
#include "lib/os_time.h"
#include "platform/replace_file.h"

// Closes a kept connection without reading from it.
static void DropConnection(ServerConnection* connection) { doReadBytes(connection, nullptr, 0, 0); }

// Permission bits of a unit's data file.
static constexpr uint32_t UNIT_DATA_MODE = 0644;

// Appends a received piece of the payload to the unit's new data file: 0, or -1.
static int WritePiece(void* context, const void* bytes, uint32_t length) {
  return PlatformReplacementWrite(static_cast<PlatformReplacement*>(context), bytes, length);
}

// Checks a received work assignment header before its payload is read: 0 to go on, or -1 after
// its message.
static int CheckWorkAssignment(const WorkPacketHeader& header) {
  if (header.type == PKT_AUTH_FAILED) {
    LogMessage(4, "- Error: Server could not authenticate request.\n");
    return -1;
  }
  if (header.type != PKT_WORK_ASSIGNMENT) {
    LogMessage(4, "- Error: Bad packet type from server, expected work assignment\n");
    return -1;
  }
  if (header.payloadLength > clientSettings.packetLimit) {
    LogMessage(4, "- Error: Work packet too large\n");
    return -1;
  }
  if (header.deadlineSeconds <= 0) LogMessage(3, "- Deadline time not received.\n");
  return 0;
}

// Records a received unit in its slot record; `header` is still of type 200.
static void FillUnitRecord(WorkUnitRecord* unit, const AssignmentReply& reply,
                           const WorkPacketHeader& header) {
  size_t length = strnlen(reply.coreLocation, sizeof unit->coreLocation);
  memset(unit->coreLocation, 0, sizeof unit->coreLocation);
  memcpy(unit->coreLocation, reply.coreLocation, length);
  unit->downloadFlags = static_cast<uint8_t>(reply.coreLocation[sizeof reply.coreLocation - 1]);
  VarnTime now = {0, 0};
  VarnSystemClock(&now);
  unit->downloadTime.seconds = now.seconds;
  unit->downloadTime.fraction = now.fraction;
  WriteWorkHeader(header, unit->assignment, PACKET_STORED);
  unit->hasDeadline = header.deadlineSeconds > 0 ? 1 : 0;
  if (header.deadlineSeconds > 0) {
    unit->deadline.seconds = now.seconds + header.deadlineSeconds;
    unit->deadline.fraction = 0;
  }
  unit->packetLimit = clientSettings.packetLimit;
  unit->failedUploads = 0;
  unit->processors = static_cast<int32_t>(clientSettings.processors);
}

int GetWork(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue) {
  LogMessage(3, "+ Attempting to get work packet\n");
  AssignmentReply reply;
  memset(&reply, 0, sizeof reply);
  if (GetAssignment(&reply, queue) != 0) {
    LogMessage(3, "+ Couldn't get work instructions.\n");
    return -1;
  }

  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.coreType = WORK_REQUEST_CORE_TYPE;
  header.workServer = reply.workServer;
  header.pendingResults = CountResultsForServer(reply.workServer);
  header.assignmentData1 = reply.assignmentData1;
  header.assignmentData2 = reply.assignmentData2;
  {
    QueueLockScope lock;  // the send thread may be changing these figures
    header.sinceCollectionUpload =
        static_cast<uint32_t>(SecondsSince(queue->lastCollectionUpload.seconds));
    header.performance = queue->performanceFraction;
  }
  BuildWorkPacketHeader(PKT_WORK_REQUEST, 0, &header);

  char address[256];
  FormatIPv4(address, sizeof address, reply.workServer);
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(header, image, PACKET_SENT);
  ServerConnection connection = {SERVER_CONNECTION_HTTP, nullptr};
  if (ExchangePacket(address, defaultWorkServerPort, image, sizeof image, image, sizeof image, 1,
                     &connection) != 0) {
    LogMessage(3, "+ Could not connect to Work Server\n");
    return -1;
  }

  WorkPacketHeader received;
  ReadWorkHeader(&received, image, PACKET_RECEIVED);
  if (CheckWorkAssignment(received) != 0) {
    DropConnection(&connection);
    return -1;
  }

  // The payload goes to its file while it arrives, under a temporary name that becomes the
  // unit's data file only once every byte has come and the unit has been accepted.
  uint32_t length = received.payloadLength;
  LogMessage(8, "- Receiving payload (expected size: %u)\n", length);
  PlatformReplacement data;
  if (PlatformReplacementOpen(&data, fileName) != 0) {
    DropConnection(&connection);
    LogMessage(3, "- Error: Could not write work unit data to %s\n", fileName);
    return -1;
  }
  VarnTime start = {0, 0};
  VarnSystemClock(&start);
  int read = doReadBytesTo(&connection, length, WritePiece, &data);
  if (read != 0) {
    PlatformReplacementAbandon(&data);
    if (read == -1)
      LogMessage(3, "+ Could not get Work unit data from Work Server\n");
    else
      LogMessage(3, "- Error: Could not write work unit data to %s\n", fileName);
    return read;
  }
  UpdateBandwidth(start, length, BANDWIDTH_DOWNLOAD, queue);
  LogMessage(4, "+ Received work.\n");

  FillUnitRecord(unit, reply, received);
  if (received.workServer == 0) {
    LogMessage(4, "+ Work Unit has an invalid address\n");
    PlatformReplacementAbandon(&data);
    return -1;
  }
  if (received.workServerPort == 0) received.workServerPort = defaultWorkServerPort;
  received.type = PKT_STORED_ASSIGNMENT;
  WriteWorkHeader(received, unit->assignment, PACKET_STORED);

  int result = PlatformReplacementCommit(&data, UNIT_DATA_MODE) == 0 ? 0 : -2;
  if (result != 0) LogMessage(3, "- Error: Could not write work unit data to %s\n", fileName);
  // A unit without payload is stored, but counts as written short.
  if (result == 0 && length == 0) result = -2;
  return result;
}
