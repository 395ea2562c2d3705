// The server's database thread, on each database: work handed in together shares one
// transaction, each piece in a savepoint of its own, and every caller learns whether its own
// writes reached the disk; a lost PostgreSQL connection fails the work in hand and is made
// again for the next.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/store.h"
#include "tests/server_support.h"

namespace {

// What one piece of work does: insert its value, then end as told.
enum Ending { KEEP, DROP, ABORT_TRANSACTION, LOSE_CONNECTION };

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
  // As the database does after some failures: the whole transaction is gone.
  if (piece->ending == ABORT_TRANSACTION) StoreExec(store, "ROLLBACK");
  // As a database server that stops or a network that fails does, in the middle of the work.
  if (piece->ending == LOSE_CONNECTION)
    StoreExec(store, "SELECT pg_terminate_backend(pg_backend_pid())");
  return 0;
}

class ServerStoreTest : public serverproc::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    char pattern[] = "/tmp/clx-store-XXXXXX";
    dir_ = mkdtemp(pattern);
    database_.reset(new serverproc::TestDatabase(dir_));
    location_ = database_->location();
    name_ = database_->name();
  }
  void TearDown() override {
    database_.reset();
    if (!dir_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    DatabaseTest::TearDown();
  }

  // The values the database holds, read by a connection of its own.
  std::set<std::string> Stored() {
    Store reader;
    std::set<std::string> stored;
    EXPECT_EQ(StoreOpen(&reader, location_.c_str(), 1), 0);
    Query query;
    QueryPrepare(&query, &reader, "SELECT name FROM credit");
    while (QueryStep(&query) == 1) stored.insert(QueryColumnText(&query, 0));
    QueryEnd(&query);
    StoreClose(&reader);
    return stored;
  }

  // Runs the pieces in this order, all after the first in one transaction, and returns the
  // values the database holds afterwards.
  std::set<std::string> RunTogether(std::vector<Piece>* pieces) {
    Store store;
    EXPECT_EQ(StoreOpen(&store, location_.c_str(), 0), 0);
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
    return Stored();
  }

  std::string dir_;
  std::unique_ptr<serverproc::TestDatabase> database_;
  std::string location_;
  std::string name_;  // the PostgreSQL database of the test
};

TEST_P(ServerStoreTest, EachPieceKeepsOrLosesOnlyItsOwnWrites) {
  std::vector<Piece> pieces = {{0, KEEP, -9}, {1, KEEP, -9}, {2, DROP, -9},
                               {3, KEEP, -9}, {4, DROP, -9}, {5, KEEP, -9}};
  std::set<std::string> stored = RunTogether(&pieces);
  EXPECT_EQ(stored, (std::set<std::string>{"0", "1", "3", "5"}));
  for (const Piece& piece : pieces)
    EXPECT_EQ(piece.result, piece.ending == KEEP ? 0 : 7) << piece.value;
}

TEST_P(ServerStoreTest, ATransactionLostToAFailureTellsEveryoneInItAndTheRestGoOn) {
  // 1 and 2 were kept in the transaction that 2's failure ended: neither may claim its writes.
  std::vector<Piece> pieces = {{0, KEEP, -9}, {1, KEEP, -9}, {2, ABORT_TRANSACTION, -9},
                               {3, KEEP, -9}, {4, DROP, -9}, {5, KEEP, -9}};
  std::set<std::string> stored = RunTogether(&pieces);
  EXPECT_EQ(stored, (std::set<std::string>{"0", "3", "5"}));
  int expected[] = {0, -1, -1, 0, 7, 0};
  for (const Piece& piece : pieces) EXPECT_EQ(piece.result, expected[piece.value]) << piece.value;
}

// The connection ends (the database server restarted, the network failed): found lost before
// any work ran, it is made again at once; lost in the middle of the work, that work is refused,
// nothing of it stays, and the next work finds the connection made again.
TEST_P(ServerStoreTest, ALostConnectionFailsOnlyTheWorkInHandAndIsMadeAgain) {
  if (!serverproc::OnPostgres()) GTEST_SKIP() << "an SQLite file is never lost";
  Store store;
  ASSERT_EQ(StoreOpen(&store, location_.c_str(), 0), 0);
  firstStarted = firstMayEnd = 1;
  Piece before = {1, KEEP, -9};
  ASSERT_EQ(StoreRun(&store, Insert, &before), 0);
  serverproc::PostgresSql(name_,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                          "application_name = 'clx-server' AND datname = current_database()");
  Piece restarted = {2, KEEP, -9};
  EXPECT_EQ(StoreRun(&store, Insert, &restarted), 0);
  Piece cut = {3, LOSE_CONNECTION, -9};
  EXPECT_EQ(StoreRun(&store, Insert, &cut), -1);
  // At most one attempt a second: within a few the connection is back.
  Piece after = {4, KEEP, -9};
  int result = -1;
  for (int attempt = 0; attempt < 50 && result != 0; attempt++) {
    result = StoreRun(&store, Insert, &after);
    if (result != 0) usleep(100000);
  }
  EXPECT_EQ(result, 0);
  StoreClose(&store);
  EXPECT_EQ(Stored(), (std::set<std::string>{"1", "2", "4"}));
}

INSTANTIATE_DATABASE_SUITE(ServerStoreTest);

}  // namespace
