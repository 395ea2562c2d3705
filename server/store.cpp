// The database, its schema and migrations, the database thread and the statement helpers, over
// either backend.
#include "server/store.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "server/store_backend.h"

namespace {

// Each migration brings the schema from its index to the next version; a new version is a new
// row, never a change to an old one. Both databases read the same text (see store_backend.h).
const char* const MIGRATIONS[] = {
    // 0 -> 1
    "CREATE TABLE users("
    "  id INTEGER PRIMARY KEY,"  // the issued user ID (low five bits zero)
    "  uuid BLOB UNIQUE,"        // what the asking installation sent with its request
    "  name TEXT NOT NULL, team TEXT NOT NULL, issued INTEGER NOT NULL);"
    "CREATE TABLE machines("
    "  client_id INTEGER PRIMARY KEY,"  // user ID + machine ID
    "  name TEXT NOT NULL, team TEXT NOT NULL, address TEXT NOT NULL,"
    "  first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL);"
    "CREATE TABLE units("
    "  id INTEGER PRIMARY KEY, core_type INTEGER NOT NULL, data BLOB NOT NULL,"
    "  copies INTEGER NOT NULL,"  // copies wanted: 1, 2 when replicated, more after a dispute
    "  needed INTEGER NOT NULL,"  // copies wanted that are neither out nor back
    "  done INTEGER NOT NULL,"    // 1 once credited
    "  created INTEGER NOT NULL);"
    "CREATE INDEX units_open ON units(id) WHERE done = 0 AND needed > 0;"
    "CREATE INDEX units_data ON units(data);"  // a result names its unit by the unit's bytes
    "CREATE TABLE assignments("
    "  id INTEGER PRIMARY KEY, unit_id INTEGER NOT NULL REFERENCES units(id),"
    "  client_id INTEGER NOT NULL, address TEXT NOT NULL,"
    "  issued INTEGER NOT NULL, deadline INTEGER NOT NULL,"
    "  state INTEGER NOT NULL);"  // 0 out, 1 returned, 2 expired
    "CREATE INDEX assignments_unit ON assignments(unit_id, client_id);"
    "CREATE INDEX assignments_out ON assignments(deadline) WHERE state = 0;"
    "CREATE TABLE results("
    "  id INTEGER PRIMARY KEY,"
    "  assignment_id INTEGER NOT NULL UNIQUE REFERENCES assignments(id),"
    "  unit_id INTEGER NOT NULL, client_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL, team TEXT NOT NULL, data BLOB NOT NULL,"
    "  received INTEGER NOT NULL, via INTEGER NOT NULL,"  // the packet type it came in
    "  state INTEGER NOT NULL);"  // 0 waiting for its replica, 1 credited, 2 disputed
    "CREATE INDEX results_unit ON results(unit_id);"
    "CREATE TABLE collected("  // results taken for a work server of another database
    "  id INTEGER PRIMARY KEY, work_server INTEGER NOT NULL, client_id INTEGER NOT NULL,"
    "  core_type INTEGER NOT NULL, name TEXT NOT NULL, team TEXT NOT NULL,"
    "  data BLOB NOT NULL, received INTEGER NOT NULL,"
    "  UNIQUE(work_server, client_id, core_type, data));"
    "CREATE TABLE credit("
    "  name TEXT NOT NULL, team TEXT NOT NULL,"
    "  units INTEGER NOT NULL, points INTEGER NOT NULL, PRIMARY KEY(name, team));",
    // 1 -> 2: each work server hands out its own units (a database that several share), and
    // marks itself alive for the assignment servers to name.
    "ALTER TABLE units ADD COLUMN work_server INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX units_served ON units(work_server, id) WHERE done = 0 AND needed > 0;"
    "CREATE TABLE work_servers("
    "  address INTEGER NOT NULL, port INTEGER NOT NULL,"  // where clients reach it
    "  seen INTEGER NOT NULL,"  // the last time it marked itself alive (Unix seconds)
    "  PRIMARY KEY(address, port));",
    // 2 -> 3: when credit was granted, and the indexes of the statistics pages.
    "CREATE TABLE credit_log("  // one row per credited result
    "  result_id INTEGER PRIMARY KEY, name TEXT NOT NULL, team TEXT NOT NULL,"
    "  points INTEGER NOT NULL, granted INTEGER NOT NULL);"
    "CREATE INDEX credit_log_user ON credit_log(name, team, granted, points);"
    "CREATE INDEX credit_log_team ON credit_log(team, granted, points);"
    "CREATE INDEX credit_log_granted ON credit_log(granted, name, team, points);"
    "CREATE TABLE credit_days("  // the project's credited units and points per day (UTC)
    "  day INTEGER PRIMARY KEY, units INTEGER NOT NULL, points INTEGER NOT NULL);"
    // Credit granted before the log: at the time its result came, each unit with its user's
    // mean points.
    "INSERT INTO credit_log(result_id, name, team, points, granted) "
    "  SELECT r.id, r.name, r.team, COALESCE((SELECT c.points / c.units FROM credit c "
    "  WHERE c.name = r.name AND c.team = r.team AND c.units > 0), 0), r.received "
    "  FROM results r WHERE r.state = 1;"
    "INSERT INTO credit_days(day, units, points) "
    "  SELECT granted / 86400, COUNT(*), SUM(points) FROM credit_log GROUP BY granted / 86400;"
    "CREATE INDEX units_server ON units(work_server, id);"
    "CREATE INDEX results_user ON results(name, team, id);"
    "CREATE INDEX results_machine ON results(client_id);"
    "CREATE INDEX machines_user ON machines(name, team);"
    "CREATE INDEX machines_seen ON machines(last_seen);"
    "CREATE INDEX units_done ON units(done);"
    "CREATE INDEX assignments_state ON assignments(state);"
    "CREATE INDEX results_state ON results(state, name, team);"
    "CREATE INDEX credit_points ON credit(points, name, team);"
    "CREATE INDEX credit_team ON credit(team, points);",
    // 3 -> 4: who may be credited and who was caught. Copies keep the address they went to,
    // results whether (and why not) they earn credit, machines their record, names the hash of
    // the passkey they are bound to, and the reasons of refusals are counted.
    "ALTER TABLE assignments ADD COLUMN peer INTEGER NOT NULL DEFAULT 0;"  // IPv4, host order
    "CREATE INDEX assignments_client ON assignments(client_id, state);"
    "ALTER TABLE results ADD COLUMN nocredit TEXT NOT NULL DEFAULT '';"  // why credited to nobody
    "CREATE INDEX results_client ON results(client_id, state);"
    "ALTER TABLE machines ADD COLUMN agreed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE machines ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE machines ADD COLUMN disagreed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE collected ADD COLUMN port INTEGER NOT NULL DEFAULT 0;"
    // 0 to send on to its work server, else that server's answer
    "ALTER TABLE collected ADD COLUMN state INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE collected ADD COLUMN header BLOB;"  // the header it came with
    "CREATE TABLE passkeys("
    "  name TEXT PRIMARY KEY, hash TEXT NOT NULL, bound INTEGER NOT NULL);"
    "CREATE TABLE refusals("
    "  reason TEXT PRIMARY KEY, count INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
    "  last_address TEXT NOT NULL, last_client INTEGER NOT NULL);",
    // 4 -> 5: fewer indexes on the big tables, whose entries the conversations scatter over
    // many pages and so over each commit's writes: the results not yet credited in a small
    // partial index, the credit log by volunteer and by time (always appended to the end); and
    // the counts by state from partial indexes that the work conversations' queries of open
    // units and copies out cannot take for theirs.
    "DROP INDEX IF EXISTS units_done;"
    "DROP INDEX IF EXISTS units_server;"
    "DROP INDEX IF EXISTS assignments_state;"
    "DROP INDEX IF EXISTS results_user;"
    "DROP INDEX IF EXISTS results_machine;"
    "DROP INDEX IF EXISTS results_state;"
    "DROP INDEX IF EXISTS machines_seen;"
    "DROP INDEX IF EXISTS credit_log_team;"
    "CREATE INDEX results_unsettled ON results(name, team, state) WHERE state <> 1;"
    "CREATE INDEX units_waiting ON units(id) WHERE done = 0 AND needed <= 0;"
    "CREATE INDEX units_made ON units(created);"  // the narrowest to count the units with
    "CREATE INDEX units_aside ON units(id) WHERE done = 2;"
    "CREATE INDEX assignments_expired ON assignments(id) WHERE state = 2;"
    "CREATE INDEX assignments_replaced ON assignments(id) WHERE state = 3;"
    "CREATE INDEX results_nobody ON results(id) WHERE nocredit <> '';",
    // 5 -> 6: a unit's bytes in a table of their own, so that the changes of its counts (every
    // copy handed out, returned or expired) never rewrite them, and so that they can be read in
    // pieces as they are sent.
    "CREATE TABLE unit_data("
    "  unit_id INTEGER NOT NULL PRIMARY KEY REFERENCES units(id), data BLOB NOT NULL);"
    "INSERT INTO unit_data(unit_id, data) SELECT id, data FROM units;"
    "DROP INDEX units_data;"
    "ALTER TABLE units DROP COLUMN data;"
    // A result names its unit by the unit's bytes: they are found by their first 64, so that
    // the index holds no more of a large unit than that.
    "CREATE INDEX unit_data_start ON unit_data((substr(data, 1, 64)));",
    // 6 -> 7: the partial indexes of the counts by state keyed by the state itself, so that a
    // count searches them rather than scanning a whole index of the copies by client.
    "DROP INDEX IF EXISTS units_waiting;"
    "DROP INDEX IF EXISTS units_aside;"
    "DROP INDEX IF EXISTS assignments_expired;"
    "DROP INDEX IF EXISTS assignments_replaced;"
    "CREATE INDEX units_waiting ON units(done) WHERE done = 0 AND needed <= 0;"
    "CREATE INDEX units_aside ON units(done) WHERE done = 2;"
    "CREATE INDEX assignments_expired ON assignments(state) WHERE state = 2;"
    "CREATE INDEX assignments_replaced ON assignments(state) WHERE state = 3;",
};

}  // namespace

const int STORE_SCHEMA_VERSION = sizeof MIGRATIONS / sizeof MIGRATIONS[0];

bool StoreIsPostgres(const char* location) {
  return strncmp(location, "postgresql://", 13) == 0 || strncmp(location, "postgres://", 11) == 0;
}

std::string StoreShownLocation(const char* location) {
  std::string shown = location;
  if (!StoreIsPostgres(location)) return shown;
  // postgresql://user:password@host/...: the password between the first ':' and the '@' of
  // the part before the path.
  size_t start = shown.find("://") + 3;
  size_t end = shown.find_first_of("/?", start);
  size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) {
    size_t colon = shown.find(':', start);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // ...?password=...&...
  for (size_t key = shown.find("password=", start); key != std::string::npos;
       key = shown.find("password=", key + 1)) {
    if (shown[key - 1] != '?' && shown[key - 1] != '&') continue;
    size_t value = key + 9;
    size_t stop = shown.find('&', value);
    shown.replace(value, (stop == std::string::npos ? shown.size() : stop) - value, "***");
  }
  return shown;
}

int StoreExec(Store* store, const char* sql) {
  std::string error;
  if (store->backend->exec(store->connection, sql, &error) == 0) return 0;
  fprintf(stderr, "clx-server: database: %s\n", error.c_str());
  return -1;
}

int StoreExecId(Store* store, const char* sql, int64_t id) {
  Query query;
  QueryPrepare(&query, store, sql);
  QueryInt(&query, 1, id);
  int step = QueryStep(&query);
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

int64_t StoreValue(Store* store, const char* sql, int64_t fallback) {
  Query query;
  int64_t value = fallback;
  if (QueryPrepare(&query, store, sql) == 0 && QueryStep(&query) == 1)
    value = QueryColumnInt(&query, 0);
  QueryEnd(&query);
  return value;
}

struct StoreJob {
  int (*work)(Store* store, void* arg);
  void* arg;
  int result;
  sem_t finished;  // posted once the transaction holding the job has ended
  // The jobs of the same transaction this one wakes when it is woken: the database thread wakes
  // only the first of a group, and the waking spreads as a tree over the conversations' own
  // threads, so that the database thread goes on to the next group at once.
  StoreJob* wakes[2];
};

namespace {

// One statement of transaction control: 0, or -1.
int Control(Store* store, const char* sql) {
  std::string error;
  if (store->backend->exec(store->connection, sql, &error) == 0) return 0;
  // A lost connection is told once, when it is found lost.
  if (store->backend->healthy(store->connection))
    fprintf(stderr, "clx-server: database: %s: %s\n", sql, error.c_str());
  return -1;
}

int InTransaction(Store* store) { return store->backend->inTransaction(store->connection); }

// Runs one job in its savepoint: its result.
int RunInSavepoint(Store* store, StoreJob* job) {
  if (Control(store, "SAVEPOINT piece") != 0) return -1;
  int result = job->work(store, job->arg);
  if (result == 0 && Control(store, "RELEASE piece") == 0) return 0;
  // Only this piece's writes go; the others' stay in the transaction.
  Control(store, "ROLLBACK TO piece");
  Control(store, "RELEASE piece");
  return result != 0 ? result : -1;
}

// Ends the transaction of jobs [first, last): commits it when any of them kept its writes,
// rolls it back otherwise. A failed commit, or a failure that made the database roll back the
// whole transaction already, loses every kept piece.
void EndTransaction(Store* store, StoreJob** first, StoreJob** last) {
  bool kept = false;
  for (StoreJob** job = first; job != last; job++) kept = kept || (*job)->result == 0;
  bool intact = InTransaction(store) != 0;
  if (kept && intact && Control(store, "COMMIT") == 0) return;
  std::string ignored;
  if (store->backend->healthy(store->connection))
    store->backend->exec(store->connection, "ROLLBACK", &ignored);
  for (StoreJob** job = first; job != last; job++)
    if ((*job)->result == 0) (*job)->result = -1;
}

// Whether the connection works, made again when it was lost: the work in hand fails while it
// cannot be made.
bool Connected(Store* store) {
  const StoreBackend* backend = store->backend;
  if (backend->healthy(store->connection)) {
    if (store->lost) {
      fprintf(stderr, "clx-server: database %s: connected again\n", store->shown.c_str());
      store->lost = 0;
    }
    return true;
  }
  if (!store->lost) {
    fprintf(stderr, "clx-server: database %s: connection lost; connecting again\n",
            store->shown.c_str());
    store->lost = 1;
  }
  if (backend->reconnect(store->connection) != 0) return false;
  fprintf(stderr, "clx-server: database %s: connected again\n", store->shown.c_str());
  store->lost = 0;
  return true;
}

// The database thread: takes what has gathered, runs it in one transaction, commits, releases
// the waiting conversations, and again, until the store closes and the queue is empty.
void WorkerMain(Store* store) {
  pthread_setname_np(pthread_self(), "clx-database");
  // Every conversation waits for this one thread: on a busy machine it should not queue for a
  // processor behind the threads that wait for it. Raising its priority needs the right to
  // (root or CAP_SYS_NICE); without it the thread runs at the process's own.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
  std::vector<StoreJob*> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(store->lock);
      store->queued.wait(hold, [store] { return !store->queue.empty() || store->closing; });
      if (store->queue.empty()) return;
      size_t take = store->queue.size() < static_cast<size_t>(STORE_BATCH_LIMIT)
                        ? store->queue.size()
                        : static_cast<size_t>(STORE_BATCH_LIMIT);
      batch.assign(store->queue.begin(), store->queue.begin() + static_cast<long>(take));
      store->queue.erase(store->queue.begin(), store->queue.begin() + static_cast<long>(take));
    }
    bool connected = Connected(store);
    StoreJob** begun = nullptr;  // the first job of the open transaction
    for (StoreJob*& job : batch) {
      if (!connected) {
        job->result = -1;
        continue;
      }
      if (begun == nullptr) {
        // A connection found lost only now (the database restarted since the last work) is
        // made again once: nothing of this transaction has run yet.
        bool begin = Control(store, store->backend->begin) == 0 ||
                     (!store->backend->healthy(store->connection) && Connected(store) &&
                      Control(store, store->backend->begin) == 0);
        if (!begin) {
          job->result = -1;
          connected = store->backend->healthy(store->connection) != 0;
          continue;
        }
        begun = &job;
      }
      job->result = RunInSavepoint(store, job);
      if (!InTransaction(store)) {
        // The database ended the transaction on a failure: what it held is lost; the rest of
        // the batch goes into a new one.
        EndTransaction(store, begun, &job + 1);
        begun = nullptr;
        connected = store->backend->healthy(store->connection) != 0;
      }
    }
    if (begun != nullptr) EndTransaction(store, begun, batch.data() + batch.size());
    // A job may be gone once it is posted: its waker fields are set first.
    for (size_t i = 0; i < batch.size(); i++) {
      batch[i]->wakes[0] = 2 * i + 1 < batch.size() ? batch[2 * i + 1] : nullptr;
      batch[i]->wakes[1] = 2 * i + 2 < batch.size() ? batch[2 * i + 2] : nullptr;
    }
    if (!batch.empty()) sem_post(&batch[0]->finished);
  }
}

void Fail(Store* store, const char* what, const std::string& error) {
  fprintf(stderr, "clx-server: %s %s: %s\n", what, store->shown.c_str(), error.c_str());
  StoreClose(store);
}

}  // namespace

int StoreRun(Store* store, int (*work)(Store* store, void* arg), void* arg) {
  if (!store->running) return work(store, arg);
  StoreJob job;
  job.work = work;
  job.arg = arg;
  job.result = -1;
  job.wakes[0] = job.wakes[1] = nullptr;
  sem_init(&job.finished, 0, 0);
  {
    std::lock_guard<std::mutex> hold(store->lock);
    if (store->closing) {
      sem_destroy(&job.finished);
      return -1;
    }
    store->queue.push_back(&job);
    if (store->queue.size() == 1) store->queued.notify_one();
  }
  while (sem_wait(&job.finished) != 0) {
  }
  // The jobs after this one are still waiting, so they are still there.
  for (StoreJob* next : job.wakes)
    if (next != nullptr) sem_post(&next->finished);
  sem_destroy(&job.finished);
  return job.result;
}

void StoreClose(Store* store) {
  if (store->running) {
    {
      std::lock_guard<std::mutex> hold(store->lock);
      store->closing = 1;
      store->queued.notify_one();
    }
    store->worker.join();
    store->running = 0;
  }
  {
    std::lock_guard<std::mutex> hold(store->readersLock);
    for (void* reader : store->readers) store->backend->close(reader);
    store->readers.clear();
  }
  if (store->connection == nullptr) return;
  for (auto& kept : store->statements) store->backend->finish(kept.second.stmt);
  store->statements.clear();
  store->backend->close(store->connection);
  store->connection = nullptr;
}

int StoreOpen(Store* store, const char* location, int readOnly) {
  store->backend = StoreIsPostgres(location) ? &POSTGRES_STORE : &SQLITE_STORE;
  store->location = location;
  store->shown = StoreShownLocation(location);
  store->lost = 0;
  store->running = 0;
  std::string error;
  store->connection = store->backend->open(location, readOnly, &error);
  if (store->connection == nullptr) {
    Fail(store, "cannot open database", error);
    return -1;
  }
  int version = store->backend->version(store->connection, &error);
  if (version < 0) {
    Fail(store, "cannot read the schema version of", error);
    return -1;
  }
  if (version > STORE_SCHEMA_VERSION) {
    fprintf(stderr, "clx-server: database %s has schema version %d; this program knows %d\n",
            store->shown.c_str(), version, STORE_SCHEMA_VERSION);
    StoreClose(store);
    return -1;
  }
  if (readOnly) {
    if (version != STORE_SCHEMA_VERSION) {
      fprintf(stderr, "clx-server: database %s needs migrating (run the server once)\n",
              store->shown.c_str());
      StoreClose(store);
      return -1;
    }
    return 0;
  }
  for (int v = version; v < STORE_SCHEMA_VERSION; v++) {
    if (store->backend->migrate(store->connection, v, MIGRATIONS[v], &error) != 0) {
      char what[64];
      snprintf(what, sizeof what, "migrating to version %d failed:", v + 1);
      Fail(store, what, error);
      return -1;
    }
  }
  store->closing = 0;
  store->worker = std::thread(WorkerMain, store);
  store->running = 1;
  return 0;
}

namespace {

// Idle blob readers kept for the next; more are closed when they come back.
constexpr size_t STORE_READERS_KEPT = 8;

}  // namespace

int StoreBlobOpen(Store* store, const char* table, const char* column, const char* key, int64_t row,
                  StoreBlob* blob) {
  blob->backend = store->backend;
  blob->connection = nullptr;
  blob->blob = nullptr;
  blob->size = 0;
  {
    std::lock_guard<std::mutex> hold(store->readersLock);
    if (!store->readers.empty()) {
      blob->connection = store->readers.back();
      store->readers.pop_back();
    }
  }
  std::string error;
  if (blob->connection == nullptr) {
    blob->connection = store->backend->open(store->location.c_str(), 1, &error);
    if (blob->connection == nullptr) {
      fprintf(stderr, "clx-server: cannot open database %s for reading: %s\n", store->shown.c_str(),
              error.c_str());
      return -1;
    }
  }
  blob->blob =
      store->backend->blobOpen(blob->connection, table, column, key, row, &blob->size, &error);
  if (blob->blob == nullptr) {
    fprintf(stderr, "clx-server: database: %s\n", error.c_str());
    // A reader whose connection failed is not kept.
    store->backend->close(blob->connection);
    blob->connection = nullptr;
    return -1;
  }
  return 0;
}

int StoreBlobRead(StoreBlob* blob, uint64_t offset, void* buffer, uint64_t length) {
  if (blob->blob == nullptr || offset > blob->size || length > blob->size - offset) return -1;
  return blob->backend->blobRead(blob->blob, offset, buffer, length);
}

void StoreBlobClose(Store* store, StoreBlob* blob) {
  // Closing the blob ends the reader's snapshot, so that it holds back no checkpoint.
  if (blob->blob != nullptr) store->backend->blobClose(blob->blob);
  blob->blob = nullptr;
  if (blob->connection == nullptr) return;
  bool kept = false;
  {
    std::lock_guard<std::mutex> hold(store->readersLock);
    if (store->readers.size() < STORE_READERS_KEPT) {
      store->readers.push_back(blob->connection);
      kept = true;
    }
  }
  if (!kept) store->backend->close(blob->connection);
  blob->connection = nullptr;
}

int QueryPrepare(Query* query, Store* store, const char* sql) {
  query->store = store;
  query->stmt = nullptr;
  query->kept = nullptr;
  query->failed = 0;
  auto found = store->statements.find(sql);
  if (found != store->statements.end() && !found->second.busy) {
    query->kept = &found->second;
    query->kept->busy = 1;
    query->stmt = query->kept->stmt;
    return 0;
  }
  // A text in use by an enclosing query gets a statement of its own for this once.
  bool keep = found == store->statements.end();
  std::string error;
  query->stmt = store->backend->prepare(store->connection, sql, &error);
  if (query->stmt == nullptr) {
    fprintf(stderr, "clx-server: database: %s\n", error.c_str());
    query->failed = 1;
    return -1;
  }
  if (keep) {
    query->kept = &store->statements.emplace(sql, StoreStatement{query->stmt, 1}).first->second;
  }
  return 0;
}

namespace {

void Bound(Query* query, int rc) {
  if (rc != 0) query->failed = 1;
}

}  // namespace

void QueryInt(Query* query, int index, int64_t value) {
  if (query->stmt == nullptr) return Bound(query, -1);
  Bound(query, query->store->backend->bindInt(query->stmt, index, value));
}

void QueryText(Query* query, int index, const char* text) {
  if (query->stmt == nullptr) return Bound(query, -1);
  Bound(query, query->store->backend->bindText(query->stmt, index, text));
}

void QueryBlob(Query* query, int index, const void* data, uint64_t length) {
  if (query->stmt == nullptr) return Bound(query, -1);
  Bound(query, query->store->backend->bindBlob(query->stmt, index, data, length));
}

void QueryNull(Query* query, int index) {
  if (query->stmt == nullptr) return Bound(query, -1);
  Bound(query, query->store->backend->bindNull(query->stmt, index));
}

int QueryStep(Query* query) {
  if (query->failed || query->stmt == nullptr) return -1;
  std::string error;
  int rc = query->store->backend->step(query->stmt, &error);
  if (rc >= 0) return rc;
  if (query->store->backend->healthy(query->store->connection))
    fprintf(stderr, "clx-server: database: %s\n", error.c_str());
  query->failed = 1;
  return -1;
}

int64_t QueryColumnInt(Query* query, int column) {
  return query->store->backend->columnInt(query->stmt, column);
}

std::string QueryColumnText(Query* query, int column) {
  return query->store->backend->columnText(query->stmt, column);
}

int64_t QueryChanges(Query* query) {
  if (query->stmt == nullptr) return 0;
  return query->store->backend->changes(query->stmt);
}

void QueryEnd(Query* query) {
  if (query->kept != nullptr) {
    query->store->backend->reset(query->stmt);
    query->kept->busy = 0;
  } else if (query->stmt != nullptr) {
    query->store->backend->finish(query->stmt);
  }
  query->stmt = nullptr;
  query->kept = nullptr;
}
