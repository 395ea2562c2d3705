// The client's server conversations on any answers: the user ID request, the assignment, the
// work download (assignment, work header and payload) and the result uploads to the work and the
// collection server. A loopback server answers the conversation's connections in turn with the
// input's answers; the client must end each conversation with one of its results and leave no
// half-written unit behind.
//
// Input: the conversation (a byte: 0 user ID, 1 assignment, 2 work, 3 result to the work server,
// 4 result to the collection server), then the answers: each a flags byte (1: the bytes are the
// whole response, else the body of a "200 OK" with its length), a length (2 bytes, big-endian)
// and the bytes. Connections past the last answer are closed at once.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/assignment.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/result_upload.h"
#include "client/settings.h"
#include "client/user_id.h"
#include "client/work_download.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_guard.h"
#include "protocol/packet.h"

namespace {

std::mutex answersLock;
std::vector<std::string> answers;  // the responses of this input's connections, in order
size_t nextAnswer = 0;

// The next answer of this input, if any is left.
bool Respond(std::string* bytes) {
  std::lock_guard<std::mutex> hold(answersLock);
  if (nextAnswer >= answers.size()) return false;
  *bytes = answers[nextAnswer++];
  return true;
}

// The conversations run in a private directory, with no waits and no log, against the
// harness's own server.
void SetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  if (chdir(FuzzDirectory("conversation").c_str()) != 0) abort();
  setenv("CALYXA_WAIT_DIVISOR", "1000000", 1);
  verbosity = 0;
  console_output = false;
  loopbackGuardPort = StartAnswerServer(Respond);
}

// The settings of a configured client whose assignment servers are on this machine.
void UseSettings() {
  ClientSettings& s = clientSettings;
  memset(&s, 0, sizeof s);
  s.userId = 0x1122334455667788ull;
  strcpy(s.userName, "volunteer");
  strcpy(s.team, "42");
  s.machineId = 1;
  s.packetLimit = PACKET_LIMIT_NORMAL;
  s.networkInUse = true;
  s.memoryMB = 2048;
  s.clientType = 3;
  s.processors = 4;
  strcpy(s.primaryHost, "127.0.0.1");
  s.primaryPort = uint16_t(loopbackGuardPort.load());
  strcpy(s.secondaryHost, "127.0.0.1");
  s.secondaryPort = uint16_t(loopbackGuardPort.load());
}

// A finished unit whose stored header names a work server and a collection server.
void FinishedUnit(WorkUnitRecord* unit) {
  memset(unit, 0, sizeof *unit);
  unit->state = UNIT_DONE;
  unit->finishedNormally = 1;
  unit->packetLimit = DEFAULT_PACKET_LIMIT;
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.type = PKT_STORED_ASSIGNMENT;
  header.coreType = 0xa2;
  header.workServer = 0x7F000001;
  header.workServerPort = 8080;
  header.collectionServer = 0x7F000002;
  WriteWorkHeader(header, unit->assignment, PACKET_STORED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  if (size < 1) return 0;
  const uint8_t conversation = data[0] % 5;
  {
    std::lock_guard<std::mutex> hold(answersLock);
    answers.clear();
    nextAnswer = 0;
    size_t at = 1;
    while (at + 3 <= size) {
      const bool whole = data[at] & 1;
      size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
      at += 3;
      if (length > size - at) length = size - at;
      std::string bytes(reinterpret_cast<const char*>(data + at), length);
      at += length;
      answers.push_back(whole ? bytes
                              : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                    std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
    }
  }
  UseSettings();
  WorkQueue* queue = CreateQueue();
  if (queue == nullptr) abort();
  switch (conversation) {
    case 0: {
      uint64_t userId = 0;
      const int result = RequestUserId(&userId);
      if (result != 0 && result != -1) abort();
      break;
    }
    case 1: {
      AssignmentReply reply;
      memset(&reply, 0, sizeof reply);
      const int result = GetAssignment(&reply, queue);
      if (result != 0 && result != -1) abort();
      break;
    }
    case 2: {
      // A download that fails writes no data file (an empty payload is stored, and counts as
      // written short: -2); one that succeeds stores the whole payload it announced.
      unlink("wudata_01.dat");
      WorkUnitRecord unit;
      memset(&unit, 0xEE, sizeof unit);
      const int result = GetWork(&unit, "wudata_01.dat", queue);
      if (result != 0 && result != -1 && result != -2) abort();
      if (result == -1 && access("wudata_01.dat", F_OK) == 0) abort();
      if (result == 0) {
        WorkPacketHeader stored;
        ReadWorkHeader(&stored, unit.assignment, PACKET_STORED);
        FILE* f = fopen("wudata_01.dat", "rb");
        if (f == nullptr || fseek(f, 0, SEEK_END) != 0 || ftell(f) != long(stored.payloadLength))
          abort();
        fclose(f);
      }
      break;
    }
    case 3:
    case 4: {
      FILE* f = fopen("wuresults_01.dat", "wb");
      if (f == nullptr || fputs("results of the unit", f) < 0 || fclose(f) != 0) abort();
      WorkUnitRecord unit;
      FinishedUnit(&unit);
      const int result = conversation == 3
                             ? SendResultsToWorkServer(&unit, "wuresults_01.dat", queue)
                             : SendResultsToCollectionServer(&unit, "wuresults_01.dat", queue);
      if (result != SEND_ACCEPTED && result != SEND_REFUSED && result != SEND_FAILED &&
          result != SEND_BAD_RESULT)
        abort();
      break;
    }
  }
  FreeQueue(queue);
  return 0;
}
