// The server's database: one SQLite file in WAL mode with a versioned schema that migrations
// bring up to date, and one thread that owns the connection and does all its work. The
// conversations hand their work to it and wait; it runs what has gathered one piece after the
// other, each in a savepoint of its own, inside one transaction, commits that with one sync,
// and only then lets them go on to answer. So what a conversation answered survives a crash
// of the server, and of the machine, the moment the answer is sent, at the cost of one sync per
// group of conversations rather than per conversation.
#pragma once
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The schema version this program writes.
extern const int STORE_SCHEMA_VERSION;

// The most pieces of work one transaction holds, so that under a steady stream none waits long
// for its sync.
constexpr int STORE_BATCH_LIMIT = 128;

// A prepared statement kept for the next query of the same text.
struct StoreStatement {
  sqlite3_stmt* stmt;
  int busy;  // a query is using it
};

struct StoreJob;

struct Store {
  sqlite3* db;
  std::string path;
  // Connections for reading blobs in pieces beside the database thread, kept for the next
  // reader (guarded by `readersLock`).
  std::mutex readersLock;
  std::vector<sqlite3*> readers;
  std::unordered_map<std::string, StoreStatement> statements;
  // The database thread and the work handed to it (the queue is guarded by `lock`).
  std::thread worker;
  std::mutex lock;
  std::condition_variable queued;  // work was handed in, or the store closes
  std::vector<StoreJob*> queue;
  int closing = 0;
  int running = 0;  // the thread was started
};

// Opens (creating when missing, unless read-only) and migrates the database: 0, or -1 after a
// message on standard error.
int StoreOpen(Store* store, const char* path, int readOnly);
// Lets the work handed in finish, stops the database thread, checkpoints and closes.
void StoreClose(Store* store);

// Runs `work(store, arg)` on the database thread inside the current transaction, in a
// savepoint of its own: a `work` that returns 0 keeps its writes, any other value rolls back
// its own writes and nobody else's. Returns when that transaction has ended: 0 when the work
// returned 0 and its writes are committed and synced; -1 when they were lost with the
// transaction (the conversation must not claim them); or the work's own nonzero value. Without
// a database thread (a read-only store) the work runs at once in the calling thread.
int StoreRun(Store* store, int (*work)(Store* store, void* arg), void* arg);

// One statement: prepared (or taken from the store's kept statements), bound by position
// (from 1), stepped, read by column (from 0).
struct Query {
  sqlite3_stmt* stmt;
  StoreStatement* kept;  // the kept statement it uses, or none (finalized at the end)
  int failed;
};
int QueryPrepare(Query* query, Store* store, const char* sql);
void QueryInt(Query* query, int index, int64_t value);
void QueryText(Query* query, int index, const char* text);
void QueryBlob(Query* query, int index, const void* data, uint64_t length);
// 1 with a row, 0 when done, -1 on failure (also for a failed prepare or bind).
int QueryStep(Query* query);
int64_t QueryColumnInt(Query* query, int column);
std::string QueryColumnText(Query* query, int column);  // text or blob bytes
void QueryEnd(Query* query);

// A blob read in pieces, on a read-only connection of its own, so that a large value goes out
// without ever being held whole and without holding up the database thread. The reader sees the
// database as it was when the blob was opened (the snapshot lasts until it is closed), so it
// must be opened after the transaction that wrote or chose the row has committed.
struct StoreBlob {
  sqlite3* connection;
  sqlite3_blob* blob;
  uint64_t size;
};
// Opens the blob in `column` of the row `row` of `table`: 0, or -1 (no such row, or the
// database failed).
int StoreBlobOpen(Store* store, const char* table, const char* column, int64_t row,
                  StoreBlob* blob);
// Reads `length` bytes at `offset`: 0, or -1.
int StoreBlobRead(StoreBlob* blob, uint64_t offset, void* buffer, uint64_t length);
void StoreBlobClose(Store* store, StoreBlob* blob);

// Runs statements without results: 0, or -1.
int StoreExec(Store* store, const char* sql);
// The first column of the first row of a query with one integer parameter bound when given:
// that value, or `fallback` when there is no row or it failed.
int64_t StoreValue(Store* store, const char* sql, int64_t fallback);
