// The reference servers on any POST body, on listeners of any roles, against one database that
// lives across inputs (so that later packets meet the users, machines and units of earlier
// ones). Every body gets an HTTP status and an answer; none stops the server.
//
// Input: the listener's roles (a byte, of the five role bits), a byte of mending flags, then the
// body. The flags let the fuzzer past the checks it cannot pass by chance, as a volunteer's
// client would: MEND_IDENTITY gives a work-server header a user ID the servers' key issued;
// MEND_UNIT first asks for work as that machine and writes the unit handed out into the result;
// MEND_MEASUREMENTS fills a whole result with the exact values of its unit; MEND_LENGTH makes the
// declared length the carried one; MEND_DIGEST writes the result's checksum over its bytes. So
// results are taken, judged, replicated and credited. New units of the input want one copy with
// SINGLE_COPY, two otherwise. Passkeys are cleared unless KEEP_PASSKEY is set (each new one
// costs a password hash). With CLX_FUZZ_ANSWERS set, each answer is listed on standard error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/os_file.h"
#include "protocol/ising_unit.h"
#include "protocol/packet.h"
#include "server/conversations.h"
#include "server/settings.h"
#include "server/store.h"

namespace {

constexpr uint8_t MEND_IDENTITY = 0x01;
constexpr uint8_t MEND_UNIT = 0x02;
constexpr uint8_t MEND_MEASUREMENTS = 0x04;
constexpr uint8_t MEND_LENGTH = 0x08;
constexpr uint8_t MEND_DIGEST = 0x10;
constexpr uint8_t SINGLE_COPY = 0x20;
constexpr uint8_t KEEP_PASSKEY = 0x80;

constexpr size_t RESULT_UNIT_AT = 8;
constexpr size_t ASSIGN_PASSKEY_AT = 0x12C;
constexpr size_t WORK_PASSKEY_AT = 0x194;
constexpr size_t CLIENT_ID_AT = 0x120;
constexpr size_t MACHINE_ID_AT = 0x54;
constexpr size_t PAYLOAD_LENGTH_AT = 0x0C;

ServerSettings settings;
Store store;
ServerContext context;
int inputs = 0;

// A new database every 20,000 inputs keeps it small; the first is made on the first input.
void FreshStore() {
  if (inputs++ % 20000 != 0) return;
  static bool open = false;
  if (open) StoreClose(&store);
  const std::string path = FuzzDirectory("server") + "/clx.db";
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  if (ServerSettingsLoad(&settings, 0, nullptr, 0) != 0) abort();
  snprintf(settings.database, sizeof settings.database, "%s", path.c_str());
  snprintf(settings.projectKey, sizeof settings.projectKey, "%s",
           "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // One address sends everything: no rates, and small units.
  settings.userIdRate = settings.workRate = settings.collectRate = 0;
  settings.unitSize = 8;
  settings.unitSweeps = 20;
  settings.unitThermalisation = 2;
  settings.unitInterval = 10;
  settings.replicaPrefix = 0;
  if (StoreOpen(&store, settings.database, 0) != 0) abort();
  // The store's worker thread must end before the store is destroyed at exit.
  static const int closing = atexit([] { StoreClose(&store); });
  (void)closing;
  open = true;
  if (ServerContextStart(&context, &settings, &store) != 0) abort();
}

int Answer(uint8_t roles, const std::string& body, std::string* reply) {
  Conversation conversation{};
  conversation.roles = roles;
  conversation.localAddress = 0x7F000001;
  conversation.localPort = 8080;
  conversation.peer = "127.0.0.1";
  conversation.peerAddress = 0x7F000001;
  conversation.asked = "?";
  conversation.unit = -1;
  const int status = AnswerPacket(&context, &conversation, body, reply);
  RecordRefusal(&context, conversation);
  // CLX_FUZZ_ANSWERS=1 lists what each input was answered, to see how far the corpus gets.
  static const bool list = getenv("CLX_FUZZ_ANSWERS") != nullptr;
  if (list)
    fprintf(stderr, "%s: HTTP %d, answer %u\n", conversation.asked, status, conversation.answer);
  if (status < 200 || status > 599 || conversation.asked == nullptr) abort();
  if (status == 200 && reply->empty()) abort();
  return status;
}

uint32_t Type(const std::string& body) {
  uint32_t type = 0;
  if (body.size() >= 4) VarnLoadU32(&type, body.data());
  return type;
}

void Mend(uint8_t mending, std::string* body) {
  uint32_t type = Type(*body);
  bool workHeader = (type == PKT_WORK_REQUEST || type == PKT_RESULT_WS || type == PKT_RESULT_CS) &&
                    body->size() >= WORK_HEADER_SIZE;
  if ((mending & KEEP_PASSKEY) == 0) {
    size_t at = workHeader ? WORK_PASSKEY_AT : ASSIGN_PASSKEY_AT;
    if (workHeader || body->size() >= ASSIGN_PASSKEY_AT + 32) memset(&(*body)[at], 0, 32);
  }
  if (!workHeader) return;
  if ((mending & MEND_IDENTITY) != 0) {
    uint64_t seed;
    uint32_t machine;
    VarnLoadU64(&seed, body->data() + CLIENT_ID_AT);
    VarnLoadU32(&machine, body->data() + MACHINE_ID_AT);
    uint64_t random = (seed * 0x9E3779B97F4A7C15ull) | 1ull << 62;
    VarnSaveU64(&(*body)[CLIENT_ID_AT], TrustMakeUserId(&context.key, random) + machine);
  }
  bool result = type != PKT_WORK_REQUEST;
  std::string payload = body->substr(WORK_HEADER_SIZE);
  if (result && (mending & MEND_UNIT) != 0 && payload.size() >= RESULT_UNIT_AT + ISING_UNIT_BYTES) {
    // Work for the same machine first, on a work server.
    std::string request = body->substr(0, WORK_HEADER_SIZE), reply;
    VarnSaveU32(&request[0], PKT_WORK_REQUEST);
    VarnSaveU32(&request[PAYLOAD_LENGTH_AT], 0);
    if (Answer(ROLE_WORK, request, &reply) == 200 &&
        reply.size() == WORK_HEADER_SIZE + ISING_UNIT_BYTES)
      payload.replace(RESULT_UNIT_AT, ISING_UNIT_BYTES, reply.substr(WORK_HEADER_SIZE));
  }
  if (result && (mending & MEND_MEASUREMENTS) != 0 && payload.size() == ISING_RESULT_BYTES) {
    IsingResult exact;
    memset(&exact, 0, sizeof exact);
    if (IsingUnitDecode(&exact.unit, payload.data() + RESULT_UNIT_AT, ISING_UNIT_BYTES) == 0) {
      double temperature = exact.unit.temperature;
      exact.sweepsDone = IsingUnitTotalSweeps(&exact.unit);
      exact.samples = IsingUnitSamples(&exact.unit);
      exact.energy = IsingExactEnergy(temperature);
      exact.energyError = 0.01;
      exact.magnetisation = IsingExactMagnetisation(temperature);
      exact.magnetisationError = 0.01;
      exact.specificHeat = exact.susceptibility = 1.0;
      exact.specificHeatError = exact.susceptibilityError = 0.1;
      // The final lattice's digest stays the input's: copies agree only when the inputs do.
      memcpy(exact.latticeDigest, payload.data() + 140, ISING_DIGEST_BYTES);
      uint8_t bytes[ISING_RESULT_BYTES];
      IsingResultEncode(&exact, bytes);
      payload.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
    }
  }
  if (result && (mending & MEND_DIGEST) != 0 && payload.size() >= ISING_DIGEST_BYTES) {
    uint8_t digest[ISING_DIGEST_BYTES];
    size_t covered = payload.size() - ISING_DIGEST_BYTES;
    if (IsingDigest(digest, payload.data(), covered) == 0)
      payload.replace(covered, ISING_DIGEST_BYTES, reinterpret_cast<char*>(digest), sizeof digest);
  }
  body->replace(WORK_HEADER_SIZE, std::string::npos, payload);
  if ((mending & MEND_LENGTH) != 0)
    VarnSaveU32(&(*body)[PAYLOAD_LENGTH_AT], static_cast<uint32_t>(payload.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FreshStore();
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  settings.replicate = (data[1] & SINGLE_COPY) == 0;
  Mend(data[1], &body);
  std::string reply;
  Answer(data[0] & ROLE_ALL, body, &reply);
  return 0;
}
