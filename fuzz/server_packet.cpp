// The reference servers on any POST body, on listeners of any roles, against one database that
// lives across inputs (so that later packets meet the users, machines and units of earlier
// ones). Every body gets an HTTP status and an answer; none stops the server.
//
// Input: the listener's roles (a byte, of the five role bits), then the body.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/conversations.h"
#include "server/settings.h"
#include "server/store.h"

namespace {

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
  if (StoreOpen(&store, settings.database, 0) != 0) abort();
  // The store's worker thread must end before the store is destroyed at exit.
  static const int closing = atexit([] { StoreClose(&store); });
  (void)closing;
  open = true;
  if (ServerContextStart(&context, &settings, &store) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FreshStore();
  Conversation conversation{};
  conversation.roles = data[0] & ROLE_ALL;
  conversation.localAddress = 0x7F000001;
  conversation.localPort = 8080;
  conversation.peer = "127.0.0.1";
  conversation.asked = "?";
  conversation.unit = -1;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply;
  const int status = AnswerPacket(&context, &conversation, body, &reply);
  if (status < 200 || status > 599 || conversation.asked == nullptr) abort();
  if (status == 200 && reply.empty()) abort();
  return 0;
}
