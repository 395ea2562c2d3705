// The server's database: SQLite (a file on this machine, the default) or PostgreSQL (a server
// that several hosts share), with one versioned schema that migrations bring up to date, and one
// thread that owns the connection and does all its work. The conversations hand their work to it
// and wait; it runs what has gathered one piece after the other, each in a savepoint of its own,
// inside one transaction, commits that with one sync, and only then lets them go on to answer.
// So what a conversation answered survives a crash of the server, and of the machine, the moment
// the answer is sent, at the cost of one sync per group of conversations rather than per
// conversation. A lost PostgreSQL connection fails the work in hand (the conversations answer
// 503) and is made again before the next work.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct StoreBackend;

// The schema version this program writes.
extern const int STORE_SCHEMA_VERSION;

// The most pieces of work one transaction holds, so that under a steady stream none waits long
// for its sync.
constexpr int STORE_BATCH_LIMIT = 128;

// A prepared statement kept for the next query of the same text.
struct StoreStatement {
  void* stmt;  // the backend's
  int busy;    // a query is using it
};

struct StoreJob;

struct Store {
  const StoreBackend* backend;
  void* connection;
  std::string location;
  std::string shown;  // the location for messages, without its password
  // Read-only connections for reading blobs in pieces beside the database thread, kept for the
  // next reader (guarded by `readersLock`).
  std::mutex readersLock;
  std::vector<void*> readers;
  std::unordered_map<std::string, StoreStatement> statements;
  int lost;  // the connection was lost and is not yet made again
  // The database thread and the work handed to it (the queue is guarded by `lock`).
  std::thread worker;
  std::mutex lock;
  std::condition_variable queued;  // work was handed in, or the store closes
  std::vector<StoreJob*> queue;
  int closing = 0;
  int running = 0;  // the thread was started
};

// Whether `location` names a PostgreSQL database (postgresql://... or postgres://...) rather
// than an SQLite file.
bool StoreIsPostgres(const char* location);
// `location` as messages may show it: a password in a URL is replaced by "***".
std::string StoreShownLocation(const char* location);

// Opens (creating an SQLite file when missing, unless read-only) and migrates the database at
// `location`, an SQLite file path or a postgresql:// URL: 0, or -1 after a message on standard
// error.
int StoreOpen(Store* store, const char* location, int readOnly);
// Lets the work handed in finish, stops the database thread and closes.
void StoreClose(Store* store);

// Runs `work(store, arg)` on the database thread inside the current transaction, in a
// savepoint of its own: a `work` that returns 0 keeps its writes, any other value rolls back
// its own writes and nobody else's. Returns when that transaction has ended: 0 when the work
// returned 0 and its writes are committed and synced; -1 when they were lost with the
// transaction or the database could not be reached (the conversation must not claim them); or
// the work's own nonzero value. Without a database thread (a read-only store) the work runs at
// once in the calling thread.
int StoreRun(Store* store, int (*work)(Store* store, void* arg), void* arg);

// One statement: prepared (or taken from the store's kept statements), bound by position
// (from 1), stepped, read by column (from 0). The SQL is what both databases accept, with `?`
// or `?N` placeholders.
struct Query {
  Store* store;
  void* stmt;
  StoreStatement* kept;  // the kept statement it uses, or none (finished at the end)
  int failed;
};
int QueryPrepare(Query* query, Store* store, const char* sql);
void QueryInt(Query* query, int index, int64_t value);
void QueryText(Query* query, int index, const char* text);
void QueryBlob(Query* query, int index, const void* data, uint64_t length);
void QueryNull(Query* query, int index);
// 1 with a row, 0 when done, -1 on failure (also for a failed prepare or bind).
int QueryStep(Query* query);
int64_t QueryColumnInt(Query* query, int column);
std::string QueryColumnText(Query* query, int column);  // text or blob bytes
// The rows the write just stepped changed (inserted, updated or deleted).
int64_t QueryChanges(Query* query);
void QueryEnd(Query* query);

// A blob read in pieces on a read-only connection of its own, so that a large value goes out
// without ever being held whole and without holding up the database thread. Open it only after
// the transaction that wrote or chose the row has committed.
struct StoreBlob {
  const StoreBackend* backend;
  void* connection;  // the backend's
  void* blob;        // the backend's
  uint64_t size;
};
// Opens the blob in `column` of the row of `table` whose INTEGER PRIMARY KEY `key` is `row`: 0,
// or -1 (no such row, or the database failed; with a message on standard error).
int StoreBlobOpen(Store* store, const char* table, const char* column, const char* key, int64_t row,
                  StoreBlob* blob);
// Reads `length` bytes at `offset`: 0, or -1.
int StoreBlobRead(StoreBlob* blob, uint64_t offset, void* buffer, uint64_t length);
void StoreBlobClose(Store* store, StoreBlob* blob);

// Runs statements without results: 0, or -1.
int StoreExec(Store* store, const char* sql);
// Runs one statement without results with `id` bound as its one parameter: 0, or -1.
int StoreExecId(Store* store, const char* sql, int64_t id);
// The first column of the first row of a query: that value, or `fallback` when there is no
// row or it failed.
int64_t StoreValue(Store* store, const char* sql, int64_t fallback);
