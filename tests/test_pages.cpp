// The server's pages made straight from a database: the operator page's guard, and the credit
// of the last day, week and 60 days counted by when it was granted.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "server/pages.h"
#include "server/settings.h"
#include "server/store.h"
#include "tests/server_support.h"

namespace {

// Lookup callback handed to AnswerGet, whose opaque request pointer is the test's argument map. An
// absent name gives null, while a present but empty one gives "". The returned text belongs to the
// map, so the map must outlive its use.
const char* Argument(void* request, const char* name) {
  auto* arguments = static_cast<std::map<std::string, std::string>*>(request);
  auto found = arguments->find(name);
  return found != arguments->end() ? found->second.c_str() : nullptr;
}

class PagesTest : public serverproc::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be tested again here
    // before a database is made.
    if (IsSkipped()) return;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/clx-pages-XXXXXX";
    dir_ = mkdtemp(pattern);
    database_.reset(new serverproc::TestDatabase(dir_));
    ASSERT_EQ(ServerSettingsLoad(&settings, 0, nullptr, 0), 0);
    ASSERT_EQ(StoreOpen(&store, database_->location().c_str(), 0), 0);
    context.settings = &settings;
    context.store = &store;
    context.nextWorkServer = 0;
  }
  // Runs even when SetUp skipped or failed part way, hence the check for an empty dir_. The store
  // is closed before its database goes, and the directory is removed last.
  void TearDown() override {
    StoreClose(&store);
    database_.reset();
    if (!dir_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    DatabaseTest::TearDown();
  }

  PageAnswer Get(const std::string& path, std::map<std::string, std::string> arguments = {},
                 const char* peer = "127.0.0.1") {
    PageAnswer answer;
    AnswerGet(&context, ROLE_ALL, peer, path.c_str(), Argument, &arguments, &answer);
    return answer;
  }

  // The lambda captures nothing; the SQL reaches it through the void pointer to work, which lives
  // on this stack frame until StoreRun returns.
  int Exec(const std::string& sql) {
    struct Work {
      std::string sql;
    } work = {sql};
    return StoreRun(
        &store,
        [](Store* s, void* arg) { return StoreExec(s, static_cast<Work*>(arg)->sql.c_str()); },
        &work);
  }

  std::string dir_;
  std::unique_ptr<serverproc::TestDatabase> database_;
  ServerSettings settings;
  // Zeroed because TearDown passes it to StoreClose even if SetUp ended before StoreOpen.
  Store store = {};
  ServerContext context;
};

TEST_P(PagesTest, TheOperatorPageAnswersOnlyOnLoopbackAndOnlyWhenItIsOn) {
  struct Case {
    const char* peer;
    uint32_t on;
    int status;
  } cases[] = {
      {"127.0.0.1", 1, 200},  {"127.8.9.1", 1, 200}, {"192.0.2.7", 1, 404},
      {"10.127.0.1", 1, 404}, {"127.0.0.1", 0, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.on ? " on" : " off"));
    // The context points at this same settings object, so the change holds for the next Get.
    settings.operatorPage = c.on;
    PageAnswer answer = Get("/operator.html", {}, c.peer);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.find("Counts by state") != std::string::npos, c.status == 200);
  }
}

TEST_P(PagesTest, RecentCreditCountsWhatWasGrantedInItsWindow) {
  int64_t now = time(nullptr);
  // Granted 1 hour, 3 days, 20 days and 70 days ago.
  std::string sql = "INSERT INTO credit(name, team, units, points) VALUES('ann', '7', 4, 1111);";
  // Each age lies far from the 1, 7 and 60 day limits, so a slow run cannot move a grant across
  // one.
  int64_t ago[] = {3600, 3 * 86400, 20 * 86400, 70 * 86400};
  // Distinct powers of ten make each sum show which grants it holds: 11 is 1 + 10, the first two,
  // and 111 adds the 20-day-old one.
  int64_t points[] = {1, 10, 100, 1000};
  for (int i = 0; i < 4; i++)
    sql += "INSERT INTO credit_log(result_id, name, team, points, granted) VALUES(" +
           std::to_string(i + 1) + ", 'ann', '7', " + std::to_string(points[i]) + ", " +
           std::to_string(now - ago[i]) + ");";
  ASSERT_EQ(Exec(sql), 0);
  for (const char* type : {"userpage", "teampage"}) {
    SCOPED_TRACE(type);
    PageAnswer page =
        Get("/cgi-bin/main.py", {{"qtype", type}, {"username", "ann"}, {"teamnum", "7"}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("id=\"total\">1,111<"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("id=\"day\">1<"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"week\">11<"), std::string::npos);
    // The chart's 60 days hold three of the grants; the 70-day-old one is beyond them.
    EXPECT_NE(page.body.find("60 days: 111 points"), std::string::npos);
  }
  // The ranking by the last 7 days counts the same.
  PageAnswer week = Get("/cgi-bin/main.py", {{"qtype", "userstats"}, {"sort", "week"}});
  // The total cell comes directly before the week cell, so one search checks both values and their
  // order.
  EXPECT_NE(week.body.find("<td class=\"n\">1,111</td><td class=\"n\">11</td>"), std::string::npos)
      << week.body;
}

INSTANTIATE_DATABASE_SUITE(PagesTest);

}  // namespace
