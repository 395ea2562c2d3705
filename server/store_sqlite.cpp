// The store on SQLite: one database file in WAL mode with a full sync at every commit, its
// schema version in `PRAGMA user_version`.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "server/store_backend.h"

namespace {

std::string Reason(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "no memory"; }

std::string Directory(const char* path) {
  std::string text = path;
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
}

// Whether this process may not write the file's directory (or the file), so that SQLite cannot
// keep its -wal and -shm files beside it.
bool ReadOnlyPlace(const char* path) {
  return access(Directory(path).c_str(), W_OK) != 0 ||
         (access(path, F_OK) == 0 && access(path, W_OK) != 0);
}

// The file as an SQLite URI that reads it as it lies, without the -shm file a WAL database
// needs (which a read-only directory cannot take).
std::string ImmutableUri(const char* path) {
  std::string uri = "file:";
  static const char* hex = "0123456789ABCDEF";
  for (const char* c = path; *c != '\0'; c++) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if (byte == '?' || byte == '#' || byte == '%' || byte < 0x21 || byte > 0x7E) {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 15];
    } else {
      uri += static_cast<char>(byte);
    }
  }
  return uri + "?immutable=1";
}

// A read-only look at a database in a directory this process cannot write: as it lies when no
// server has left a write-ahead log beside it (a log would hold commits the file lacks).
sqlite3* OpenWhereReadOnly(const char* location) {
  struct stat wal;
  if (!ReadOnlyPlace(location) ||
      (stat((std::string(location) + "-wal").c_str(), &wal) == 0 && wal.st_size > 0))
    return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ImmutableUri(location).c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

void* Open(const char* location, int readOnly, std::string* error) {
  sqlite3* db = nullptr;
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // A connection is used by one thread at a time (the database thread, a blob's sender, or the
  // status command), so SQLite's own locking of every call is left out.
  if (sqlite3_open_v2(location, &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = Reason(db);
    if (!readOnly && ReadOnlyPlace(location))
      *error +=
          " (this user cannot write its directory, where the database and its -wal and "
          "-shm files lie)";
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  if (readOnly && sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr,
                               nullptr) != SQLITE_OK) {
    sqlite3* fallback = OpenWhereReadOnly(location);
    if (fallback != nullptr) {
      sqlite3_close_v2(db);
      db = fallback;
    }
  }
  if (!readOnly) {
    // WAL with a full sync at every commit: an answered conversation is on disk.
    char* message = nullptr;
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                     nullptr, nullptr, &message) != SQLITE_OK) {
      *error = message != nullptr ? message : "failure";
      if (ReadOnlyPlace(location))
        *error +=
            " (the database is read-only here: this user cannot write its directory, "
            "where the database and its -wal and -shm files lie)";
      sqlite3_free(message);
      sqlite3_close_v2(db);
      return nullptr;
    }
  }
  return db;
}

void Close(void* connection) { sqlite3_close_v2(static_cast<sqlite3*>(connection)); }

// A file does not go away.
int Healthy(void*) { return 1; }
int Reconnect(void*) { return 0; }

int Exec(void* connection, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(static_cast<sqlite3*>(connection), sql, nullptr, nullptr, &message) == SQLITE_OK)
    return 0;
  *error = message != nullptr ? message : "failure";
  sqlite3_free(message);
  return -1;
}

int InTransaction(void* connection) {
  return sqlite3_get_autocommit(static_cast<sqlite3*>(connection)) == 0;
}

int Version(void* connection, std::string* error) {
  sqlite3* db = static_cast<sqlite3*>(connection);
  sqlite3_stmt* stmt = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    version = sqlite3_column_int(stmt, 0);
  else
    *error = Reason(db);
  sqlite3_finalize(stmt);
  return version;
}

int Migrate(void* connection, int from, const char* sql, std::string* error) {
  // The write lock first: another server on this file that migrated meanwhile is seen.
  if (Exec(connection, "BEGIN IMMEDIATE", error) != 0) return -1;
  int version = Version(connection, error);
  if (version > from) return Exec(connection, "COMMIT", error);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "PRAGMA user_version=%d;", from + 1);
  if (version != from || Exec(connection, sql, error) != 0 || Exec(connection, stamp, error) != 0 ||
      Exec(connection, "COMMIT", error) != 0) {
    std::string ignored;
    Exec(connection, "ROLLBACK", &ignored);
    return -1;
  }
  return 0;
}

void* Prepare(void* connection, const char* sql, std::string* error) {
  sqlite3* db = static_cast<sqlite3*>(connection);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    *error = Reason(db);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

sqlite3_stmt* Stmt(void* statement) { return static_cast<sqlite3_stmt*>(statement); }

int BindInt(void* statement, int index, int64_t value) {
  return sqlite3_bind_int64(Stmt(statement), index, value) == SQLITE_OK ? 0 : -1;
}

int BindText(void* statement, int index, const char* text) {
  return sqlite3_bind_text(Stmt(statement), index, text, -1, SQLITE_TRANSIENT) == SQLITE_OK ? 0
                                                                                            : -1;
}

int BindBlob(void* statement, int index, const void* data, uint64_t length) {
  // An empty blob is still a blob, not NULL.
  static const char none = 0;
  return sqlite3_bind_blob64(Stmt(statement), index, length != 0 ? data : &none, length,
                             SQLITE_TRANSIENT) == SQLITE_OK
             ? 0
             : -1;
}

int BindNull(void* statement, int index) {
  return sqlite3_bind_null(Stmt(statement), index) == SQLITE_OK ? 0 : -1;
}

int Step(void* statement, std::string* error) {
  int rc = sqlite3_step(Stmt(statement));
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  *error = Reason(sqlite3_db_handle(Stmt(statement)));
  return -1;
}

int64_t ColumnInt(void* statement, int column) {
  return sqlite3_column_int64(Stmt(statement), column);
}

std::string ColumnText(void* statement, int column) {
  const void* data = sqlite3_column_blob(Stmt(statement), column);
  int length = sqlite3_column_bytes(Stmt(statement), column);
  if (data == nullptr || length <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

int64_t Changes(void* statement) { return sqlite3_changes(sqlite3_db_handle(Stmt(statement))); }

void Reset(void* statement) {
  sqlite3_reset(Stmt(statement));
  sqlite3_clear_bindings(Stmt(statement));
}

void Finish(void* statement) { sqlite3_finalize(Stmt(statement)); }

// SQLite's incremental blob reading; the key is the table's INTEGER PRIMARY KEY, its rowid.
// The open blob holds the reader's snapshot until it is closed.
void* BlobOpen(void* connection, const char* table, const char* column, const char*, int64_t row,
               uint64_t* size, std::string* error) {
  sqlite3* db = static_cast<sqlite3*>(connection);
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", table, column, row, 0, &blob) != SQLITE_OK) {
    *error = Reason(db);
    sqlite3_blob_close(blob);
    return nullptr;
  }
  *size = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
  return blob;
}

int BlobRead(void* blob, uint64_t offset, void* buffer, uint64_t length) {
  if (offset + length > static_cast<uint64_t>(INT32_MAX)) return -1;
  return sqlite3_blob_read(static_cast<sqlite3_blob*>(blob), buffer, static_cast<int>(length),
                           static_cast<int>(offset)) == SQLITE_OK
             ? 0
             : -1;
}

void BlobClose(void* blob) { sqlite3_blob_close(static_cast<sqlite3_blob*>(blob)); }

}  // namespace

const StoreBackend SQLITE_STORE = {
    "sqlite",  Open,       Close,   Healthy, Reconnect, Exec,     InTransaction, "BEGIN IMMEDIATE",
    Version,   Migrate,    Prepare, BindInt, BindText,  BindBlob, BindNull,      Step,
    ColumnInt, ColumnText, Changes, Reset,   Finish,    BlobOpen, BlobRead,      BlobClose,
};
