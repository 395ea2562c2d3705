// The client program under faults, through the real `clx`: results that cannot be returned,
// hostile servers, damaged files and failing saves. Nothing the volunteer has done is lost,
// and no input makes the client loop, grow or fill the disk without end.
#include "tests/program_support.h"

namespace {

using program::Count;
using program::FileExists;
using program::ProtocolServer;
using program::ReadFile;
using program::Sandbox;
using program::UnitSpec;
using program::WriteFile;

// ---------------------------------------------------------------------------------------------
// Results that cannot be returned

// Ten finished results and a work server that answers every upload with 503: the client keeps
// all ten, fetches no work in their place, and says once that it waits for them to go back.
TEST(FullQueue, UnreturnableResultsKeepEverySlot) {
  Sandbox box;
  ProtocolServer server;
  server.RefuseUploads(true);
  box.WriteConfig(server.port());
  std::vector<UnitSpec> units;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) units.push_back({p, UNIT_DONE, 0xa2});
  box.WriteQueue(units, server.port());
  auto run = box.Start(std::vector<std::string>{});
  const std::string waiting = "- Work queue full of results waiting to be returned.";
  ASSERT_TRUE(run->WaitForOutput(waiting)) << run->Output();
  // Several attempt series' worth of uploads go by.
  for (int waited = 0; waited < program::kPatienceMs && server.Requests(PKT_RESULT_WS) < 40;
       waited += 5)
    usleep(5000);
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
  const std::string out = run->Output();
  EXPECT_GE(server.Requests(PKT_RESULT_WS), 40) << out;
  EXPECT_EQ(server.Requests(PKT_WORK_REQUEST), 0) << out;
  EXPECT_EQ(box.States(), "2222222222") << out;
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    char name[32];
    snprintf(name, sizeof name, "work/wuresults_%02u.dat", p);
    EXPECT_EQ(ReadFile(box.Path(name)), "result\n") << name;
  }
  EXPECT_EQ(Count(out, waiting), 1) << out;
  EXPECT_EQ(out.find("Deleting oldest item"), std::string::npos) << out;
}

}  // namespace
