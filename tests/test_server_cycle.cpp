// The real client against clx-server: a whole cycle with the core downloaded, verified and run;
// two machines sharing a server; a result the work server cannot take reaching the collection
// server; a server killed between download and upload; and the pages of a real run as headless
// Chromium renders them.
#include <gtest/gtest.h>

#include <string>

#include "tests/browser_support.h"
#include "tests/exact_result.h"
#include "tests/program_support.h"
#include "tests/server_support.h"

using program::InOrder;
using program::Sandbox;
using serverproc::Server;

namespace {

const std::string kExactCore = CLX_EXACT_CORE;

// Packs a core program (the exact core unless another is named) into a bundle signed with the
// build's key, as the server's Core_a2.clx.
void ServeCore(const Server& server, const std::string& core = kExactCore) {
  std::string command = "'" + program::kBundleTool + "' pack --key '" + program::kSigningKey +
                        "' --in '" + core + "' --out '" + server.Path("cores/Core_a2.clx") +
                        "' >/dev/null 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

// client.cfg with the assignment server at `host`:`port` and the status page links at the
// same server, for simulated user `userIndex` (its user ID the project issued).
void Configure(Sandbox* box, uint16_t port, uint32_t machine = 1,
               const std::string& host = "127.0.0.1", const std::string& user = "tester",
               const std::string& team = "7", int userIndex = 0) {
  box->WriteConfig(port);
  // A user ID the project issued, as the registry holds it (its bytes in memory order).
  uint64_t id = serverproc::TestUserId(userIndex);
  char hex[17];
  for (int i = 0; i < 8; i++)
    snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(id >> (8 * i)) & 0xFF);
  program::WriteFile(box->Path("registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa/UserID"),
                     std::string("REG_BINARY\n") + hex + "\n", 0600);
  std::string config = testsupport::ReadFile(box->Path("client.cfg"));
  std::string base = "http://" + host + ":" + std::to_string(port);
  auto replace = [&config](const std::string& from, const std::string& to) {
    size_t at = config.find(from);
    if (at != std::string::npos) config.replace(at, from.size(), to);
  };
  replace("machineid=1\n", "machineid=" + std::to_string(machine) + "\n");
  replace("username=tester\nteam=7\n", "username=" + user + "\nteam=" + team + "\n");
  replace("primary_host=127.0.0.1\n", "primary_host=" + host + "\n");
  replace("[servers]\n", "[servers]\nstatistics_base=" + base + "\nproject_base=" + base + "\n");
  program::WriteFile(box->Path("client.cfg"), config, 0600);
}

std::unique_ptr<program::Run> StartWaitingCore(Sandbox* box, const std::vector<std::string>& args) {
  program::RunOptions options;
  options.arguments = args;
  options.environment = {"EXACT_CORE_WAIT=" + box->Path("go")};
  return box->Start(options);
}

// The href targets of a page.
std::vector<std::string> Links(const std::string& page) {
  std::vector<std::string> links;
  for (size_t at = page.find("href=\""); at != std::string::npos;
       at = page.find("href=\"", at + 1)) {
    size_t end = page.find('"', at + 6);
    links.push_back(page.substr(at + 6, end - at - 6));
  }
  return links;
}

class ServerCycle : public serverproc::DatabaseTest {};

TEST_P(ServerCycle, AUnitGoesRoundWithTheCoreDownloadedVerifiedAndRun) {
  Server server;
  ServeCore(server);
  Sandbox box;
  Configure(&box, server.port());
  auto run = box.Start({"-oneunit", "-verbosity", "9"});
  EXPECT_EQ(run->Wait(), 0);
  std::string out = run->Output();
  EXPECT_TRUE(InOrder(out, {"+ Attempting to get work packet\n", "+ Received work.\n",
                            "+ Downloading new core: ClxCore_a2.exe\n", "Signature is VALID\n",
                            "+ Core successfully engaged\n", "+ Results successfully sent\n"}))
      << out;
  auto counts = server.Status();
  EXPECT_EQ(counts["results credited"], 1);
  EXPECT_EQ(counts["points"], 10);
  EXPECT_EQ(server.Sql("SELECT name || '/' || team FROM credit"), "tester/7");

  // The status page's links are live pages of this server.
  std::string prefix = "http://127.0.0.1:" + std::to_string(server.port());
  std::vector<std::string> links = Links(testsupport::ReadFile(box.Path("MyCalyxa.html")));
  int live = 0;
  for (const std::string& link : links) {
    if (link.compare(0, prefix.size(), prefix) != 0) continue;
    SCOPED_TRACE(link);
    std::string response =
        serverproc::Exchange(server.port(), serverproc::Get(link.substr(prefix.size())));
    EXPECT_EQ(serverproc::StatusOf(response), 200);
    live++;
  }
  EXPECT_GE(live, 5);
  std::string user = serverproc::BodyOf(serverproc::Exchange(
      server.port(), serverproc::Get("/cgi-bin/main.py?qtype=userpage&username=tester&teamnum=7")));
  EXPECT_NE(user.find("id=\"total\">10<"), std::string::npos) << user;
}

TEST_P(ServerCycle, TwoMachinesSharingAServerNeverGetTheSameUnit) {
  Server server;
  ServeCore(server);
  Sandbox first, second;
  Configure(&first, server.port(), 1);
  Configure(&second, server.port(), 2);
  auto a = first.Start({"-oneunit"});
  auto b = second.Start({"-oneunit"});
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(server.Sql("SELECT COUNT(DISTINCT unit_id) || '/' || COUNT(DISTINCT client_id) || '/' "
                       "|| COUNT(*) FROM assignments"),
            "2/2/2");
  EXPECT_EQ(server.Status()["results credited"], 2);
}

TEST_P(ServerCycle, AResultTheWorkServerCannotTakeReachesTheCollectionServer) {
  // The assignment server on 127.0.0.1 names the work server on 127.0.0.2, which names the
  // collection server on 127.0.0.3; each has its own database, all share one port.
  Server assign({"127.0.0.1:0=assign,bundles,stats"}, {"--work-servers", "127.0.0.2"});
  ServeCore(assign);
  std::string port = std::to_string(assign.port());
  Server work({"127.0.0.2:" + port + "=work"}, {"--collection-server", "127.0.0.3"});
  Server collection({"127.0.0.3:" + port + "=collect"});
  Sandbox box;
  Configure(&box, assign.port());
  auto run = StartWaitingCore(&box, {"-oneunit", "-verbosity", "9"});
  ASSERT_TRUE(run->WaitForOutput("+ Received work.\n")) << run->Output();
  ASSERT_EQ(work.Stop(SIGTERM), 0);
  program::WriteFile(box.Path("go"), "");
  EXPECT_EQ(run->Wait(), 0);
  // The first upload fails and keeps the unit; the one after it goes to the collection server.
  EXPECT_TRUE(InOrder(run->Output(), {"+ Could not connect to Work Server (results)\n",
                                      "  Keeping unit ", "+ Could not connect to Work Server",
                                      "  Successfully sent unit ", " to Collection server.\n"}))
      << run->Output();
  EXPECT_EQ(box.States().find('2'), std::string::npos) << box.States();
  EXPECT_EQ(collection.Status()["results collected"], 1);
  EXPECT_EQ(work.Status()["copies out"], 1);
}

TEST_P(ServerCycle, AServerKilledBetweenDownloadAndUploadLosesNothingAndCreditsOnce) {
  Server server;
  ServeCore(server);
  Sandbox box;
  Configure(&box, server.port());
  auto run = StartWaitingCore(&box, {"-oneunit"});
  ASSERT_TRUE(run->WaitForOutput("+ Core successfully engaged\n"));
  server.Kill(SIGKILL);
  ASSERT_TRUE(server.Start());
  program::WriteFile(box.Path("go"), "");
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_NE(run->Output().find("+ Results successfully sent\n"), std::string::npos)
      << run->Output();
  auto counts = server.Status();
  EXPECT_EQ(counts["copies returned"], 1);
  EXPECT_EQ(counts["results credited"], 1);
  EXPECT_EQ(counts["points"], 10);
}

#ifdef CLX_REFERENCE_CORE
// The reference core itself: its results are judged on their physics, and two machines that
// ran one unit return the same bytes, which is what replication credits (two users, both on
// loopback, so with no network rule).
TEST_P(ServerCycle, TheReferenceCoresResultsAreCreditedAndReplicasAgreeBitForBit) {
  Server server({"127.0.0.1:0"}, {"--replicate", "yes", "--replica-prefix", "0"});
  ServeCore(server, CLX_REFERENCE_CORE);
  Sandbox first, second;
  Configure(&first, server.port(), 1);
  Configure(&second, server.port(), 2, "127.0.0.1", "tester", "7", 1);
  auto a = first.Start({"-oneunit"});
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_TRUE(
      InOrder(a->Output(), {"+ Downloading new core: ClxCore_a2.exe\n", "Signature is VALID\n",
                            "+ Core successfully engaged\n", "+ Results successfully sent\n"}))
      << a->Output();
  EXPECT_EQ(server.Status()["results waiting"], 1);
  auto b = second.Start({"-oneunit"});
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_NE(b->Output().find("+ Results successfully sent\n"), std::string::npos) << b->Output();
  auto counts = server.Status();
  EXPECT_EQ(counts["units credited"], 1) << a->Output() << b->Output();
  EXPECT_EQ(counts["results credited"], 2);
  EXPECT_EQ(counts["results disputed"], 0);
}
#endif

#ifdef CLX_REFERENCE_CORE
// The server runs results again with the reference core itself: the real client's result
// agrees and adds to its machine's record; one made without running the core is refuted and
// its machine caught.
TEST_P(ServerCycle, TheServerRunsResultsAgainAndCatchesOneMadeWithoutTheCore) {
  Server server({"127.0.0.1:0"}, {"--verify-fraction", "100", "--verify-core", CLX_REFERENCE_CORE});
  ServeCore(server, CLX_REFERENCE_CORE);
  Sandbox box;
  Configure(&box, server.port());
  auto run = box.Start({"-oneunit"});
  ASSERT_EQ(run->Wait(), 0) << run->Output();
  serverproc::Machine forger = {5, 1, "forger", "", 0x7F000001};
  WorkPacketHeader assignment;
  std::string unit;
  ASSERT_TRUE(forger.Fetch(server.port(), &assignment, &unit));
  ASSERT_EQ(forger.Return(server.port(), assignment, ising::ExactResult(unit)), PKT_RESULT_ACK);
  for (int waited = 0; waited < 60000; waited += 100) {
    if (server.Sql("SELECT SUM(verified) + SUM(disagreed) FROM machines") == "2") break;
    usleep(100000);
  }
  EXPECT_EQ(server.Sql("SELECT verified FROM machines WHERE name = 'tester'"), "1");
  EXPECT_EQ(server.Sql("SELECT disagreed FROM machines WHERE name = 'forger'"), "1");
  EXPECT_EQ(server.Sql("SELECT state FROM results WHERE name = 'forger'"), "3");
}
#endif

#ifdef CLX_REFERENCE_CORE
// Each page of a server filled by a short real run (two volunteers of two teams, the reference
// core), as Chromium renders it at 400 px (a phone) and at 1200 px: the figures the database
// holds, the charts, the stylesheet, names as they were given, and nothing wider than the
// screen. The screenshots stay in the build directory (screenshots/BACKEND/).
TEST_P(ServerCycle, ThePagesOfARealRunShowTheCreditAndFitA400PxScreen) {
  Server server;
  ServeCore(server, CLX_REFERENCE_CORE);
  const std::string ann = "Ann <b>& Co";  // a name that would break a page not escaping it
  Sandbox first, second;
  Configure(&first, server.port(), 1, "127.0.0.1", ann, "7");
  Configure(&second, server.port(), 2, "127.0.0.1", "tester", "8");
  // Units until the second volunteer has credit and the first more (a tiny unit's honest
  // result is now and then refused by the physics check, and then earns nothing).
  auto points = [&server](const std::string& team) {
    return atoi(
        server.Sql("SELECT COALESCE(SUM(points), 0) FROM credit WHERE team = '" + team + "'")
            .c_str());
  };
  for (int tries = 0; tries < 12 && (points("8") == 0 || points("7") <= points("8")); tries++) {
    auto run = (points("8") == 0 ? &second : &first)->Start({"-oneunit"});
    ASSERT_EQ(run->Wait(), 0) << run->Output();
  }
  ASSERT_GT(points("8"), 0);
  ASSERT_GT(points("7"), points("8"));
  std::string annTotal = std::to_string(points("7")), testerTotal = std::to_string(points("8"));
  std::string annResults =
      server.Sql("SELECT COUNT(*) FROM results WHERE team = '7' AND state = 1");
  std::string units = server.Sql("SELECT SUM(units) FROM credit");

  std::string directory = std::string(CLX_BINARY_DIR) + "/screenshots";
  mkdir(directory.c_str(), 0755);
  directory += "/" + serverproc::Backend();
  mkdir(directory.c_str(), 0755);
  browser::Browser chromium;
  if (!chromium.Start(first.dir())) GTEST_SKIP() << chromium.why();

  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // The client's own link to the second volunteer's page; the first one's name needs escaping
  // in a link, which the client's status page does not do.
  std::string tester;
  for (const std::string& link : Links(testsupport::ReadFile(second.Path("MyCalyxa.html"))))
    if (link.find("qtype=userpage") != std::string::npos) tester = link;
  ASSERT_EQ(tester, base + "/cgi-bin/main.py?qtype=userpage&username=tester&teamnum=8");
  struct Page {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> checks;  // expression, its value
  } pages[] = {
      {"user",
       "/cgi-bin/main.py?qtype=userpage&username=Ann%20%3Cb%3E%26%20Co&teamnum=7",
       {{"document.querySelector('h1').textContent", "User " + ann},
        {"document.getElementById('total').textContent", annTotal},
        {"document.getElementById('rank').textContent", "1"},
        {"document.querySelectorAll('#credit-chart svg rect.bar').length", "1"},
        {"document.querySelectorAll('table')[2].rows.length - 1", annResults}}},
      {"user-link",
       tester.substr(base.size()),
       {{"document.getElementById('total').textContent", testerTotal},
        {"document.getElementById('rank').textContent", "2"}}},
      {"team",
       "/cgi-bin/main.py?qtype=teampage&teamnum=7",
       {{"document.getElementById('total').textContent", annTotal},
        {"document.querySelectorAll('#credit-chart svg rect.bar').length", "1"}}},
      {"users",
       "/cgi-bin/main.py?qtype=userstats",
       {{"document.getElementById('ranking').rows.length", "3"},
        {"document.getElementById('ranking').rows[1].cells[1].textContent", ann}}},
      {"users-search",
       "/cgi-bin/main.py?qtype=userstats&search=TEST",
       {{"document.getElementById('ranking').rows.length", "2"},
        {"document.getElementById('ranking').rows[1].cells[0].textContent", "2"}}},
      {"teams",
       "/cgi-bin/main.py?qtype=teamstats&sort=week",
       {{"document.getElementById('ranking').rows.length", "3"}}},
      {"project",
       "/stats.html",
       {{"document.getElementById('units').textContent", units},
        {"document.querySelectorAll('svg.chart').length >= 3", "true"},
        {"document.querySelectorAll('svg.chart .point circle').length >= 1", "true"}}},
      {"operator",
       "/operator.html",
       {{"document.getElementById('counts').rows.length > 5", "true"},
        {"document.getElementById('slowest').rows.length > 1", "true"}}},
      {"home", "/", {}},
      {"downloads", "/download.html", {}},
  };
  for (int width : {400, 1200}) {
    for (const Page& page : pages) {
      SCOPED_TRACE(page.name + " at " + std::to_string(width) + " px");
      ASSERT_TRUE(chromium.Open(base + page.path, width, width < 600));
      // The page as sent is well-formed (every element closed, every name escaped), the one
      // stylesheet applies, and no part of the page is wider than the screen.
      EXPECT_EQ(chromium.Evaluate("(() => { const r = new XMLHttpRequest(); "
                                  "r.open('GET', location.href, false); r.send(); return new "
                                  "DOMParser().parseFromString(r.responseText, 'application/xml')"
                                  ".getElementsByTagName('parsererror').length; })()"),
                "0");
      EXPECT_EQ(chromium.Evaluate("getComputedStyle(document.body).marginTop"), "0px");
      EXPECT_EQ(chromium.Evaluate("document.documentElement.scrollWidth <= innerWidth"), "true")
          << chromium.Evaluate("document.documentElement.scrollWidth");
      for (const auto& check : page.checks)
        EXPECT_EQ(chromium.Evaluate(check.first), check.second) << check.first;
      EXPECT_TRUE(
          chromium.Screenshot(directory + "/" + page.name + "-" + std::to_string(width) + ".png"));
    }
  }
}
#endif

INSTANTIATE_DATABASE_SUITE(ServerCycle);

}  // namespace
