// Running results again with the reference core.
#include "server/verify.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>

#include "server/commands.h"

namespace {

constexpr const char* UNIT_FILE = "work/wudata_00.dat";
constexpr const char* RESULT_FILE = "/work/wuresults_00.dat";
constexpr uint32_t VERIFY_TIMEOUT = 86400;  // seconds a run may take (it has the idle class)
constexpr size_t OUTPUT_LIMIT = 65536;
constexpr int CORE_FINISHED = 100;  // the core's exit code for a finished unit

// Records a run's verdict: the machine's record, and for a result that differs, the result
// refuted, its machine caught and its unit sent out once more.
struct Verdict {
  const VerifyJob* job;
  bool same;
};

int Record(Store* store, void* arg) {
  const Verdict* verdict = static_cast<const Verdict*>(arg);
  const VerifyJob& job = *verdict->job;
  if (verdict->same)
    return StoreExecId(store, "UPDATE machines SET verified = verified + 1 WHERE client_id = ?",
                       job.clientId);
  if (StoreExecId(store, "UPDATE machines SET disagreed = disagreed + 1 WHERE client_id = ?",
                  job.clientId) != 0 ||
      StoreExecId(
          store,
          "UPDATE units SET copies = copies + 1, needed = needed + 1 WHERE done = 0 AND id IN "
          "(SELECT unit_id FROM results WHERE id = ?)",
          job.result) != 0)
    return -1;
  // Refuted: it no longer counts towards its unit's quorum.
  return StoreExecId(store, "UPDATE results SET state = 3 WHERE id = ?", job.result);
}

void Work(Verifier* verifier) {
  pthread_setname_np(pthread_self(), "clx-verify");
  for (;;) {
    VerifyJob job;
    {
      std::unique_lock<std::mutex> hold(verifier->lock);
      verifier->wake.wait(hold, [verifier] { return verifier->stop || !verifier->jobs.empty(); });
      if (verifier->stop) return;
      job = std::move(verifier->jobs.front());
      verifier->jobs.pop_front();
    }
    std::string result, why;
    if (VerifyRun(verifier->settings, job.unit, &result, &why) != 0) {
      fprintf(stderr, "clx-server: result %lld not verified: %s\n",
              static_cast<long long>(job.result), why.c_str());
      continue;
    }
    // Recorded under the lock, so that once the verifier is stopped no run reaches the store.
    std::lock_guard<std::mutex> hold(verifier->lock);
    if (verifier->stop) return;
    Verdict verdict = {&job, result == job.bytes};
    StoreRun(verifier->store, Record, &verdict);
  }
}

}  // namespace

int VerifyRun(const ServerSettings* settings, const std::string& unit, std::string* result,
              std::string* why) {
  CommandDirectory directory;
  if (directory.path().empty() || mkdir((directory.path() + "/work").c_str(), 0700) != 0 ||
      directory.Write(UNIT_FILE, unit) != 0) {
    *why = "no directory for the run";
    return -1;
  }
  // Without -priority the reference core puts itself into the idle scheduling class.
  std::string command = std::string(settings->verifyCore) + " -dir work/ -suffix 00";
  std::string output;
  CommandOutcome outcome = RunCommand(command.c_str(), directory.path(), nullptr, nullptr,
                                      VERIFY_TIMEOUT, OUTPUT_LIMIT, &output);
  if (outcome.started != 0 || outcome.exitStatus != CORE_FINISHED) {
    char text[128];
    snprintf(text, sizeof text, "%s %s (exit status %d)", settings->verifyCore,
             outcome.started != 0 ? "could not be started" : "did not finish the unit",
             outcome.exitStatus);
    *why = text;
    return -1;
  }
  FILE* file = fopen((directory.path() + RESULT_FILE).c_str(), "rb");
  if (file == nullptr) {
    *why = "the core wrote no result";
    return -1;
  }
  result->clear();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) result->append(chunk, n);
  fclose(file);
  return 0;
}

int VerifierStart(Verifier* verifier, Store* store, const ServerSettings* settings) {
  verifier->store = store;
  verifier->settings = settings;
  verifier->stop = false;
  if (settings->verifyFraction == 0) return 0;
  for (uint32_t i = 0; i < settings->verifyWorkers; i++)
    verifier->workers.emplace_back(Work, verifier);
  return 0;
}

bool VerifierChooses(const Verifier* verifier) {
  if (verifier == nullptr || verifier->settings->verifyFraction == 0) return false;
  static thread_local std::mt19937 random(std::random_device{}());
  return random() % 100 < verifier->settings->verifyFraction;
}

void VerifierQueue(Verifier* verifier, VerifyJob job) {
  std::lock_guard<std::mutex> hold(verifier->lock);
  if (verifier->jobs.size() >= VERIFY_QUEUE_LIMIT) return;
  verifier->jobs.push_back(std::move(job));
  verifier->wake.notify_one();
}

void VerifierStop(Verifier* verifier) {
  {
    std::lock_guard<std::mutex> hold(verifier->lock);
    verifier->stop = true;
    verifier->wake.notify_all();
  }
  // A run may take long (it has the idle class): its worker is let go, and records nothing.
  for (std::thread& worker : verifier->workers) worker.detach();
  verifier->workers.clear();
}
