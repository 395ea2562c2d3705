// The server's database: one SQLite file in WAL mode with a versioned schema that migrations
// bring up to date, one writer at a time, and group commit: each conversation's writes are a
// savepoint inside a transaction that the conversations arriving together share, committed
// with one sync, and no conversation goes on to answer before its writes are on disk. So what
// a conversation answered survives a crash of the server, and of the machine, the moment the
// answer is sent, at the cost of one sync per group of conversations rather than per
// conversation.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// The schema version this program writes.
extern const int STORE_SCHEMA_VERSION;

// A transaction that conversations share; it lives until the last of them has seen its end.
// Its fields are guarded by the store's `settling` lock.
struct StoreBatch {
  int members;  // conversations whose writes it holds and that have not yet seen its end
  int done;     // 1 once committed or rolled back
  int outcome;  // then: 0 committed and on disk, -1 rolled back
};

// A prepared statement kept for the next query of the same text.
struct StoreStatement {
  sqlite3_stmt* stmt;
  int busy;  // a query is using it
};

struct Store {
  sqlite3* db;
  std::mutex lock;                 // one conversation at a time holds the database
  std::atomic<int> entrants{0};    // conversations that asked for the database and have not left
  StoreBatch* batch = nullptr;     // the open shared transaction, or none
  std::mutex settling;             // guards the members and the end of every batch
  std::condition_variable settled; // a batch was committed or rolled back
  std::unordered_map<std::string, StoreStatement> statements;
};

// Opens (creating when missing, unless read-only) and migrates the database: 0, or -1 after a
// message on standard error.
int StoreOpen(Store* store, const char* path, int readOnly);
// Checkpoints and closes the database.
void StoreClose(Store* store);

// The most conversations one shared transaction holds: under a steady stream of conversations
// it is committed at this size at the latest, so that none waits long for its sync.
constexpr int STORE_BATCH_LIMIT = 64;

// A conversation's transaction. StoreBegin takes the lock, joins the shared transaction (or
// begins one) and opens the conversation's savepoint. StoreCommit keeps the savepoint's writes,
// releases the lock and waits until the shared transaction is committed and synced: 0, or -1
// when it was rolled back (the writes are lost and the conversation must not claim them).
// The last conversation that leaves the database, or the one that fills the transaction,
// commits it for all. StoreEnd rolls back the savepoint when it was not kept and releases the
// lock.
struct StoreTransaction {
  Store* store;
  int held;  // the lock is held
  int open;  // the savepoint is open
};
int StoreBegin(StoreTransaction* transaction, Store* store);
int StoreCommit(StoreTransaction* transaction);
void StoreEnd(StoreTransaction* transaction);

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

// Runs statements without results: 0, or -1.
int StoreExec(Store* store, const char* sql);
// The first column of the first row of a query with one integer parameter bound when given:
// that value, or `fallback` when there is no row or it failed.
int64_t StoreValue(Store* store, const char* sql, int64_t fallback);
