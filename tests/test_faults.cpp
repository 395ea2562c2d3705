// The client program under faults, through the real `clx`: results that cannot be returned,
// hostile servers, damaged files and failing saves. Nothing the volunteer has done is lost,
// and no input makes the client loop, grow or fill the disk without end.
#include <chrono>
#include <functional>
#include <sstream>

#include "client/file_download.h"
#include "protocol/bundle.h"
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

// ---------------------------------------------------------------------------------------------
// Damaged files and failed saves

// The temporary files of saves and unit downloads cut short by a kill are removed at start;
// nothing else is, not even a name of the same shape beside another file, or a directory.
TEST(Leftovers, UnfinishedSavesAreRemovedAtStart) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  const std::vector<std::string> removed = {"queue.dat.Ab12Cd", "client.cfg.x9Y8z7",
                                            "ClxCore_a2.exe.QQQQQQ", "ClxCore_1f0.exe.000000",
                                            "work/wudata_07.dat.Zz09aB"};
  const std::vector<std::string> kept = {
      "notes.txt.abcdef",         "queue.dat.bak",
      "queue.datXabcdef",         "ClxCore_a2.exe.ab",
      "ClxCore_zz.exe.abcdef",    "client.cfg.ab-def",
      "work/queue.dat.abcdef",    "wudata_07.dat.abcdef",
      "work/wudata_7.dat.abcdef", "work/wuresults_07.dat.abcdef"};
  mkdir(box.Path("work").c_str(), 0755);
  for (const std::string& name : removed) WriteFile(box.Path(name), "partial");
  for (const std::string& name : kept) WriteFile(box.Path(name), "mine");
  mkdir(box.Path("client.cfg.dir123").c_str(), 0755);
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 0);
  for (const std::string& name : removed) EXPECT_FALSE(FileExists(box.Path(name))) << name;
  for (const std::string& name : kept) EXPECT_EQ(ReadFile(box.Path(name)), "mine") << name;
  struct stat info;
  EXPECT_EQ(stat(box.Path("client.cfg.dir123").c_str(), &info), 0);
  EXPECT_NE(run->Output().find("Removed 5 unfinished save(s) left by an earlier run\n"),
            std::string::npos)
      << run->Output();
}

// A queue.dat cut short is reported and kept as queue.dat.bad (an earlier copy is never
// replaced), and the result files of its units are moved aside, so that the units of the new
// queue cannot overwrite them.
TEST(DamagedQueue, IsKeptWithTheResultsOfItsUnits) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  box.WriteQueue({{0, UNIT_DONE, 0xa2}, {3, UNIT_DONE, 0xa2}}, server.port());
  const std::string whole = ReadFile(box.Path("queue.dat"));
  const struct {
    const char* name;
    std::string bytes;
    const char* keptAs;
  } cases[] = {
      {"four bytes", whole.substr(0, 4), "queue.dat.bad"},
      {"three slots and a part", whole.substr(0, 2144), "queue.dat.bad.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(box.Path("queue.dat"), c.bytes, 0600);
    WriteFile(box.Path("work/wuresults_03.dat"), std::string("result of ") + c.name);
    auto run = box.Start({"-queueinfo"});
    EXPECT_EQ(run->Wait(), 0);
    const std::string out = run->Output();
    EXPECT_NE(out.find("- Work queue file damaged: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Loaded queue successfully."), std::string::npos) << out;
    EXPECT_EQ(ReadFile(box.Path(c.keptAs)), c.bytes);
    EXPECT_EQ(box.States(), "0000000000") << "a new queue";
    const std::string kept = std::string("work/wuresults_03.dat") +
                             (c.keptAs == std::string("queue.dat.bad") ? ".bad" : ".bad.1");
    EXPECT_EQ(ReadFile(box.Path(kept)), std::string("result of ") + c.name);
    EXPECT_FALSE(FileExists(box.Path("work/wuresults_03.dat")));
  }
  EXPECT_EQ(ReadFile(box.Path("queue.dat.bad")), whole.substr(0, 4)) << "the first copy stays";
  EXPECT_EQ(ReadFile(box.Path("work/wuresults_00.dat.bad")), "result\n");
}

// A queue that cannot be saved at start stops the client with a message the volunteer sees at
// the default verbosity, not a bare exit code.
TEST(FailedSave, QueueThatCannotBeSavedAtStartSaysSo) {
  Sandbox box;
  ProtocolServer server;
  box.WriteConfig(server.port());
  mkdir(box.Path("queue.dat").c_str(), 0700);  // no file can replace it
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 255);
  const std::string out = run->Output();
  EXPECT_NE(out.find("- Could not save work queue to disk\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Fatal: Could not save work queue to disk\n"), std::string::npos) << out;
}

// A client.cfg as the volunteer left it: every key, the servers at `port`.
std::string VolunteerConfig(uint16_t port, const std::string& eol = "\n") {
  std::string text =
      "[settings]\nusername=tester\nteam=7\n"
      "passkey=0123456789abcdef0123456789abcdef\nasknet=no\nmachineid=3\n\n"
      "[servers]\nprimary_host=127.0.0.1\nprimary_port=" +
      std::to_string(port) + "\nsecondary_host=127.0.0.1\nsecondary_port=" + std::to_string(port) +
      "\n\n";
  std::string out;
  for (char c : text) out += c == '\n' ? eol : std::string(1, c);
  return out;
}

// A client.cfg with a line the client cannot read is never written over: the client names the
// line, keeps a copy as client.cfg.bad and stops before it does anything with half a
// configuration (it never reaches for a server).
TEST(BadConfiguration, FileIsKeptAndTheClientStopsNamingTheLine) {
  ProtocolServer server;
  const std::string whole = VolunteerConfig(server.port());
  const size_t cut = whole.find("asknet");  // line 5
  const struct {
    const char* name;
    std::string file;
    unsigned line;
  } cases[] = {
      {"a comment line", whole.substr(0, cut) + "# my note\n" + whole.substr(cut), 5},
      {"a garbage line", whole.substr(0, cut) + "garbage\n" + whole.substr(cut), 5},
      {"a zero byte", whole.substr(0, cut) + std::string("x=\0y\n", 5) + whole.substr(cut), 5},
      {"text with no section at all", "note\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    WriteFile(box.Path("client.cfg"), c.file, 0600);
    auto run = box.Start({"-queueinfo"});
    EXPECT_EQ(run->Wait(), 255);
    const std::string out = run->Output();
    const std::string line = std::to_string(c.line);
    EXPECT_NE(
        out.find("- client.cfg: line " + line + " cannot be read; the file is kept as it is\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Fatal: client.cfg cannot be read past line " + line), std::string::npos)
        << out;
    EXPECT_EQ(ReadFile(box.Path("client.cfg")), c.file);
    EXPECT_EQ(ReadFile(box.Path("client.cfg.bad")), c.file);
    EXPECT_FALSE(FileExists(box.Path("queue.dat")));
    EXPECT_EQ(server.Connections(), 0);
  }
}

// A file edited on another system, with CR LF line ends, is read whole: the repair of a missing
// proxy setting saves it with every key kept.
TEST(BadConfiguration, CrLfLineEndsAreReadWhole) {
  ProtocolServer server;
  Sandbox box;
  WriteFile(box.Path("client.cfg"), VolunteerConfig(server.port(), "\r\n"), 0600);
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 0);
  const std::string saved = ReadFile(box.Path("client.cfg"));
  for (const std::string& key : std::vector<std::string>{
           "username=tester\n", "team=7\n", "passkey=0123456789abcdef0123456789abcdef\n",
           "machineid=3\n", "primary_host=127.0.0.1\n", "active=no\n",
           "secondary_port=" + std::to_string(server.port()) + "\n"})
    EXPECT_NE(saved.find(key), std::string::npos) << key << " in\n" << saved;
  EXPECT_NE(run->Output().find("- Machine ID: 3\n"), std::string::npos) << run->Output();
  EXPECT_FALSE(FileExists(box.Path("client.cfg.bad")));
}

// Text before the first "[" is ignored: the client reads the sections after it, and says that
// the text goes when the file is next written.
TEST(BadConfiguration, TextBeforeTheFirstSectionIsIgnored) {
  ProtocolServer server;
  Sandbox box;
  WriteFile(box.Path("client.cfg"),
            "my notes\n# about this machine\n" + VolunteerConfig(server.port()), 0600);
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 0);
  const std::string out = run->Output();
  EXPECT_NE(out.find("- client.cfg: the text before its first section (lines 1 to 2) is ignored "
                     "and will not be kept when the file is next written\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("- Machine ID: 3\n"), std::string::npos) << out;
  EXPECT_FALSE(FileExists(box.Path("client.cfg.bad")));
}

// Asked for, the dialogue starts from what could be read and writes the file anew; the
// volunteer's own text stays in client.cfg.bad.
TEST(BadConfiguration, ConfigureWritesTheFileAnewAndKeepsTheCopy) {
  ProtocolServer server;
  Sandbox box;
  const std::string whole = VolunteerConfig(server.port());
  const std::string file =
      "[servers]\nprimary_host=127.0.0.1\nprimary_port=" + std::to_string(server.port()) +
      "\nsecondary_host=127.0.0.1\n"
      "secondary_port=" +
      std::to_string(server.port()) +
      "\n\n"
      "[settings]\nusername=tester\n# note\nteam=7\n";
  WriteFile(box.Path("client.cfg"), file, 0600);
  auto run = box.Start({"-configonly"});
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_EQ(ReadFile(box.Path("client.cfg.bad")), file);
  const std::string saved = ReadFile(box.Path("client.cfg"));
  EXPECT_NE(saved.find("username=tester\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("primary_port=" + std::to_string(server.port()) + "\n"), std::string::npos)
      << saved;
}

// A client.cfg that is a directory is a clear error, not a dialogue asked again and again.
TEST(BadConfiguration, ConfigurationThatIsNoFileStopsTheClient) {
  Sandbox box;
  mkdir(box.Path("client.cfg").c_str(), 0700);
  auto run = box.Start({"-queueinfo"});
  EXPECT_EQ(run->Wait(), 255);
  EXPECT_NE(run->Output().find("Fatal: client.cfg is not a regular file."), std::string::npos)
      << run->Output();
  EXPECT_EQ(Count(run->Output(), "Configuring Calyxa"), 0);
}

// A first start whose settings cannot be completed (no user ID: no server answers) with
// standard input at its end runs the dialogue once and stops with a message, instead of asking
// for ever.
TEST(BadConfiguration, DialogueAtTheEndOfInputIsNotRepeated) {
  Sandbox box;
  program::ClosedPort closed;
  box.WriteConfig(closed.port());
  unlink(box.Path("registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa/UserID").c_str());
  program::RunOptions options;
  options.arguments = {"-queueinfo"};
  options.environment = {"CALYXA_WAIT_DIVISOR=1000000"};  // the user-ID retries pass in moments
  auto run = box.Start(options);
  EXPECT_EQ(run->Wait(), 255);
  const std::string out = run->Output();
  EXPECT_EQ(Count(out, "Configuring Calyxa"), 1) << out;
  EXPECT_NE(out.find("Fatal: The configuration cannot be loaded and the input has ended."),
            std::string::npos)
      << out;
  EXPECT_NE(ReadFile(box.Path("client.cfg")).find("username=tester\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Hostile servers

// A web server for core bundles that answers every GET with `behaviour` until the client
// closes the connection (or 40 seconds pass): the stand-in for a broken or hostile server.
class HostileServer {
 public:
  using Behaviour = std::function<void(int fd)>;
  explicit HostileServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_ = loopback::LoopbackSocket(&port_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }

  // Sends all of `bytes`: false once the client has gone (or the server stops).
  static bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) {
        if (Expired()) return false;
        continue;
      }
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return !Expired();
  }
  // Waits until the client closes the connection.
  static void WaitForClose(int fd) {
    char byte[4096];
    while (!Expired()) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && recv(fd, byte, sizeof byte, 0) <= 0) return;
    }
  }

 private:
  static bool Expired() { return stopAll_.load(); }
  void Run() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      loopback::Conn conn;
      conn.fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn.fd < 0) continue;
      if (!conn.ReadRequest().empty()) behaviour_(conn.fd);
      close(conn.fd);
    }
  }
  Behaviour behaviour_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

 public:
  // Set while a test ends, so that no behaviour outlives it.
  static std::atomic<bool> stopAll_;
};
std::atomic<bool> HostileServer::stopAll_{false};

// Sends `head`, then `piece` every `intervalMs` (0: as fast as the client takes it) until the
// client goes or `limit` bytes of pieces have gone, then waits for the client to close.
HostileServer::Behaviour Endless(std::string head, std::string piece, int intervalMs,
                                 uint64_t limit = UINT64_MAX) {
  return [head, piece, intervalMs, limit](int fd) {
    if (!HostileServer::SendAll(fd, head)) return;
    for (uint64_t sent = 0; sent < limit; sent += piece.size()) {
      if (!HostileServer::SendAll(fd, piece)) return;
      if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    HostileServer::WaitForClose(fd);
  };
}

// A bundle header whose signature length is 3.4 GB, in a file of 600 bytes.
std::string HugeSignatureBundle() {
  CoreBundleHeader header;
  memset(&header, 0, sizeof header);
  header.magic = CORE_BUNDLE_MAGIC;
  header.payloadLength = 16;
  header.signatureLength = 0xC8000000ull;
  uint8_t image[CORE_BUNDLE_HEADER_SIZE];
  CoreBundleHeaderEncode(header, image);
  return std::string(reinterpret_cast<char*>(image), sizeof image) + std::string(88, 'z');
}

// The peak resident memory of a process in kB, from /proc (0 when it cannot be read).
long PeakMemoryKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return 0;
}

// A unit whose core must be downloaded from a hostile server: the download fails (or its
// bundle is refused) within the conversation's deadline, shortened by the wait seam, with
// bounded memory, a bounded file and a short log; then the client tries again.
TEST(HostileServer, CoreDownloadEndsBoundedInTimeMemoryAndDisk) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    const char* name;
    HostileServer::Behaviour behaviour;
    const char* failure;  // what the client logs when it gives this download up
  } cases[] = {
      {"endless head", Endless(ok + "X-Filler: ", std::string(65536, 'a'), 0),
       "+ Error: Could not download core\n"},
      {"one head byte at a time, never a whole head", Endless(ok, "X", 100),
       "+ Error: Could not download core\n"},
      // The body ends at the first line that is no chunk size: an empty bundle, refused.
      {"endless chunk-size lines", Endless(ok + "Transfer-Encoding: chunked\r\n\r\n", "\r\n", 0),
       "Could not read compressed core for verification.\n"},
      {"endless body without status line", Endless("", std::string(65536, 'x'), 0, 300u << 20),
       "+ Error: Could not download core\n"},
      {"signature length of 3.4 GB",
       Endless(ok + "Content-Length: 600\r\n\r\n" + HugeSignatureBundle(), "", 0, 0),
       "Error reading signature from downloaded core file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer::stopAll_ = false;
    HostileServer hostile(c.behaviour);
    Sandbox box;
    box.WriteConfig(hostile.port());
    box.WriteQueue({{0, UNIT_READY, 0xa2}}, hostile.port());
    program::RunOptions options;
    options.addressSpaceLimit = 2ull << 30;
    auto run = box.Start(options);
    const bool failed = run->WaitForOutput(c.failure);
    const bool retried = failed && run->WaitForOutput("+ Core download error (#2)");
    const long peakKb = PeakMemoryKb(run->pid());
    run->Signal(SIGKILL);
    run->Wait();
    HostileServer::stopAll_ = true;
    const std::string out = run->Output();
    EXPECT_TRUE(failed) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_TRUE(retried);
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 100 * 1024) << "kB at the peak";
    EXPECT_EQ(out.find("Memory problems."), std::string::npos);
    struct stat bundle;
    if (stat(box.Path("Core_a2.clx").c_str(), &bundle) == 0) {
      EXPECT_LE(static_cast<uint64_t>(bundle.st_size), DOWNLOAD_SIZE_MAX);
    }
    // A progress line for each 10,240-byte block up to the 256 MiB cap: about a megabyte for
    // each of the two downloads.
    EXPECT_LT(ReadFile(box.Path("CLXlog.txt")).size(), 3000000u);
  }
}

}  // namespace

namespace {

// Allocation failures in the manner of a torture run: the client's whole cycle (queue load, a
// returned result, a fetch, a run, the upload of its result, queue saves) once for every N with
// the Nth allocation refused (CALYXA_ALLOC_FAIL). Whatever fails, the process ends by its own
// exit, queue.dat still loads with every unit in a state of its own, every result is either
// still in its file or was taken by the server, client.cfg keeps every line, and the log names
// what went wrong. The suite tries every seventh N; CLX_ALLOC_FAILURES=all (scripts/faults) every
// N.
TEST(AllocationFailures, EveryRefusedAllocationLeavesTheWorkWhole) {
  const char* all = getenv("CLX_ALLOC_FAILURES");
  const uint64_t step = all != nullptr && std::string(all) == "all" ? 1 : 7;
  uint64_t tried = 0;
  for (uint64_t n = 1; n < 5000; n += step) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ProtocolServer server;
    Sandbox box;
    box.WriteConfig(server.port());
    const std::string config = ReadFile(box.Path("client.cfg"));
    box.WriteQueue({{0, UNIT_DONE, 0xa2}}, server.port());
    box.InstallScriptCore(0xa2, "a2", "100");
    program::RunOptions options;
    options.arguments = {"-oneunit"};
    options.environment = {"CALYXA_ALLOC_FAIL=" + std::to_string(n), "CALYXA_WAIT_DIVISOR=1000000"};
    auto run = box.Start(options);
    const int code = run->Wait();
    const std::string out = run->Output();
    const bool refused = out.find("CALYXA_ALLOC_FAIL: allocation") != std::string::npos;
    EXPECT_GE(code, 0) << out;
    // Every line of client.cfg stays (the count of finished units may join them).
    const std::string saved = ReadFile(box.Path("client.cfg"));
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);)
      EXPECT_NE(saved.find(line + "\n"), std::string::npos) << line << " in\n" << saved;
    const std::string queue = ReadFile(box.Path("queue.dat"));
    ASSERT_EQ(queue.size(), sizeof(WorkQueue)) << out;
    WorkQueue loaded = box.ReadQueue();
    const int uploads = server.Requests(PKT_RESULT_WS);
    for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
      const uint32_t state = loaded.slots[p].state;
      EXPECT_LE(state, UNIT_FETCHING) << "slot " << p;
      char result[64];
      snprintf(result, sizeof result, "work/wuresults_%02u.dat", p);
      if (state == UNIT_DONE) {
        EXPECT_EQ(ReadFile(box.Path(result)), "result\n") << "slot " << p << "\n" << out;
      }
    }
    // The result that was waiting went to the server, or is still there.
    if (loaded.slots[0].state != UNIT_DONE) {
      EXPECT_GE(uploads, 1) << out;
    }
    // A refusal that kept the client from its whole cycle is named in its log.
    const bool whole = code == 0 && out.find("+ -oneunit flag given") != std::string::npos;
    if (refused && !whole) {
      EXPECT_TRUE(out.find("emory") != std::string::npos || out.find("rror") != std::string::npos ||
                  out.find("ould not") != std::string::npos ||
                  out.find("ailed") != std::string::npos || out.find("Fatal") != std::string::npos)
          << out;
    }
    tried++;
    if (!refused) break;  // beyond the cycle's last allocation
  }
  EXPECT_GT(tried, 3u);
}

}  // namespace
