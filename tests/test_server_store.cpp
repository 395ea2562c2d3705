// The server's database thread: work handed in together shares one transaction, each piece in
// a savepoint of its own, and every caller learns whether its own writes reached the disk.
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/store.h"
#include "tests/test_support.h"

namespace {

// What one piece of work does: insert its value, then end as told.
enum Ending { KEEP, DROP, ABORT_TRANSACTION };

struct Piece {
  int value;
  Ending ending;
  int result;
};

// The first piece holds the database thread until the rest are queued behind it.
std::atomic<int> firstStarted{0}, firstMayEnd{0};

// The number of pieces queued for the database thread.
size_t Queued(Store* store) {
  std::lock_guard<std::mutex> hold(store->lock);
  return store->queue.size();
}

int Insert(Store* store, void* arg) {
  Piece* piece = static_cast<Piece*>(arg);
  if (piece->value == 0) {
    firstStarted = 1;
    while (!firstMayEnd) std::this_thread::yield();
  }
  Query query;
  QueryPrepare(&query, store, "INSERT INTO credit(name, team, units, points) VALUES(?, '', 0, 0)");
  QueryText(&query, 1, std::to_string(piece->value).c_str());
  int step = QueryStep(&query);
  QueryEnd(&query);
  if (step != 0) return -1;
  if (piece->ending == DROP) return 7;
  // As SQLite does after some failures: the whole transaction is gone.
  if (piece->ending == ABORT_TRANSACTION)
    StoreExec(store, "ROLLBACK");
  return 0;
}

class ServerStoreTest : public testsupport::TempDirTest {
 protected:
  ServerStoreTest() : TempDirTest("clx-store", false) {}

  // Runs the pieces in this order, all after the first in one transaction, and returns the
  // values the database holds afterwards, read from the file by a connection of its own.
  std::set<std::string> RunTogether(std::vector<Piece>* pieces) {
    Store store;
    std::string path = Path("server.db");
    EXPECT_EQ(StoreOpen(&store, path.c_str(), 0), 0);
    firstStarted = 0;
    firstMayEnd = 0;
    std::vector<std::thread> callers;
    for (size_t i = 0; i < pieces->size(); i++) {
      Piece* piece = &(*pieces)[i];
      callers.emplace_back([&store, piece] { piece->result = StoreRun(&store, Insert, piece); });
      // The first runs alone; each later one is queued before the next is handed in.
      while (i == 0 ? !firstStarted : Queued(&store) < i) std::this_thread::yield();
    }
    firstMayEnd = 1;
    for (std::thread& t : callers) t.join();
    StoreClose(&store);

    std::set<std::string> stored;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM credit", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return stored;
  }
};

TEST_F(ServerStoreTest, EachPieceKeepsOrLosesOnlyItsOwnWrites) {
  std::vector<Piece> pieces = {{0, KEEP, -9}, {1, KEEP, -9}, {2, DROP, -9},
                               {3, KEEP, -9}, {4, DROP, -9}, {5, KEEP, -9}};
  std::set<std::string> stored = RunTogether(&pieces);
  EXPECT_EQ(stored, (std::set<std::string>{"0", "1", "3", "5"}));
  for (const Piece& piece : pieces)
    EXPECT_EQ(piece.result, piece.ending == KEEP ? 0 : 7) << piece.value;
}

TEST_F(ServerStoreTest, ATransactionLostToAFailureTellsEveryoneInItAndTheRestGoOn) {
  // 1 and 2 were kept in the transaction that 2's failure ended: neither may claim its writes.
  std::vector<Piece> pieces = {{0, KEEP, -9}, {1, KEEP, -9}, {2, ABORT_TRANSACTION, -9},
                               {3, KEEP, -9}, {4, DROP, -9}, {5, KEEP, -9}};
  std::set<std::string> stored = RunTogether(&pieces);
  EXPECT_EQ(stored, (std::set<std::string>{"0", "3", "5"}));
  int expected[] = {0, -1, -1, 0, 7, 0};
  for (const Piece& piece : pieces) EXPECT_EQ(piece.result, expected[piece.value]) << piece.value;
}

}  // namespace
