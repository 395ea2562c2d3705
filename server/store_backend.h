// The two databases the store runs on, behind one table of operations: SQLite, a file on this
// machine, and PostgreSQL, a server that several hosts share. The store (server/store.cpp) owns
// the transactions, the kept statements and the migrations; a backend only connects, runs one
// statement and reads its rows. The SQL is the same for both: `?` placeholders (or `?N`), types
// written INTEGER, TEXT and BLOB, and only what both databases accept.
#pragma once
#include <cstdint>
#include <string>

struct StoreBackend {
  const char* name;  // "sqlite" or "postgresql"
  // Opens the database at `location` (a file path, or a postgresql:// URL): the connection, or
  // none with the reason in `error`.
  void* (*open)(const char* location, int readOnly, std::string* error);
  void (*close)(void* connection);
  // Whether the connection works (0: it was lost).
  int (*healthy)(void* connection);
  // Connects again after a loss: 0, or -1.
  int (*reconnect)(void* connection);
  // Runs statements without results (one or several, separated by ';'): 0, or -1 with the
  // reason in `error`.
  int (*exec)(void* connection, const char* sql, std::string* error);
  // Whether a transaction is open and still usable.
  int (*inTransaction)(void* connection);
  const char* begin;  // the statement that opens a writing transaction
  // The schema version the database carries (0 for an empty one), or -1.
  int (*version)(void* connection, std::string* error);
  // Brings the schema from `from` to `from + 1` with `sql` in one transaction, also when
  // another server on the same database does the same at once: 0, or -1 with the reason.
  int (*migrate)(void* connection, int from, const char* sql, std::string* error);

  // One statement: prepared (none, with the reason, on failure), bound by position from 1,
  // stepped (1 with a row, 0 when done, -1 on failure, with the reason), read by column from 0,
  // reset for the next use with new bindings, and finished.
  void* (*prepare)(void* connection, const char* sql, std::string* error);
  int (*bindInt)(void* statement, int index, int64_t value);
  int (*bindText)(void* statement, int index, const char* text);
  int (*bindBlob)(void* statement, int index, const void* data, uint64_t length);
  int (*bindNull)(void* statement, int index);
  int (*step)(void* statement, std::string* error);
  int64_t (*columnInt)(void* statement, int column);
  std::string (*columnText)(void* statement, int column);  // text or blob bytes
  int64_t (*changes)(void* statement);                     // rows the last step of a write changed
  void (*reset)(void* statement);
  void (*finish)(void* statement);

  // A blob read in pieces on a connection of its own (opened read-only): the value in `column`
  // of the row of `table` whose integer key `key` is `row`, with its size; none, with the
  // reason, when there is no such row or the database failed. The row's value must not change
  // while it is read.
  void* (*blobOpen)(void* connection, const char* table, const char* column, const char* key,
                    int64_t row, uint64_t* size, std::string* error);
  // Reads `length` bytes at `offset`: 0, or -1.
  int (*blobRead)(void* blob, uint64_t offset, void* buffer, uint64_t length);
  void (*blobClose)(void* blob);
};

extern const StoreBackend SQLITE_STORE;
extern const StoreBackend POSTGRES_STORE;
