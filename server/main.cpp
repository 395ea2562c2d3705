// clx-server: the assignment, work and collection servers, the web server for core bundles and
// the statistics pages, in any combination of roles on one or more listeners.
//   clx-server [run] [flags]   serves until SIGTERM or SIGINT
//   clx-server status [flags]  prints the counts by state of the database
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/forward.h"
#include "server/front.h"
#include "server/pages.h"
#include "server/settings.h"
#include "server/store.h"
#include "server/verify.h"

namespace {

// Writes the port into `path` in one step, so that a reader sees it whole or not at all.
int WritePortFile(const char* path, uint16_t port) {
  std::string temporary = std::string(path) + ".tmp";
  FILE* file = fopen(temporary.c_str(), "w");
  if (file == nullptr) return -1;
  bool ok = fprintf(file, "%u\n", port) > 0;
  ok = fclose(file) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path) != 0) {
    unlink(temporary.c_str());
    return -1;
  }
  return 0;
}

int Status(const ServerSettings& settings) {
  Store store;
  if (StoreOpen(&store, settings.database, 1) != 0) return 1;
  std::string report;
  int result = StatusReport(&store, &report);
  fputs(report.c_str(), stdout);
  StoreClose(&store);
  return result == 0 ? 0 : 1;
}

int Serve(const ServerSettings& settings) {
  // Each worker thread gets a malloc arena of its own, and by default an arena returns its free
  // top to the system at 128 KiB: for a server of many threads that is a madvise, and a flush
  // of every processor's address cache, many times a second. Free memory up to 8 MiB an arena
  // stays for the next conversations instead.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every thread started from here on leaves these signals to the sigwait below.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FILE* log = stderr;
  if (settings.log[0] != '\0') {
    log = fopen(settings.log, "a");
    if (log == nullptr) {
      fprintf(stderr, "clx-server: cannot open log %s\n", settings.log);
      return 1;
    }
  }
  Store store;
  if (StoreOpen(&store, settings.database, 0) != 0) return 1;
  static ServerContext context;
  if (ServerContextStart(&context, &settings, &store) != 0) {
    StoreClose(&store);
    return 1;
  }
  static ServerFront front;
  if (FrontStart(&front, &context, log) != 0) {
    StoreClose(&store);
    return 1;
  }
  if (settings.portFile[0] != '\0' &&
      WritePortFile(settings.portFile, front.listeners[0].listener.port) != 0) {
    fprintf(stderr, "clx-server: cannot write %s\n", settings.portFile);
    FrontStop(&front, 0);
    StoreClose(&store);
    return 1;
  }
  // A collection server sends what it collected on to the work servers of the project.
  static Forwarder forwarder;
  bool collects = false;
  for (uint32_t i = 0; i < settings.listenerCount; i++)
    collects = collects || (settings.listeners[i].roles & ROLE_COLLECT) != 0;
  if (collects) {
    ForwarderStart(&forwarder, &store, &settings, &context.key);
    context.forwarder = &forwarder;
  }
  // Never freed: a worker whose run outlasts the stop still holds it.
  static Verifier* verifier = new Verifier;
  VerifierStart(verifier, &store, &settings);
  context.verifier = verifier;

  int received = 0;
  while (sigwait(&stops, &received) != 0 || received == SIGHUP) {
  }
  fprintf(log, "stopping on signal %d\n", received);
  fflush(log);
  // The conversations in flight finish; each one's writes are committed whole or not at all.
  FrontStop(&front, static_cast<int>(settings.timeout) * 1000);
  ForwarderStop(&forwarder);
  VerifierStop(verifier);
  StoreClose(&store);
  fprintf(log, "stopped\n");
  fflush(log);
  if (log != stderr) fclose(log);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* command = "run";
  if (argc > 1 && (strcmp(argv[1], "run") == 0 || strcmp(argv[1], "status") == 0)) {
    command = argv[1];
    first = 2;
  } else if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    ServerSettingsUsage();
    return 0;
  }
  static ServerSettings settings;
  // The status of an installed server needs no flags: the packaged configuration names its
  // database.
  const char* defaultConfig = strcmp(command, "status") == 0 ? SERVER_PACKAGED_CONFIG : nullptr;
  if (ServerSettingsLoad(&settings, argc, argv, first, defaultConfig) != 0) return 2;
  if (strcmp(command, "status") == 0) return Status(settings);
  return Serve(settings);
}
