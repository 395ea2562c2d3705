// The database file, its schema and migrations, and the statement helpers.
#include "server/store.h"

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <cstdio>

namespace {

// Each migration brings the schema from its index to the next version; a new version is a new
// row, never a change to an old one.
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
    // 1 -> 2: a unit's bytes in a table of their own, so that the changes of its counts
    // (every copy handed out, returned or expired) never rewrite them.
    "CREATE TABLE unit_data("
    "  unit_id INTEGER PRIMARY KEY REFERENCES units(id), data BLOB NOT NULL);"
    "INSERT INTO unit_data(unit_id, data) SELECT id, data FROM units;"
    "DROP INDEX units_data;"
    "ALTER TABLE units DROP COLUMN data;"
    "CREATE INDEX unit_data_bytes ON unit_data(data);",  // a result names its unit by its bytes
};

}  // namespace

const int STORE_SCHEMA_VERSION = sizeof MIGRATIONS / sizeof MIGRATIONS[0];

int StoreExec(Store* store, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(store->db, sql, nullptr, nullptr, &message) == SQLITE_OK) return 0;
  fprintf(stderr, "clx-server: database: %s\n", message != nullptr ? message : "failure");
  sqlite3_free(message);
  return -1;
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
};

namespace {

// One statement of transaction control, prepared once: 0, or -1.
int Control(Store* store, const char* sql) {
  Query query;
  int step = QueryPrepare(&query, store, sql) == 0 ? QueryStep(&query) : -1;
  QueryEnd(&query);
  return step == 0 ? 0 : -1;
}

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
// rolls it back otherwise. A failed commit, or a failure that made SQLite roll back the whole
// transaction already, loses every kept piece.
void EndTransaction(Store* store, StoreJob** first, StoreJob** last) {
  bool kept = false;
  for (StoreJob** job = first; job != last; job++) kept = kept || (*job)->result == 0;
  bool intact = sqlite3_get_autocommit(store->db) == 0;
  if (kept && intact && Control(store, "COMMIT") == 0) return;
  if (intact) sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
  for (StoreJob** job = first; job != last; job++)
    if ((*job)->result == 0) (*job)->result = -1;
}

// The database thread: takes what has gathered, runs it in one transaction, commits, releases
// the waiting conversations, and again, until the store closes and the queue is empty.
void WorkerMain(Store* store) {
  pthread_setname_np(pthread_self(), "clx-database");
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
    StoreJob** begun = nullptr;  // the first job of the open transaction
    for (StoreJob*& job : batch) {
      if (begun == nullptr) {
        if (Control(store, "BEGIN IMMEDIATE") != 0) {
          job->result = -1;
          continue;
        }
        begun = &job;
      }
      job->result = RunInSavepoint(store, job);
      if (sqlite3_get_autocommit(store->db) != 0) {
        // SQLite ended the transaction on a failure: what it held is lost; the rest of the
        // batch goes into a new one.
        EndTransaction(store, begun, &job + 1);
        begun = nullptr;
      }
    }
    if (begun != nullptr) EndTransaction(store, begun, batch.data() + batch.size());
    // Each waiting conversation is woken alone; a job is gone once it is posted.
    for (StoreJob* job : batch) sem_post(&job->finished);
  }
}

}  // namespace

int StoreRun(Store* store, int (*work)(Store* store, void* arg), void* arg) {
  if (!store->running) return work(store, arg);
  StoreJob job;
  job.work = work;
  job.arg = arg;
  job.result = -1;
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
    for (sqlite3* reader : store->readers) sqlite3_close_v2(reader);
    store->readers.clear();
  }
  if (store->db == nullptr) return;
  for (auto& kept : store->statements) sqlite3_finalize(kept.second.stmt);
  store->statements.clear();
  sqlite3_close_v2(store->db);
  store->db = nullptr;
}

int StoreOpen(Store* store, const char* path, int readOnly) {
  store->db = nullptr;
  store->path = path;
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path, &store->db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    fprintf(stderr, "clx-server: cannot open database %s: %s\n", path,
            store->db != nullptr ? sqlite3_errmsg(store->db) : "no memory");
    StoreClose(store);
    return -1;
  }
  sqlite3_busy_timeout(store->db, 10000);
  int version = static_cast<int>(StoreValue(store, "PRAGMA user_version", -1));
  if (version < 0 || version > STORE_SCHEMA_VERSION) {
    fprintf(stderr, "clx-server: database %s has schema version %d; this program knows %d\n", path,
            version, STORE_SCHEMA_VERSION);
    StoreClose(store);
    return -1;
  }
  if (readOnly) {
    if (version != STORE_SCHEMA_VERSION) {
      fprintf(stderr, "clx-server: database %s needs migrating (run the server once)\n", path);
      StoreClose(store);
      return -1;
    }
    return 0;
  }
  // WAL with a full sync at every commit: an answered conversation is on disk.
  if (StoreExec(store,
                "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                "PRAGMA foreign_keys=ON;") != 0) {
    StoreClose(store);
    return -1;
  }
  for (int v = version; v < STORE_SCHEMA_VERSION; v++) {
    char stamp[64];
    snprintf(stamp, sizeof stamp, "PRAGMA user_version=%d;", v + 1);
    if (StoreExec(store, "BEGIN IMMEDIATE") != 0) {
      StoreClose(store);
      return -1;
    }
    if (StoreExec(store, MIGRATIONS[v]) != 0 || StoreExec(store, stamp) != 0 ||
        StoreExec(store, "COMMIT") != 0) {
      StoreExec(store, "ROLLBACK");
      fprintf(stderr, "clx-server: migrating %s to version %d failed\n", path, v + 1);
      StoreClose(store);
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
// Each reader's page cache, in KiB: the pieces of a blob pass through it once.
constexpr int STORE_READER_CACHE_KIB = 256;

}  // namespace

int StoreBlobOpen(Store* store, const char* table, const char* column, int64_t row,
                  StoreBlob* blob) {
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
  if (blob->connection == nullptr) {
    // Used by one thread at a time: the one sending the blob.
    if (sqlite3_open_v2(store->path.c_str(), &blob->connection,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      fprintf(stderr, "clx-server: cannot open database %s for reading: %s\n", store->path.c_str(),
              blob->connection != nullptr ? sqlite3_errmsg(blob->connection) : "no memory");
      sqlite3_close_v2(blob->connection);
      blob->connection = nullptr;
      return -1;
    }
    sqlite3_busy_timeout(blob->connection, 10000);
    char pragma[64];
    snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%d", STORE_READER_CACHE_KIB);
    sqlite3_exec(blob->connection, pragma, nullptr, nullptr, nullptr);
  }
  if (sqlite3_blob_open(blob->connection, "main", table, column, row, 0, &blob->blob) !=
      SQLITE_OK) {
    fprintf(stderr, "clx-server: database: %s\n", sqlite3_errmsg(blob->connection));
    sqlite3_blob_close(blob->blob);
    blob->blob = nullptr;
    StoreBlobClose(store, blob);
    return -1;
  }
  blob->size = static_cast<uint64_t>(sqlite3_blob_bytes(blob->blob));
  return 0;
}

int StoreBlobRead(StoreBlob* blob, uint64_t offset, void* buffer, uint64_t length) {
  if (blob->blob == nullptr || offset > blob->size || length > blob->size - offset ||
      length > INT32_MAX)
    return -1;
  return sqlite3_blob_read(blob->blob, buffer, static_cast<int>(length),
                           static_cast<int>(offset)) == SQLITE_OK
             ? 0
             : -1;
}

void StoreBlobClose(Store* store, StoreBlob* blob) {
  // Closing the blob ends the reader's snapshot, so that it keeps no checkpoint waiting.
  if (blob->blob != nullptr) sqlite3_blob_close(blob->blob);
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
  if (!kept) sqlite3_close_v2(blob->connection);
  blob->connection = nullptr;
}

int QueryPrepare(Query* query, Store* store, const char* sql) {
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
  if (sqlite3_prepare_v3(store->db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &query->stmt,
                         nullptr) != SQLITE_OK) {
    fprintf(stderr, "clx-server: database: %s\n", sqlite3_errmsg(store->db));
    sqlite3_finalize(query->stmt);
    query->stmt = nullptr;
    query->failed = 1;
    return -1;
  }
  if (keep) {
    query->kept = &store->statements.emplace(sql, StoreStatement{query->stmt, 1}).first->second;
  }
  return 0;
}

void QueryInt(Query* query, int index, int64_t value) {
  if (query->stmt == nullptr || sqlite3_bind_int64(query->stmt, index, value) != SQLITE_OK)
    query->failed = 1;
}

void QueryText(Query* query, int index, const char* text) {
  if (query->stmt == nullptr ||
      sqlite3_bind_text(query->stmt, index, text, -1, SQLITE_TRANSIENT) != SQLITE_OK)
    query->failed = 1;
}

void QueryBlob(Query* query, int index, const void* data, uint64_t length) {
  // An empty blob is still a blob, not NULL.
  static const char none = 0;
  if (query->stmt == nullptr || sqlite3_bind_blob64(query->stmt, index, length != 0 ? data : &none,
                                                    length, SQLITE_TRANSIENT) != SQLITE_OK)
    query->failed = 1;
}

int QueryStep(Query* query) {
  if (query->failed || query->stmt == nullptr) return -1;
  int rc = sqlite3_step(query->stmt);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  fprintf(stderr, "clx-server: database: %s\n", sqlite3_errmsg(sqlite3_db_handle(query->stmt)));
  query->failed = 1;
  return -1;
}

int64_t QueryColumnInt(Query* query, int column) {
  return sqlite3_column_int64(query->stmt, column);
}

std::string QueryColumnText(Query* query, int column) {
  const void* data = sqlite3_column_blob(query->stmt, column);
  int length = sqlite3_column_bytes(query->stmt, column);
  if (data == nullptr || length <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

void QueryEnd(Query* query) {
  if (query->kept != nullptr) {
    sqlite3_reset(query->stmt);
    sqlite3_clear_bindings(query->stmt);
    query->kept->busy = 0;
  } else if (query->stmt != nullptr) {
    sqlite3_finalize(query->stmt);
  }
  query->stmt = nullptr;
  query->kept = nullptr;
}
