// The result upload: header and result file in one packet, and the server's answer.
#include "client/result_upload.h"

#include <cstring>

#include "client/bandwidth.h"
#include "client/exchange.h"
#include "client/file_download.h"
#include "client/log.h"
#include "client/settings.h"
#include "lib/alloc.h"
#include "lib/http.h"
#include "lib/os_file.h"
#include "lib/os_time.h"

// Pieces in which a result file is read while it is sent.
static constexpr uint64_t RESULT_PIECE_SIZE = 262144;

// The upload body as it is sent: the header, the first piece read before connecting, then the
// rest of the file as the sending asks for it.
struct ResultBody {
  uint8_t header[WORK_HEADER_SIZE];
  uint8_t* first;        // the first piece of the file
  uint64_t firstLength;  // bytes in it
  uint64_t sent;         // bytes of the body handed over so far
  VarnFile file;         // the result file, positioned after what has been handed over
  bool readFailed;       // the file ended early or could not be read
};

// Reads `length` bytes from `file` unless it ends first: 0 and the count, or -1.
static int ReadFully(VarnFile* file, uint8_t* buffer, uint64_t length, uint64_t* count) {
  *count = 0;
  while (*count < length) {
    uint64_t piece = 0;
    int result = VarnFileRead(buffer + *count, &piece, file, length - *count);
    if (result == VARN_FILE_E_END || (result == 0 && piece == 0)) return 0;
    if (result != 0) return -1;
    *count += piece;
  }
  return 0;
}

// Hands over the next `length` bytes of the upload body: 0, or -1 when the file cannot give
// them.
static int FillResultBody(void* context, void* buffer, uint32_t length) {
  ResultBody* body = static_cast<ResultBody*>(context);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t wanted = length;
  uint64_t firstEnd = WORK_HEADER_SIZE + body->firstLength;
  while (wanted > 0 && body->sent < firstEnd) {
    uint64_t at = body->sent;
    const uint8_t* from =
        at < WORK_HEADER_SIZE ? body->header + at : body->first + (at - WORK_HEADER_SIZE);
    uint64_t end = at < WORK_HEADER_SIZE ? WORK_HEADER_SIZE : firstEnd;
    uint64_t piece = end - at < wanted ? end - at : wanted;
    memcpy(out, from, piece);
    out += piece;
    wanted -= piece;
    body->sent += piece;
  }
  if (wanted == 0) return 0;
  uint64_t count = 0;
  if (ReadFully(&body->file, out, wanted, &count) != 0 || count != wanted) {
    body->readFailed = true;
    return -1;
  }
  body->sent += wanted;
  return 0;
}

// Closes the file and frees the first piece.
static void EndResultBody(ResultBody* body) {
  if (body->file.open_marker == VARN_FILE_OPEN_MARKER) VarnFileClose(&body->file);
  VarnFree(body->first);
  body->first = nullptr;
}

// What a server's answer type means.
struct ResultAnswer {
  uint32_t type;
  const char* message;
  const char* detail;  // a second line, or null
  int result;
};

static const char* const CORRUPTION_NOTE =
    "  (May be due to corruption during network transmission or a corrupted file.)\n";

static const ResultAnswer RESULT_ANSWERS[] = {
    {PKT_RESULT_ACK, "+ Results successfully sent\n",
     "Thank you for your contribution to Calyxa.\n", SEND_ACCEPTED},
    {PKT_RESULT_UNIT_PROBLEM, "- Server reports problem with unit.\n", nullptr, SEND_REFUSED},
    {PKT_RESULT_CORE_VERSION, "- Core version used on unit below what server demands.\n", nullptr,
     SEND_REFUSED},
    {PKT_RESULT_CORE_TYPE, "- Core type used on unit not what server demands.\n", nullptr,
     SEND_REFUSED},
    {PKT_RESULT_DUPLICATE, "- Server has already received unit.\n", nullptr, SEND_REFUSED},
    {PKT_RESULT_LATE, "- Server reports deadline for unit has passed.\n", nullptr, SEND_REFUSED},
    {PKT_RESULT_BAD_SIGNATURE, "- Server reports digital signature does not match.\n",
     CORRUPTION_NOTE, SEND_FAILED},
    {PKT_RESULT_EMPTY, "- Server reports packet it received specified a data size of 0.\n",
     CORRUPTION_NOTE, SEND_FAILED},
    {PKT_RESULT_INCOMPLETE, "- Server reports packet it received an incomplete payload.\n",
     "  (May be due to packet loss during network transmission or a corrupted file.)\n",
     SEND_FAILED},
    {PKT_RESULT_UNKNOWN_UNIT, "- Server does not have record of this unit. Will try again later.\n",
     nullptr, SEND_FAILED},
};

static const ResultAnswer UNKNOWN_ANSWER = {
    0, "- Unknown packet returned from server, expected ACK for results\n", nullptr, SEND_FAILED};

uint32_t UploadLimit(uint32_t packetLimit, int* replaced) {
  uint64_t sum =
      static_cast<uint64_t>(packetLimit < UPLOAD_LIMIT_MAX ? packetLimit : UPLOAD_LIMIT_MAX) +
      UPLOAD_LIMIT_EXTRA;
  bool outside = sum < UPLOAD_LIMIT_MIN || sum > UPLOAD_LIMIT_MAX;
  if (replaced != nullptr) *replaced = outside ? 1 : 0;
  return outside ? UPLOAD_LIMIT_MAX : static_cast<uint32_t>(sum);
}

// Acts on the server's answer type: the table's messages, the result.
static int ActOnAnswer(uint32_t type) {
  const ResultAnswer* answer = &UNKNOWN_ANSWER;
  for (const ResultAnswer& entry : RESULT_ANSWERS)
    if (entry.type == type) answer = &entry;
  LogMessage(3, "%s", answer->message);
  if (answer->detail != nullptr) LogMessage(3, "%s", answer->detail);
  return answer->result;
}

int SendResults(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue, uint32_t server,
                uint32_t packetType) {
  int replaced = 0;
  uint32_t limit = UploadLimit(unit->packetLimit, &replaced);
  if (replaced) {
    uint32_t smaller = unit->packetLimit < UPLOAD_LIMIT_MAX ? unit->packetLimit : UPLOAD_LIMIT_MAX;
    LogLineBegin();
    LogMessage(3, "- Read packet limit of %u... ", smaller + UPLOAD_LIMIT_EXTRA);
    LogMessage(3, "Set to %u.\n", limit);
    LogLineEnd();
  }

  VarnFileInfo info;
  memset(&info, 0, sizeof info);
  if (VarnFileGetInfo(&info, fileName) != 0 || info.length < 0) {
    LogMessage(3, "- Error: Could not get length of results file %s\n", fileName);
    return SEND_BAD_RESULT;
  }
  uint64_t size = static_cast<uint64_t>(info.length);
  if (size > limit) {
    LogMessage(3, "- Error: Length of %s (%u) exceeds packet limit set (%u)\n", fileName,
               static_cast<uint32_t>(size), limit);
    return SEND_FAILED;
  }

  PrintMessage(LOG_ALWAYS, "\n\n");
  LogMessage(3, "+ Attempting to send results\n");
  // The results go out from their file while it is read, behind the header; the first piece
  // is read before anything is sent, so that an unreadable file never reaches the server.
  ResultBody body;
  memset(&body, 0, sizeof body);
  uint64_t first = size < RESULT_PIECE_SIZE ? size : RESULT_PIECE_SIZE;
  body.first = static_cast<uint8_t*>(VarnAlloc(first + 1));
  if (body.first == nullptr) {
    LogMessage(LOG_ALWAYS, "- Could not allocate memory for packet.\n");
    return SEND_FAILED;
  }
  LogMessage(9, "- Reading file %s from core\n", fileName);
  uint64_t count = 0;
  if (first == 0 ||
      VarnFileOpen(&body.file, fileName, VARN_FILE_MODE_READ, VARN_FILE_LOCK_NONE) != 0 ||
      ReadFully(&body.file, body.first, first, &count) != 0 || count == 0) {
    LogMessage(3, "- Error: Could not read results file %s from disk\n", fileName);
    EndResultBody(&body);
    return SEND_BAD_RESULT;
  }
  // A file that ended inside the first piece is sent as it was read.
  uint32_t length = static_cast<uint32_t>(count < first ? count : size);
  body.firstLength = count;
  LogMessage(6, "  (Read %u bytes from disk)\n", length);
  if (server == 0) {
    LogMessage(3, "- Error: Results file corrupt\n");
    EndResultBody(&body);
    return SEND_BAD_RESULT;
  }
  AskBeforeNetworking("upload results");

  WorkPacketHeader stored;
  ReadWorkHeader(&stored, unit->assignment, PACKET_STORED);
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.coreType = stored.coreType;
  header.workServer = stored.workServer;
  header.collectionServer = stored.collectionServer;
  BuildWorkPacketHeader(packetType, length, &header);
  WriteWorkHeader(header, body.header, PACKET_SENT);

  char address[256];
  FormatIPv4(address, sizeof address, server);
  VarnTime start = {0, 0};
  VarnSystemClock(&start);
  uint8_t reply[WORK_HEADER_SIZE];
  VarnHTTPBody source = {WORK_HEADER_SIZE + length, FillResultBody, &body};
  int exchanged = ExchangePacketBody(address, static_cast<uint16_t>(stored.workServerPort), &source,
                                     reply, sizeof reply);
  bool readFailed = body.readFailed;
  EndResultBody(&body);
  if (exchanged != 0) {
    if (readFailed) LogMessage(3, "- Error: Could not read results file %s from disk\n", fileName);
    LogMessage(3, "+ Could not connect to Work Server (results)\n");
    LogMessage(3, "    (%s:%u)\n", address, stored.workServerPort);
    return SEND_FAILED;
  }
  UpdateBandwidth(start, length + 2 * WORK_HEADER_SIZE, BANDWIDTH_UPLOAD, queue);

  WorkPacketHeader answer;
  ReadWorkHeader(&answer, reply, PACKET_RECEIVED);
  return ActOnAnswer(answer.type);
}

int SendResultsToWorkServer(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue) {
  WorkPacketHeader stored;
  ReadWorkHeader(&stored, unit->assignment, PACKET_STORED);
  return SendResults(unit, fileName, queue, stored.workServer, PKT_RESULT_WS);
}

int SendResultsToCollectionServer(WorkUnitRecord* unit, const char* fileName, WorkQueue* queue) {
  WorkPacketHeader stored;
  ReadWorkHeader(&stored, unit->assignment, PACKET_STORED);
  if (stored.collectionServer == 0) {
    LogMessage(8, "No collection server specified for work unit.\n");
    return SEND_FAILED;
  }
  int result = SendResults(unit, fileName, queue, stored.collectionServer, PKT_RESULT_CS);
  if (result == SEND_ACCEPTED) {
    VarnTime now = {0, 0};
    VarnSystemClock(&now);
    QueueLockScope lock;
    queue->lastCollectionUpload.seconds = now.seconds;
  }
  return result;
}
