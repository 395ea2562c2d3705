// The purge: export first, synced, then removal, one batch of units per transaction.
#include "server/purge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Selects finished units in batches, appends their results to a fresh CSV file, forces that file
// to disk and then deletes the rows. Purge opens the file, writes this heading and calls
// PurgeBatch through StoreRun until a batch comes back short. A PurgeWork passed as the opaque
// argument carries the cut-off time and descriptor in and the counts out. Within a batch the order
// is fixed: read, write, fsync, delete, so a result's row goes after its copy has reached the
// disk.
const char HEADER[] =
    "unit,core_type,unit_data,result,client_id,name,team,received,via,state,result_data\n";

// Unit and result data are raw bytes that may hold commas, quotes or line ends, so they go into
// the CSV as two digits a byte: byte 0x3f becomes "3f".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned: a negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A text field of a CSV row: quoted, with its quotes doubled.
std::string Quoted(const std::string& text) {
  // For example a"b comes out as "a""b", so commas and line breaks inside a name stay within one
  // field.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// Shared between Purge and its batches: before and fd are inputs, units and results are running
// totals, and batch tells Purge whether to go on.
struct PurgeWork {
  int64_t before;
  int fd;
  int64_t units;
  int64_t results;
  int64_t batch;  // units in this batch
};

// write may take part of the text, so the loop resumes at the first byte not yet taken. An
// interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
// spinning. Empty text succeeds without a call.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One batch: its units' results written out and synced, then their rows removed.
int PurgeBatch(Store* store, void* arg) {
  PurgeWork* work = static_cast<PurgeWork*>(arg);
  work->batch = 0;
  struct Unit {
    int64_t id;
    int64_t coreType;
    std::string data;
  };
  std::vector<Unit> units;
  Query query;
  // One result received at or after the cut-off, or one assignment still in state 0, holds back
  // the whole unit. No offset is needed between batches: purged units are gone, so the lowest ids
  // left are the next ones.
  QueryPrepare(&query, store,
               "SELECT u.id, u.core_type, d.data FROM units u JOIN unit_data d ON d.unit_id = u.id "
               "WHERE u.done = 1 AND NOT EXISTS "
               "(SELECT 1 FROM assignments a WHERE a.unit_id = u.id AND a.state = 0) "
               "AND NOT EXISTS (SELECT 1 FROM results r WHERE r.unit_id = u.id AND "
               "r.received >= ?) ORDER BY u.id LIMIT ?");
  QueryInt(&query, 1, work->before);
  QueryInt(&query, 2, PURGE_BATCH);
  int step;
  while ((step = QueryStep(&query)) == 1)
    units.push_back(
        {QueryColumnInt(&query, 0), QueryColumnInt(&query, 1), QueryColumnText(&query, 2)});
  QueryEnd(&query);
  // The loop above ends at 0 for no more rows and below 0 for a database error; a partly read list
  // must not be purged.
  if (step < 0) return -1;

  // The whole batch is gathered in memory before anything is written, so a failed read adds
  // nothing to the file.
  std::string rows;
  int64_t results = 0;
  for (const Unit& unit : units) {
    QueryPrepare(&query, store,
                 "SELECT id, client_id, name, team, received, via, state, data FROM results "
                 "WHERE unit_id = ? ORDER BY id");
    QueryInt(&query, 1, unit.id);
    while ((step = QueryStep(&query)) == 1) {
      char numbers[160];
      snprintf(numbers, sizeof numbers, "%lld,%lld,", static_cast<long long>(unit.id),
               static_cast<long long>(unit.coreType));
      // The unit's data is repeated on each of its result rows, which makes every row complete by
      // itself.
      rows += numbers + Hex(unit.data);
      snprintf(numbers, sizeof numbers, ",%lld,%lld,",
               static_cast<long long>(QueryColumnInt(&query, 0)),
               static_cast<long long>(QueryColumnInt(&query, 1)));
      rows +=
          numbers + Quoted(QueryColumnText(&query, 2)) + "," + Quoted(QueryColumnText(&query, 3));
      snprintf(numbers, sizeof numbers, ",%lld,%lld,%lld,",
               static_cast<long long>(QueryColumnInt(&query, 4)),
               static_cast<long long>(QueryColumnInt(&query, 5)),
               static_cast<long long>(QueryColumnInt(&query, 6)));
      rows += numbers + Hex(QueryColumnText(&query, 7)) + "\n";
      results++;
    }
    QueryEnd(&query);
    if (step < 0) return -1;
  }
  // On disk before a row goes.
  if (!WriteAll(work->fd, rows) || fsync(work->fd) != 0) {
    fprintf(stderr, "clx-server: cannot write the export: %s\n", strerror(errno));
    // Positive for a file failure, negative for a database one; Purge treats both as a stop. No
    // DELETE has run yet.
    return 1;
  }
  // The rows that refer to the unit by unit_id go first and the unit itself last.
  for (const Unit& unit : units) {
    if (StoreExecId(store, "DELETE FROM results WHERE unit_id = ?", unit.id) != 0 ||
        StoreExecId(store, "DELETE FROM assignments WHERE unit_id = ?", unit.id) != 0 ||
        StoreExecId(store, "DELETE FROM unit_data WHERE unit_id = ?", unit.id) != 0 ||
        StoreExecId(store, "DELETE FROM units WHERE id = ?", unit.id) != 0)
      return -1;
  }
  // Set after the deletes have passed, so the totals leave out a batch that failed here.
  work->batch = static_cast<int64_t>(units.size());
  work->units += work->batch;
  work->results += results;
  return 0;
}

}  // namespace

// The length test and the trailing %c work together: a character after the day would make sscanf
// return 4 instead of 3. *time is written only on success.
int ParsePurgeDate(const char* text, int64_t* time) {
  int year, month, day;
  char end;
  if (strlen(text) != 10 || sscanf(text, "%4d-%2d-%2d%c", &year, &month, &day, &end) != 3)
    return -1;
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970) return -1;
  tm parts;
  memset(&parts, 0, sizeof parts);
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  time_t value = timegm(&parts);
  // A day the month does not have (2025-02-30) moves on: refused.
  tm back;
  gmtime_r(&value, &back);
  // timegm turns 2025-02-30 into 2 March, so the day reads back as 2, not 30.
  if (back.tm_mday != day) return -1;
  *time = static_cast<int64_t>(value);
  return 0;
}

int Purge(Store* store, int64_t before, const char* exportPath, std::string* summary) {
  // O_EXCL makes an existing file an error, and mode 0600 leaves the export readable by its owner
  // alone.
  int fd = open(exportPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "clx-server: cannot make the export %s: %s%s\n", exportPath, strerror(errno),
            errno == EEXIST ? " (give a new file; an export is never written over)" : "");
    return -1;
  }
  // The file's name on disk too, before anything is removed.
  std::string directory = exportPath;
  size_t slash = directory.rfind('/');
  // "out/a.csv" gives "out", "/a.csv" gives "/" and "a.csv" gives ".".
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  PurgeWork work = {before, fd, 0, 0, 0};
  int result = WriteAll(fd, HEADER) ? 0 : -1;
  // A full batch means there may be more: 2500 units take batches of 1000, 1000 and 500. With
  // exactly 2000 a third, empty batch ends the loop.
  do {
    if (result == 0 && StoreRun(store, PurgeBatch, &work) != 0) result = -1;
  } while (result == 0 && work.batch == PURGE_BATCH);
  // Some file systems report a write error as late as close, so its result counts too.
  if (close(fd) != 0) result = -1;
  char line[256];
  snprintf(line, sizeof line, "purged %lld units with %lld results into %s\n",
           static_cast<long long>(work.units), static_cast<long long>(work.results), exportPath);
  *summary = line;
  if (result != 0) fprintf(stderr, "clx-server: the purge stopped: %s", line);
  return result;
}
