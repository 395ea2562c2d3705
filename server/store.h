// The server's database: one SQLite file in WAL mode with a versioned schema that migrations
// bring up to date, one writer at a time, and one transaction per conversation, so that what
// a conversation answered survives a crash of the server the moment the answer is sent.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>

// The schema version this program writes.
extern const int STORE_SCHEMA_VERSION;

struct Store {
  sqlite3* db;
  std::mutex lock;  // one conversation at a time holds the database
};

// Opens (creating when missing, unless read-only) and migrates the database: 0, or -1 after a
// message on standard error.
int StoreOpen(Store* store, const char* path, int readOnly);
// Checkpoints and closes the database.
void StoreClose(Store* store);

// A conversation's transaction. StoreBegin takes the lock and begins an immediate
// transaction; StoreCommit commits (-1 when the commit failed, which rolls back); StoreEnd
// rolls back what was not committed and releases the lock.
struct StoreTransaction {
  Store* store;
  int open;
};
int StoreBegin(StoreTransaction* transaction, Store* store);
int StoreCommit(StoreTransaction* transaction);
void StoreEnd(StoreTransaction* transaction);

// One statement: prepared, bound by position (from 1), stepped, read by column (from 0).
struct Query {
  sqlite3_stmt* stmt;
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
