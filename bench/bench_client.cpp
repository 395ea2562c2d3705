// The client's own share of three everyday jobs, each beside a peer measured in the same run
// (medians of paired runs, the two taking turns):
//   wipe       deleting a 64 MiB file (zeros on the disk, then the name removed) beside
//              `shred -n0 -z -u`, in the current directory's file system;
//   start      `clx -queueinfo` with a one-unit queue beside starting /bin/true;
//   turnaround a core that exits at once, from its start to RunCore's return, beside spawning
//              the same core and waiting for it with waitpid: the difference is the client's
//              part between the core's exit and the upload;
//   install    a 64 MiB core from its signed bundle (checked, unpacked, written) beside
//              `bzip2 -dc` of the same stream and `openssl dgst -md5` of it, with the peak
//              memory the install adds;
//   download   a 256 MiB unit taken through the client (assignment, work request, payload to
//              its file) from a loopback server of this program, beside curl making the same
//              two requests to the same server and writing the reply to a file, with the peak
//              memory the download adds;
//   upload     a 64 MiB result sent through the client to the same server beside curl posting
//              the same packet from a file.
//
//   download is taken at 16, 64 and 256 MiB, and curl's time is also given with a sync of its
//   file after it (the client's unit is on the disk when GetWork returns).
//
//   bench_client [--small] [wipe|start|turnaround|install|download|upload]...   (default: all six)
//   --small: every size divided by 16 and two pairs of each, for the test suite (which checks
//   that the benchmark still works, not its figures).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_info.h"
#include "bench/client_sandbox.h"
#include "client/assignment.h"
#include "client/core_bundle.h"
#include "client/core_monitor.h"
#include "client/core_run.h"
#include "client/exchange.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/result_upload.h"
#include "client/settings.h"
#include "client/work_download.h"
#include "lib/os_file.h"
#include "platform/spawn.h"
#include "protocol/packet.h"
#include "tests/net_loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `argv` and waits for it: its exit status. Its standard output goes to `output` when
// one is named.
int RunProgram(std::vector<std::string> args, const std::string& output = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sizes and repetitions: divided by 16 and cut to two pairs with --small.
uint64_t sizeDivisor = 1;
int Pairs(int wanted) { return sizeDivisor > 1 ? 2 : wanted; }
// Whether every figure's results were right (the exit status).
bool allRight = true;

// Prints a figure: ours and the peer's times, their ratio and their difference, each as the
// median of the pairs with the smallest and the largest beside it (the ratio and the difference
// are taken pair by pair).
void Report(const char* what, const char* peer, std::vector<double> ours,
            std::vector<double> theirs, bool right) {
  allRight = allRight && right && !ours.empty();
  std::vector<double> differences;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); i++)
    differences.push_back(ours[i] - theirs[i]);
  printf("%-10s ours %s ms, %s %s ms, ratio %s, difference %s ms%s\n", what,
         bench::Format(bench::SpreadOf(ours), 1e3).c_str(), peer,
         bench::Format(bench::SpreadOf(theirs), 1e3).c_str(),
         bench::Format(bench::SpreadOf(bench::Ratios(ours, theirs)), 1, 2).c_str(),
         bench::Format(bench::SpreadOf(differences), 1e3).c_str(),
         right ? "" : "  (RESULTS WRONG)");
}

void BenchWipe() {
  const size_t size = (64u << 20) / sizeDivisor;
  std::string data(size, '\0');
  std::mt19937_64 rng(5);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  std::string path = "clx-bench-wipe.dat";
  // The file is written and on the disk before each timing, so both start alike.
  auto make = [&] {
    FILE* out = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, size, out);
    fflush(out);
    fdatasync(fileno(out));
    fclose(out);
  };
  std::vector<double> ours, theirs;
  bool right = true;
  for (int i = 0; i < Pairs(5); ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      make();
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        right = right && VarnFileDelete(path.c_str()) == 0;
        ours.push_back(Since(start));
      } else {
        right = right && RunProgram({"/usr/bin/shred", "-n0", "-z", "-u", path}) == 0;
        theirs.push_back(Since(start));
      }
      right = right && access(path.c_str(), F_OK) != 0;
    }
  }
  Report("wipe", "shred", ours, theirs, right);
}

void BenchStart() {
  bench::Sandbox box;
  box.WriteQueueAndCore(bench::SleepingCore(0, 100));
  std::vector<double> ours, theirs;
  bool right = true;
  for (int i = 0; i < Pairs(21); ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        pid_t pid = box.Start(CLX_CLIENT, {"-queueinfo"});
        int status = 0;
        waitpid(pid, &status, 0);
        ours.push_back(Since(start));
        right = right && WIFEXITED(status);
      } else {
        right = right && RunProgram({"/bin/true"}) == 0;
        theirs.push_back(Since(start));
      }
    }
  }
  std::string console = bench::ReadFile(box.Path("console.txt"));
  right = right && console.find("Loaded queue successfully.") != std::string::npos;
  Report("start", "/bin/true", ours, theirs, right);
  if (!right) printf("%s\n", console.substr(0, 2000).c_str());
}

void BenchTurnaround() {
  bench::Sandbox box;
  box.WriteQueueAndCore(bench::SleepingCore(0, 100));
  char home[4096];
  if (getcwd(home, sizeof home) == nullptr || chdir(box.dir().c_str()) != 0) return;
  clientSettings = ClientSettings{};
  clientSettings.cpuUsage = 100;
  clientSettings.checkpointMinutes = 15;
  clientSettings.machineId = 1;
  verbosity = 3;
  workQueue = CreateQueue();
  OpenLog();
  std::vector<double> ours, theirs;
  bool right = true;
  for (int i = 0; i < Pairs(21); ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        right = right && RunCore("ClxCore_a2.exe", 0xa2, "work/", "00", 0) == 100;
        ours.push_back(Since(start));
      } else {
        right = right && RunProgram({"./ClxCore_a2.exe", "-dir", "work/", "-suffix", "00"}) == 100;
        theirs.push_back(Since(start));
      }
    }
  }
  CloseLog();
  FreeQueue(workQueue);
  workQueue = nullptr;
  Report("turnaround", "spawn+wait", ours, theirs, right);
  if (chdir(home) != 0) {
  }
}

void BenchInstall() {
  bench::Sandbox box;
  char home[4096];
  if (getcwd(home, sizeof home) == nullptr || chdir(box.dir().c_str()) != 0) return;
  {
    // Program-like bytes: words of an instruction listing with some noise, 64 MiB.
    std::mt19937 rng(3);
    std::string program;
    const size_t size = (64u << 20) / sizeDivisor;
    program.reserve(size);
    const char* words[] = {"load ", "store ", "jump ", "call ", "ret ", "push ", "pop ", "\n"};
    while (program.size() < size) {
      program += words[rng() % 8];
      if (rng() % 5 == 0) program += static_cast<char>(rng());
    }
    program.resize(size);
    bench::WriteFile("program", program, 0755);
  }
  std::string tool = std::string(CLX_BINARY_DIR) + "/tools/clx-bundle";
  std::string key = std::string(CLX_BINARY_DIR) + "/keys/core-signing.key";
  bool right = RunProgram({"/bin/bzip2", "-9", "-k", "program"}) == 0 &&
               RunProgram({tool, "pack", "--key", key, "--payload", "program.bz2", "--out",
                           "Core_a2.clx"}) == 0;
  // Three sides in turn, each round starting with another: the install, `bzip2 -dc` to a file
  // and then `openssl dgst -md5`, and the two in a pipe (the digest of what bzip2 writes, on
  // a second processor).
  std::vector<double> ours, theirs, piped, added;
  for (int i = 0; right && i < Pairs(5); ++i) {
    for (int turn = 0; turn < 3; ++turn) {
      int side = (turn + i) % 3;
      auto start = Clock::now();
      if (side == 0) {
        // In a child, so that its peak memory is the install's own.
        int report[2];
        if (pipe(report) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
          close(report[0]);
          OpenLog();
          rusage before{}, after{};
          getrusage(RUSAGE_SELF, &before);
          int rc = InstallCore("Core_a2.clx", "ClxCore_a2.exe");
          getrusage(RUSAGE_SELF, &after);
          long grown = rc == 0 ? after.ru_maxrss - before.ru_maxrss : -1;
          if (write(report[1], &grown, sizeof grown) < 0) {
          }
          _exit(rc == 0 ? 0 : 1);
        }
        close(report[1]);
        long grown = -1;
        if (read(report[0], &grown, sizeof grown) != sizeof grown) grown = -1;
        close(report[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ours.push_back(Since(start));
        right = right && grown >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        added.push_back(grown / 1024.0);
      } else if (side == 1) {
        right = right && RunProgram({"/bin/bzip2", "-dc", "program.bz2"}, "unpacked") == 0 &&
                RunProgram({"/usr/bin/openssl", "dgst", "-md5", "program.bz2"}, "/dev/null") == 0;
        theirs.push_back(Since(start));
      } else {
        right = right && RunProgram({"/bin/sh", "-c",
                                     "/bin/bzip2 -dc program.bz2 | /usr/bin/openssl dgst -md5"},
                                    "/dev/null") == 0;
        piped.push_back(Since(start));
      }
    }
  }
  right = right && bench::ReadFile("ClxCore_a2.exe") == bench::ReadFile("program");
  Report("install", "bzip2+dgst", ours, theirs, right);
  Report("install", "bzip2|dgst", ours, piped, right);
  printf("install    peak memory added by the install: %s MiB\n",
         bench::Format(bench::SpreadOf(added), 1, 1).c_str());
  if (chdir(home) != 0) {
  }
}

// Paired runs of each transfer.
int TransferPairs() { return Pairs(7); }
// Sizes of the transfers.
// (the unit's size is the download's argument.)
uint32_t ResultSize() { return static_cast<uint32_t>((64u << 20) / sizeDivisor); }

// A loopback server speaking the three conversations of a unit, one thread per connection:
// an assignment request is answered with this server as the work server, a work request with a
// work assignment of unitSize payload bytes (sent from a 1 MiB block), a result with an
// acknowledgement once the whole body has come.
class TransferServer {
 public:
  explicit TransferServer(uint32_t unitSize = 0) : unitSize_(unitSize), block_(1 << 20, '\0') {
    for (size_t i = 0; i < block_.size(); i++) block_[i] = static_cast<char>(i * 131 + i / 4099);
    listen_ = loopback::LoopbackSocket(&port_, 16);
    std::thread([this] {
      for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  // The payload bytes at `offset`.
  char PayloadByte(uint64_t offset) const { return block_[offset % block_.size()]; }
  uint64_t lastResultBytes() const { return lastResult_; }

 private:
  static bool SendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::string head;
      size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        head.append(buffer.data(), static_cast<size_t>(n));
      }
      uint64_t want = 0;
      size_t at = head.find("Content-Length: ");
      if (at != std::string::npos) want = std::stoull(head.substr(at + 16));
      // The first 512 bytes of the body say what it is; the rest is only counted.
      std::string body = head.substr(end + 4);
      uint64_t got = body.size();
      while (got < want) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (body.size() < WORK_HEADER_SIZE) body.append(buffer.data(), static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
      }
      uint32_t type =
          body.size() >= 4
              ? (static_cast<uint8_t>(body[0]) << 24 | static_cast<uint8_t>(body[1]) << 16 |
                 static_cast<uint8_t>(body[2]) << 8 | static_cast<uint8_t>(body[3]))
              : 0;
      if (type == PKT_WORK_REQUEST) {
        WorkPacketHeader header{};
        header.type = PKT_WORK_ASSIGNMENT;
        header.coreType = 0xa2;
        header.payloadLength = unitSize_;
        header.workServer = 0x7F000001;
        header.workServerPort = port_;
        header.deadlineSeconds = 86400;
        uint8_t image[WORK_HEADER_SIZE];
        WriteWorkHeader(header, image, PACKET_RECEIVED);
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(WORK_HEADER_SIZE + unitSize_) +
            "\r\n\r\n";
        if (!SendAll(fd, reply.data(), reply.size()) || !SendAll(fd, image, sizeof image)) break;
        for (uint32_t sent = 0; sent < unitSize_; sent += block_.size())
          if (!SendAll(fd, block_.data(),
                       unitSize_ - sent < block_.size() ? unitSize_ - sent : block_.size()))
            break;
      } else if (type == PKT_RESULT_WS) {
        lastResult_ = got;
        std::string answer(WORK_HEADER_SIZE, '\0');
        answer[2] = static_cast<char>(PKT_RESULT_ACK >> 8);
        answer[3] = static_cast<char>(PKT_RESULT_ACK & 0xff);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                            "\r\n\r\n" + answer;
        if (!SendAll(fd, reply.data(), reply.size())) break;
      } else {
        AssignmentReply assignment{};
        assignment.workServer = 0x7F000001;
        assignment.answer = ASSIGNMENT_FIXED_ANSWER;
        uint8_t image[ASSIGNMENT_REPLY_SIZE];
        WriteAssignmentReply(assignment, image);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sizeof image) +
                            "\r\n\r\n" + std::string(reinterpret_cast<char*>(image), sizeof image);
        if (!SendAll(fd, reply.data(), reply.size())) break;
      }
    }
    close(fd);
  }

  uint32_t unitSize_;
  std::string block_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> lastResult_{0};
};

// Settings that point both assignment servers at the transfer server.
void UseTransferServer(uint16_t port) {
  clientSettings = ClientSettings{};
  clientSettings.userId = 0x1122334455667788ull;
  std::snprintf(clientSettings.userName, sizeof clientSettings.userName, "bench");
  clientSettings.machineId = 1;
  clientSettings.packetLimit = PACKET_LIMIT_BIG;
  clientSettings.networkInUse = true;
  clientSettings.memoryMB = 2048;
  clientSettings.processors = 1;
  std::snprintf(clientSettings.primaryHost, sizeof clientSettings.primaryHost, "127.0.0.1");
  std::snprintf(clientSettings.secondaryHost, sizeof clientSettings.secondaryHost, "127.0.0.1");
  clientSettings.primaryPort = clientSettings.secondaryPort = port;
}

// Runs `job` in a child, so that the memory it adds is its own: its result, and the growth of
// the peak resident memory in KiB (-1 when the child failed).
int InChild(const std::function<int()>& job, long* grownKiB) {
  int report[2];
  *grownKiB = -1;
  if (pipe(report) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    int rc = job();
    getrusage(RUSAGE_SELF, &after);
    long grown = after.ru_maxrss - before.ru_maxrss;
    if (write(report[1], &grown, sizeof grown) < 0) {
    }
    _exit(rc == 0 ? 0 : 1);
  }
  close(report[1]);
  if (read(report[0], grownKiB, sizeof *grownKiB) != sizeof *grownKiB) *grownKiB = -1;
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BenchDownload(uint32_t unitSize) {
  bench::Sandbox box;
  char home[4096];
  if (getcwd(home, sizeof home) == nullptr || chdir(box.dir().c_str()) != 0) return;
  mkdir("work", 0755);
  TransferServer server(unitSize);
  UseTransferServer(server.port());
  // What curl sends: an assignment request of the client's size, then the client's work
  // request, each to the same server.
  AssignmentServerRequest request{};
  uint8_t assign[ASSIGNMENT_REQUEST_SIZE];
  WriteAssignmentRequest(request, assign);
  bench::WriteFile("assign.bin", std::string(reinterpret_cast<char*>(assign), sizeof assign));
  WorkPacketHeader work{};
  BuildWorkPacketHeader(PKT_WORK_REQUEST, 0, &work);
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(work, image, PACKET_SENT);
  bench::WriteFile("work.bin", std::string(reinterpret_cast<char*>(image), sizeof image));
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  std::vector<double> ours, theirs, theirsSynced, added;
  bool right = true;
  for (int i = 0; right && i < TransferPairs(); ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        long grown = -1;
        int rc = InChild(
            [] {
              OpenLog();
              WorkQueue* queue = CreateQueue();
              WorkUnitRecord unit{};
              int got = GetWork(&unit, "work/wudata_01.dat", queue);
              FreeQueue(queue);
              return got;
            },
            &grown);
        ours.push_back(Since(start));
        right = right && rc == 0 && grown >= 0;
        added.push_back(grown / 1024.0);
      } else {
        right = right && RunProgram({"/usr/bin/curl", "-s",          "-f", "-H",         "Expect:",
                                     "--data-binary", "@assign.bin", "-o", "assign.out", url,
                                     "--next",        "-s",          "-f", "-H",         "Expect:",
                                     "--data-binary", "@work.bin",   "-o", "work.out",   url}) == 0;
        theirs.push_back(Since(start));
        // The client's file is on the disk when GetWork returns; curl's only after a sync.
        right = right && RunProgram({"/bin/sync", "--data", "work.out"}) == 0;
        theirsSynced.push_back(Since(start));
      }
    }
  }
  std::string unit = bench::ReadFile("work/wudata_01.dat");
  right = right && unit.size() == unitSize &&
          bench::ReadFile("work.out").size() == WORK_HEADER_SIZE + unitSize;
  for (uint64_t at = 0; right && at < unit.size(); at += 4093)
    right = unit[at] == server.PayloadByte(at);
  char what[32];
  snprintf(what, sizeof what, "dl %u MiB", unitSize >> 20);
  Report(what, "curl", ours, theirs, right);
  Report(what, "curl+sync", ours, theirsSynced, right);
  printf("%-10s peak memory added by taking the unit: %s MiB\n", what,
         bench::Format(bench::SpreadOf(added), 1, 1).c_str());
  if (chdir(home) != 0) {
  }
}

void BenchUpload() {
  bench::Sandbox box;
  char home[4096];
  if (getcwd(home, sizeof home) == nullptr || chdir(box.dir().c_str()) != 0) return;
  mkdir("work", 0755);
  TransferServer server;
  UseTransferServer(server.port());
  const uint32_t resultSize = ResultSize();
  std::string results(resultSize, '\0');
  std::mt19937_64 rng(11);
  for (size_t i = 0; i + 8 <= results.size(); i += 8) {
    uint64_t v = rng();
    memcpy(&results[i], &v, 8);
  }
  bench::WriteFile("work/wuresults_01.dat", results);
  WorkPacketHeader header{};
  header.type = PKT_STORED_ASSIGNMENT;
  header.coreType = 0xa2;
  header.workServer = 0x7F000001;
  header.workServerPort = server.port();
  WorkUnitRecord unit{};
  unit.packetLimit = PACKET_LIMIT_BIG;
  WriteWorkHeader(header, unit.assignment, PACKET_STORED);
  // curl posts the same packet: the header, then the results.
  WorkPacketHeader sent{};
  sent.coreType = 0xa2;
  sent.workServer = 0x7F000001;
  BuildWorkPacketHeader(PKT_RESULT_WS, resultSize, &sent);
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(sent, image, PACKET_SENT);
  bench::WriteFile("packet.bin",
                   std::string(reinterpret_cast<char*>(image), sizeof image) + results);
  results.clear();
  results.shrink_to_fit();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  std::vector<double> ours, theirs, added;
  bool right = true;
  for (int i = 0; right && i < TransferPairs(); ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        long grown = -1;
        int rc = InChild(
            [&unit] {
              OpenLog();
              WorkQueue* queue = CreateQueue();
              int answer = SendResultsToWorkServer(&unit, "work/wuresults_01.dat", queue);
              FreeQueue(queue);
              return answer == SEND_ACCEPTED ? 0 : 1;
            },
            &grown);
        ours.push_back(Since(start));
        right = right && rc == 0 && server.lastResultBytes() == WORK_HEADER_SIZE + resultSize;
        added.push_back(grown / 1024.0);
      } else {
        right = right &&
                RunProgram({"/usr/bin/curl", "-s", "-f", "-H", "Expect:", "--data-binary",
                            "@packet.bin", "-o", "/dev/null", url}) == 0 &&
                server.lastResultBytes() == WORK_HEADER_SIZE + resultSize;
        theirs.push_back(Since(start));
      }
    }
  }
  Report("upload", "curl", ours, theirs, right);
  printf("upload     peak memory added by sending a %u MiB result: %s MiB\n", resultSize >> 20,
         bench::Format(bench::SpreadOf(added), 1, 1).c_str());
  if (chdir(home) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> jobs;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--small") == 0)
      sizeDivisor = 16;
    else
      jobs.push_back(argv[i]);
  }
  if (jobs.empty()) jobs = {"wipe", "start", "turnaround", "install", "download", "upload"};
  bench::PrintRun(argc, argv,
                  {"curl: " + bench::FirstLine("/usr/bin/curl --version"),
                   "bzip2: " + bench::FirstLine("/bin/bzip2 --version < /dev/null"),
                   "openssl: " + bench::FirstLine("/usr/bin/openssl version"),
                   "shred: " + bench::FirstLine("/usr/bin/shred --version")});
  printf("Median (min-max) of paired runs; ratio = our time / the peer's time, pair by pair.\n");
  for (const std::string& job : jobs) {
    if (job == "wipe") BenchWipe();
    if (job == "start") BenchStart();
    if (job == "turnaround") BenchTurnaround();
    if (job == "install") BenchInstall();
    if (job == "download")
      for (uint32_t mib : {16u, 64u, 256u})
        BenchDownload(static_cast<uint32_t>((mib << 20) / sizeDivisor));
    if (job == "upload") BenchUpload();
  }
  return allRight ? 0 : 1;
}
