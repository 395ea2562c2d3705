// clx-server: the assignment, work and collection servers, the web server for core bundles and
// the statistics pages, in any combination of roles on one or more listeners.
//   clx-server [run] [flags]   serves until SIGTERM or SIGINT
//   clx-server status [flags]  prints the counts by state of the database
//   clx-server purge --validated-before YYYY-MM-DD --export FILE [flags]
//                              exports the units credited before that day and removes them
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/forward.h"
#include "server/front.h"
#include "server/pages.h"
#include "server/purge.h"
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

// The heartbeat: the work listeners marked alive every few seconds, and the live work servers
// read for the assignments, until told to stop; then the marks are removed.
struct HeartbeatThread {
  std::thread thread;
  std::mutex lock;
  std::condition_variable stop;
  bool stopping = false;
};

void StopHeartbeat(HeartbeatThread* beat) {
  {
    std::lock_guard<std::mutex> hold(beat->lock);
    beat->stopping = true;
  }
  beat->stop.notify_one();
  beat->thread.join();
}

void BeatUntilStopped(HeartbeatThread* beat, ServerContext* context, const ServerFront* front) {
  ServerListener listeners[SERVER_MAX_LISTENERS];
  for (uint32_t i = 0; i < front->count; i++) listeners[i] = front->listeners[i].listener;
  std::unique_lock<std::mutex> hold(beat->lock);
  while (!beat->stop.wait_for(hold, std::chrono::seconds(HeartbeatSeconds(context->settings)),
                              [beat] { return beat->stopping; })) {
    hold.unlock();
    Heartbeat(context, listeners, front->count, 1);
    hold.lock();
  }
  hold.unlock();
  Heartbeat(context, listeners, front->count, 0);
}

int PurgeCommand(const ServerSettings& settings, int64_t before, const char* exportPath) {
  Store store;
  if (StoreOpen(&store, settings.database, 0) != 0) return 1;
  std::string summary;
  int result = Purge(&store, before, exportPath, &summary);
  StoreClose(&store);
  fputs(summary.c_str(), stdout);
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
  // The forwarder and the verifier are in the context before the first conversation reads it.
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
  static ServerFront front;
  if (FrontStart(&front, &context, log) != 0) {
    ForwarderStop(&forwarder);
    VerifierStop(verifier);
    StoreClose(&store);
    return 1;
  }
  // The first heartbeat before the port file: a server that says it is up is named.
  ServerListener bound[SERVER_MAX_LISTENERS];
  for (uint32_t i = 0; i < front.count; i++) bound[i] = front.listeners[i].listener;
  Heartbeat(&context, bound, front.count, 1);
  static HeartbeatThread beat;
  beat.thread = std::thread(BeatUntilStopped, &beat, &context, &front);
  if (settings.portFile[0] != '\0' &&
      WritePortFile(settings.portFile, front.listeners[0].listener.port) != 0) {
    fprintf(stderr, "clx-server: cannot write %s\n", settings.portFile);
    StopHeartbeat(&beat);
    FrontStop(&front, 0);
    ForwarderStop(&forwarder);
    VerifierStop(verifier);
    StoreClose(&store);
    return 1;
  }
  int received = 0;
  while (sigwait(&stops, &received) != 0 || received == SIGHUP) {
  }
  fprintf(log, "stopping on signal %d\n", received);
  fflush(log);
  // Assignments stop naming this server, then the conversations in flight finish; each one's
  // writes are committed whole or not at all.
  StopHeartbeat(&beat);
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
  if (argc > 1 && (strcmp(argv[1], "run") == 0 || strcmp(argv[1], "status") == 0 ||
                   strcmp(argv[1], "purge") == 0)) {
    command = argv[1];
    first = 2;
  } else if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    ServerSettingsUsage();
    return 0;
  }
  // The purge's own flags; the rest are settings.
  const char* before = nullptr;
  const char* exportPath = nullptr;
  std::vector<char*> rest(argv, argv + argc);
  if (strcmp(command, "purge") == 0) {
    rest.assign(argv, argv + first);
    for (int i = first; i < argc; i++) {
      bool own = i + 1 < argc &&
                 (strcmp(argv[i], "--validated-before") == 0 || strcmp(argv[i], "--export") == 0);
      if (!own) {
        rest.push_back(argv[i]);
        continue;
      }
      (argv[i][2] == 'v' ? before : exportPath) = argv[i + 1];
      i++;
    }
  }
  static ServerSettings settings;
  // The status of an installed server needs no flags: the packaged configuration names its
  // database.
  const char* defaultConfig = strcmp(command, "status") == 0 ? SERVER_PACKAGED_CONFIG : nullptr;
  if (ServerSettingsLoad(&settings, static_cast<int>(rest.size()), rest.data(), first,
                         defaultConfig) != 0)
    return 2;
  if (strcmp(command, "status") == 0) return Status(settings);
  if (strcmp(command, "purge") == 0) {
    int64_t time = 0;
    if (before == nullptr || exportPath == nullptr || ParsePurgeDate(before, &time) != 0) {
      fprintf(stderr, "clx-server: purge needs --validated-before YYYY-MM-DD and --export FILE\n");
      return 2;
    }
    return PurgeCommand(settings, time, exportPath);
  }
  return Serve(settings);
}
