// The statistics pages on a large database: builds one of 10^6 results (by SQL, in seconds) of
// 10,000 volunteers in 1,000 teams with 20,000 machines over 100 days, then makes each page
// through the server's own code (on its database thread, as a GET is answered) and prints the
// median, min and max time beside the peer: one COUNT(*) of the results table, the plainest
// query that reads them all, in the same run.
//
//   bench_pages [--results N] [--rounds R] [--keep PATH]
// (default: 1,000,000 results, 15 rounds; --keep leaves the database at PATH.)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_info.h"
#include "protocol/ising_unit.h"
#include "server/pages.h"
#include "server/settings.h"
#include "server/store.h"

namespace {

// A script travels to the database through this struct: Exec wraps the text, StoreRun passes the
// pointer to RunSql as an untyped argument, and RunSql casts it back and executes it.
struct SqlWork {
  std::string sql;
};

int RunSql(Store* store, void* arg) {
  return StoreExec(store, static_cast<SqlWork*>(arg)->sql.c_str());
}

// The work item lives on this stack frame, so the call relies on StoreRun returning only once
// RunSql has finished. Its result is handed on, and callers treat anything but 0 as failure.
int Exec(Store* store, const std::string& sql) {
  SqlWork work = {sql};
  return StoreRun(store, RunSql, &work);
}

// The newest results as the reference core writes them, for the science plot.
int RealResults(Store* store, int64_t count, int64_t total) {
  // The index i % 11 below must match the number of entries here.
  static const double temperatures[] = {1.5, 1.8, 2.0, 2.1, 2.2, 2.25, 2.3, 2.4, 2.6, 3.0, 3.5};
  std::string sql;
  for (int64_t i = 0; i < count; i++) {
    IsingResult result = {};
    double t = temperatures[i % 11];
    IsingUnitMake(&result.unit, 64, t, 2000, 200, 10, static_cast<uint64_t>(i + 1), 0, 0);
    result.sweepsDone = IsingUnitTotalSweeps(&result.unit);
    result.samples = IsingUnitSamples(&result.unit);
    // The offset cycles through five fixed steps from -0.004 to +0.004, so the points scatter
    // around the exact curve yet are the same in every run. For i = 2, 14 % 5 - 2 = 2 gives
    // +0.004.
    result.energy = IsingExactEnergy(t) + 0.002 * ((i * 7) % 5 - 2);
    result.energyError = 0.003;
    // The floor of 0.05 is applied before the offset, so the stored value never drops below 0.046,
    // even where the exact magnetisation is zero.
    result.magnetisation = std::max(0.05, IsingExactMagnetisation(t)) + 0.002 * ((i * 3) % 5 - 2);
    result.magnetisationError = 0.004;
    uint8_t bytes[ISING_RESULT_BYTES];
    IsingResultEncode(&result, bytes);
    std::string hex;
    for (uint8_t b : bytes) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    // Ids count down from the highest: with 1,000,000 results and a count of 500, rows 1,000,000
    // to 999,501 lose their zero blobs. The rows must exist already, because an UPDATE that
    // matches nothing is no error in SQL.
    sql += "UPDATE results SET data = x'" + hex + "' WHERE id = " + std::to_string(total - i) + ";";
  }
  return Exec(store, sql);
}

// Fills the tables in dependency order, each INSERT reading rows written by an earlier one: users,
// machines, units, assignments, results, then the credit tables summed from credit_log. The ids
// are fixed numbers, so the tables must start empty.
int Build(Store* store, int64_t results) {
  int64_t now = time(nullptr);
  std::string n = std::to_string(results);
  // Creation times are spread evenly over these 8,640,000 seconds, using integer division. With
  // 1,000,000 results the first unit is created 100 days before now and the last 8 seconds before.
  std::string span = std::to_string(100 * 86400);
  // User ids are multiples of 32 and a user's machines are that id plus 1 and 2, so client_id / 32
  // * 32 leads back to the user. Since 7919 shares no factor with 10,000, any 10,000 consecutive
  // assignments reach each user once: assignment 1 goes to client 253442, which is user 253440,
  // volunteer7919. Of every 1,000 results, 10 get state 0, one gets state 2 and 989 get state 1;
  // only those last earn credit.
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO users(id, uuid, name, team, issued) "
      "SELECT (i + 1) * 32, NULL, 'volunteer' || i, 'team' || (i % 1000), 0 FROM n;"
      "INSERT INTO machines(client_id, name, team, address, first_seen, last_seen) "
      "SELECT id + m, name, team, '192.0.2.1', 0, " +
      std::to_string(now) +
      " - (id / 32 % 14) * 86400 FROM users, (SELECT 1 AS m UNION ALL SELECT 2) two;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n +
      " - 1) INSERT INTO units(id, core_type, copies, needed, done, created, "
      "work_server) SELECT i + 1, 162, 1, 0, 1, " +
      std::to_string(now) + " - (" + n + " - i) * " + span + " / " + n +
      ", 2130706434 + i % 2 FROM n;"
      "INSERT INTO unit_data(unit_id, data) SELECT id, randomblob(60) FROM units;"
      "INSERT INTO assignments(id, unit_id, client_id, address, issued, deadline, state) "
      "SELECT id, id, ((id * 7919) % 10000 + 1) * 32 + 1 + id % 2, '192.0.2.1', created, "
      "created + 259200, 1 FROM units;"
      "INSERT INTO results(id, assignment_id, unit_id, client_id, name, team, data, received, "
      "via, state) SELECT a.id, a.id, a.id, a.client_id, u.name, u.team, zeroblob(180), "
      "a.issued + 600, 300, CASE WHEN a.id % 100 = 0 THEN 0 WHEN a.id % 1000 = 1 THEN 2 ELSE 1 "
      "END FROM assignments a JOIN users u ON u.id = a.client_id / 32 * 32;"
      "INSERT INTO credit_log(result_id, name, team, points, granted) "
      "SELECT id, name, team, 10, received FROM results WHERE state = 1;"
      "INSERT INTO credit(name, team, units, points) "
      "SELECT name, team, COUNT(*), SUM(points) FROM credit_log GROUP BY name, team;"
      "INSERT INTO credit_days(day, units, points) "
      "SELECT granted / 86400, COUNT(*), SUM(points) FROM credit_log GROUP BY granted / 86400;";
  return Exec(store, sql);
}

// Lookup callback for AnswerGet, with the page's argument map as the request. An absent name gives
// null, not an empty string. The returned pointer belongs to the map, which must stay unchanged
// while the answer is made.
const char* Argument(void* request, const char* name) {
  auto* arguments = static_cast<std::map<std::string, std::string>*>(request);
  auto found = arguments->find(name);
  return found != arguments->end() ? found->second.c_str() : nullptr;
}

// The count comes back through arg; the return value is 0 whatever the query gave.
int CountResults(Store* store, void* arg) {
  *static_cast<int64_t*>(arg) = StoreValue(store, "SELECT COUNT(*) FROM results", -1);
  return 0;
}

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

struct Figures {
  double median, min, max;
};

// Takes a copy, so sorting leaves the caller's list in measuring order. The list must not be
// empty, which main ensures by refusing fewer than one round. For 15 times the median is the
// eighth; for an even number it is the upper of the middle two.
Figures Summary(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back()};
}

}  // namespace

int main(int argc, char** argv) {
  bench::PrintRun(argc, argv, {"one SELECT COUNT(*) FROM results on the same database"});
  int64_t results = 1000000;
  int rounds = 15;
  std::string keep;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--results") == 0 && i + 1 < argc) {
      results = atoll(argv[++i]);
    } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
      keep = argv[++i];
    } else {
      fprintf(stderr, "usage: bench_pages [--results N] [--rounds R] [--keep PATH]\n");
      return 2;
    }
  }
  // Text that is not a number parses as 0 and is refused here too. The lower bound also guarantees
  // that the 500 rows RealResults rewrites exist.
  if (results < 1000 || rounds < 1) return 2;
  std::string path = keep;
  if (path.empty()) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/clx-bench-pages-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    path = std::string(pattern) + "/server.db";
  }
  static ServerSettings settings;
  if (ServerSettingsLoad(&settings, 0, nullptr, 0) != 0) return 1;
  settings.workServers[0] = 0x7F000002;
  settings.workServers[1] = 0x7F000003;
  settings.workServerCount = 2;
  static Store store;
  // Build needs an empty database, so a file already at the --keep path is deleted.
  unlink(path.c_str());
  if (StoreOpen(&store, path.c_str(), 0) != 0) return 1;
  auto start = std::chrono::steady_clock::now();
  if (Build(&store, results) != 0 || RealResults(&store, 500, results) != 0) {
    fprintf(stderr, "bench_pages: building the database failed\n");
    return 1;
  }
  printf(
      "database: %lld results of 10,000 volunteers in 1,000 teams over 100 days, built in "
      "%.1f s (%s)\n",
      static_cast<long long>(results), Milliseconds(start) / 1000, path.c_str());
  static ServerContext context;
  context.settings = &settings;
  context.store = &store;

  // The arguments must name rows that Build makes: volunteer4242 is in team242 because 4242 % 1000
  // = 242. The search text teer42 occurs in 111 names: volunteer42, 420 to 429 and 4200 to 4299.
  struct Page {
    const char* label;
    const char* path;
    std::map<std::string, std::string> arguments;
  } pages[] = {
      {"user page",
       "/cgi-bin/main.py",
       {{"qtype", "userpage"}, {"username", "volunteer4242"}, {"teamnum", "team242"}}},
      {"team page", "/cgi-bin/main.py", {{"qtype", "teampage"}, {"teamnum", "team242"}}},
      {"users by total", "/cgi-bin/main.py", {{"qtype", "userstats"}}},
      {"users by total, page 100", "/cgi-bin/main.py", {{"qtype", "userstats"}, {"page", "100"}}},
      {"users by 7 days", "/cgi-bin/main.py", {{"qtype", "userstats"}, {"sort", "week"}}},
      {"users, search", "/cgi-bin/main.py", {{"qtype", "userstats"}, {"search", "teer42"}}},
      {"teams by total", "/cgi-bin/main.py", {{"qtype", "teamstats"}}},
      {"teams by 7 days", "/cgi-bin/main.py", {{"qtype", "teamstats"}, {"sort", "week"}}},
      {"project page", "/stats.html", {}},
      {"science.svg", "/science.svg", {}},
      {"operator page", "/operator.html", {}},
  };
  size_t count = sizeof pages / sizeof pages[0];
  std::vector<std::vector<double>> times(count);
  std::vector<double> peer;
  int64_t counted = 0;
  for (int round = 0; round < rounds; round++) {
    // The peer first in even rounds, the pages first in odd ones.
    for (int side = 0; side < 2; side++) {
      // True for side 0 in even rounds and side 1 in odd ones, so the peer is measured exactly
      // once per round.
      if ((side == 0) == (round % 2 == 0)) {
        auto at = std::chrono::steady_clock::now();
        StoreRun(&store, CountResults, &counted);
        peer.push_back(Milliseconds(at));
        continue;
      }
      for (size_t i = 0; i < count; i++) {
        PageAnswer answer;
        auto at = std::chrono::steady_clock::now();
        AnswerGet(&context, ROLE_ALL, "127.0.0.1", pages[i].path, Argument, &pages[i].arguments,
                  &answer);
        times[i].push_back(Milliseconds(at));
        // Checked after the clock is read, so it adds nothing to the time. One wrong answer ends
        // the run, since the time of an error page would say nothing about the page.
        if (answer.status != 200) {
          fprintf(stderr, "bench_pages: %s answered %d: %s\n", pages[i].label, answer.status,
                  answer.body.c_str());
          return 1;
        }
      }
    }
  }
  Figures peerFigures = Summary(peer);
  printf("%d rounds; times in ms (median, min, max); ratio = page median / peer median\n", rounds);
  printf("%-26s %8s %8s %8s %8s\n", "page", "median", "min", "max", "ratio");
  printf("%-26s %8.2f %8.2f %8.2f %8s   (peer: SELECT COUNT(*) FROM results = %lld)\n", "peer",
         peerFigures.median, peerFigures.min, peerFigures.max, "1",
         static_cast<long long>(counted));
  for (size_t i = 0; i < count; i++) {
    Figures f = Summary(times[i]);
    printf("%-26s %8.2f %8.2f %8.2f %8.2f\n", pages[i].label, f.median, f.min, f.max,
           f.median / peerFigures.median);
  }
  StoreClose(&store);
  if (keep.empty()) {
    // SQLite may leave its log and shared-memory files beside the database. Unlinking one that
    // does not exist merely fails, but rmdir needs the directory empty, so the files go first.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  return 0;
}
