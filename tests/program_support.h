// tests/program_support.h: what the tests of the client program share: a private directory for
// one run of the real `clx` (its registry, TEMP, configuration, queue and cores), the run itself
// as a child process with its console output in a file, scripted cores, and a loopback server
// that plays the assignment, work and collection servers and the web server for core bundles.
// Every wait is bounded, so that a broken client fails a test but never hangs it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/queue_file.h"
#include "lib/os_time.h"
#include "protocol/packet.h"
#include "tests/net_loopback.h"
#include "tests/proto_support.h"
#include "tests/test_support.h"

namespace program {

// The client's long waits shrink a thousand-fold: the core poll to 2 ms, the pause after a
// failed core to 5 ms, the retry back-off to 5 ms at first.
constexpr const char* kWaitDivisor = "1000";
// Longest wait for anything the client should do.
constexpr int kPatienceMs = 30000;

const std::string kClient = std::string(CLX_BINARY_DIR) + "/clx";
const std::string kSteeredCore = CLX_STEERED_CORE;
const std::string kBundleTool = std::string(CLX_BINARY_DIR) + "/tools/clx-bundle";
const std::string kSigningKey = std::string(CLX_BINARY_DIR) + "/keys/core-signing.key";

// The closing line of every shutdown.
const std::string kClosing = "\nCalyxa Client Shutdown.\n";

using testsupport::FileExists;
using testsupport::ReadFile;

// Files written here get mode 0644 unless another is asked for.
inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  testsupport::WriteFile(path, text, mode);
}

// How often `needle` occurs in `text`.
inline int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    count++;
  return count;
}

// Whether the texts occur in `text` in this order (each after the end of the one before).
inline bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    size_t found = text.find(part, at);
    if (found == std::string::npos) return false;
    at = found + part.size();
  }
  return true;
}

// A scripted core program: logs each call to core_calls.txt as "NAME arguments", answers a
// clean-up run by removing the unit's files and exiting with 101, and takes the exit code of a
// normal run from `plan` (blank-separated, one per run, the last one repeating). "hold" waits
// until the client (the -lifeline process) is gone, then exits with 102. Finishing codes (100,
// 114) leave a result file behind.
inline std::string CoreScript(const std::string& name, const std::string& plan) {
  return "#!/bin/sh\n"
         "echo \"" +
         name +
         " $*\" >> core_calls.txt\n"
         "dir=work/; suffix=00; cleanup=0; lifeline=0\n"
         "while [ $# -gt 0 ]; do\n"
         "  case \"$1\" in\n"
         "    -dir) dir=$2; shift ;;\n"
         "    -suffix) suffix=$2; shift ;;\n"
         "    -cleanup) cleanup=1 ;;\n"
         "    -lifeline) lifeline=$2; shift ;;\n"
         "  esac\n"
         "  shift\n"
         "done\n"
         "if [ $cleanup = 1 ]; then\n"
         "  rm -f ${dir}wudata_$suffix.dat ${dir}wuresults_$suffix.dat ${dir}wuinfo_$suffix.dat\n"
         "  exit 101\n"
         "fi\n"
         "n=$(cat core_runs_" +
         name +
         " 2>/dev/null || echo 0); n=$((n + 1))\n"
         "echo $n > core_runs_" +
         name +
         "\n"
         "set -- " +
         plan +
         "\n"
         "[ $n -gt $# ] && n=$#\n"
         "eval code=\\${$n}\n"
         "case $code in\n"
         "  hold) i=0\n"
         "    while kill -0 $lifeline 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); "
         "done\n"
         "    exit 102 ;;\n"
         "  kill9) kill -9 $$ ;;\n"
         "  100|114) echo result > ${dir}wuresults_$suffix.dat ;;\n"
         "esac\n"
         "exit $code\n";
}

// One unit to place into the queue file.
struct UnitSpec {
  uint32_t position;
  uint32_t state;     // UNIT_READY or UNIT_DONE
  uint32_t coreType;  // 0xa2 runs ClxCore_a2.exe
};

// The loopback stand-in for every server the client talks to. Assignment requests name this
// server as the work server; work requests get a unit of `workCoreType`; uploads are
// acknowledged; GETs of a registered path get that file, others 404.
class ProtocolServer {
 public:
  ProtocolServer() {
    listen_ = loopback::LoopbackSocket(&port_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~ProtocolServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  uint16_t port() const { return port_; }
  // Serves `bytes` for GET `path`.
  void AddFile(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = bytes;
  }
  void SetWorkCoreType(uint32_t coreType) { workCoreType_ = coreType; }
  // Result uploads are answered 503 while this is set.
  void RefuseUploads(bool refuse) { refuseUploads_ = refuse; }
  // Requests of a packet type seen so far (10 assignment, 100 work, 300 result).
  int Requests(uint32_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[type];
  }
  // GET paths asked for, in order.
  std::vector<std::string> Gets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gets_;
  }
  int Connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      loopback::Conn conn;
      conn.fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn.fd < 0) continue;
      connections_++;
      Serve(conn);
      close(conn.fd);
    }
  }

  static std::string Header(const WorkPacketHeader& header) {
    uint8_t image[WORK_HEADER_SIZE];
    WriteWorkHeader(header, image, PACKET_RECEIVED);
    return std::string(reinterpret_cast<char*>(image), sizeof image);
  }

  void Serve(loopback::Conn& conn) {
    std::string request = conn.ReadRequest();
    if (request.empty()) return;
    if (request.compare(0, 4, "GET ") == 0) {
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      if (path.compare(0, 7, "http://") == 0) path = path.substr(path.find('/', 7));
      std::lock_guard<std::mutex> lock(mutex_);
      gets_.push_back(path);
      auto file = files_.find(path);
      conn.Send(file == files_.end() ? proto::HttpResponse(404, "missing")
                                     : proto::HttpResponse(200, file->second));
      return;
    }
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    if (body.size() < 4) return;
    uint32_t type = (uint32_t(uint8_t(body[0])) << 24) | (uint32_t(uint8_t(body[1])) << 16) |
                    (uint32_t(uint8_t(body[2])) << 8) | uint32_t(uint8_t(body[3]));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counts_[type]++;
    }
    if (type == PKT_ASSIGN_REQUEST) {
      AssignmentReply reply;
      memset(&reply, 0, sizeof reply);
      reply.workServer = 0x7F000001;
      snprintf(reply.coreLocation, sizeof reply.coreLocation, "127.0.0.1:%u/cores", port_);
      reply.answer = 0x0DEFACED;
      uint8_t image[ASSIGNMENT_REPLY_SIZE];
      WriteAssignmentReply(reply, image);
      conn.Send(
          proto::HttpResponse(200, std::string(reinterpret_cast<char*>(image), sizeof image)));
    } else if (type == PKT_WORK_REQUEST) {
      WorkPacketHeader header;
      memset(&header, 0, sizeof header);
      header.type = PKT_WORK_ASSIGNMENT;
      header.coreType = workCoreType_;
      header.payloadLength = 64;
      header.workServer = 0x7F000001;
      header.workServerPort = port_;
      strcpy(header.coreName, "Test Core");
      conn.Send(proto::HttpResponse(200, Header(header) + std::string(64, 'w')));
    } else if ((type == PKT_RESULT_WS || type == PKT_RESULT_CS) && refuseUploads_) {
      conn.Send(proto::HttpResponse(503, "busy"));
    } else if (type == PKT_RESULT_WS || type == PKT_RESULT_CS) {
      WorkPacketHeader header;
      memset(&header, 0, sizeof header);
      header.type = PKT_RESULT_ACK;
      conn.Send(proto::HttpResponse(200, Header(header)));
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint32_t> workCoreType_{0xa2};
  std::atomic<bool> refuseUploads_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<uint32_t, int> counts_;
  std::vector<std::string> gets_;
};

using proto::ClosedPort;

// How a run is started.
struct RunOptions {
  std::vector<std::string> arguments;    // after argument 0
  std::string argument0 = kClient;       // as the program sees it (the program run is kClient)
  std::string input;                     // standard input, from a file of this text
  std::vector<std::string> environment;  // NAME=value entries, ahead of the run's own
  uint64_t addressSpaceLimit = 0;        // bytes of address space the client may use; 0: any
};

// One run of the client in a sandbox.
class Run {
 public:
  Run(const std::string& directory, const RunOptions& options) : directory_(directory) {
    output_ = directory + "/console.txt";
    input_ = directory + "/console-input.txt";
    WriteFile(input_, options.input);
    // The extra entries come first: the first of two entries with one name is the one in force.
    std::vector<std::string> env = options.environment;
    for (const std::string& entry :
         {"CALYXA_REGISTRY=" + directory + "/registry", "TEMP=" + directory + "/temp",
          std::string("CALYXA_WAIT_DIVISOR=") + kWaitDivisor,
          "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : ""), "HOME=" + directory,
          "CALYXA_UNIT_DIR=" + directory + "/units"})
      env.push_back(entry);
    std::vector<std::string> args = {options.argument0};
    for (const std::string& a : options.arguments) args.push_back(a);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    inputFd_ = open(input_.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(directory.c_str()) != 0) _exit(126);
      dup2(inputFd_, 0);
      dup2(out, 1);
      dup2(out, 2);
      // Without the limit in a sanitized build, the peak checks still bound the client.
      if (options.addressSpaceLimit != 0 && testsupport::kAddressSpaceLimits) {
        rlimit limit = {options.addressSpaceLimit, options.addressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
      }
      execve(kClient.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out);
  }
  ~Run() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (inputFd_ >= 0) close(inputFd_);
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(output_); }
  // Bytes of standard input that the client has consumed.
  off_t InputConsumed() const { return lseek(inputFd_, 0, SEEK_CUR); }
  void Signal(int signal) { kill(pid_, signal); }

  // Waits for the process to end: its exit code, or -1000 after kPatienceMs (it is then killed),
  // or -(signal number) when a signal ended it.
  int Wait(int patienceMs = kPatienceMs) {
    for (int waited = 0; waited < patienceMs; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      usleep(5000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    return -1000;
  }
  // Whether the process still runs (it is not reaped here).
  bool Alive() {
    int status = 0;
    if (exited_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }
  // Waits until the console output contains `needle` `times` times: false after kPatienceMs.
  bool WaitForOutput(const std::string& needle, int times = 1) {
    for (int waited = 0; waited < kPatienceMs; waited += 5) {
      if (Count(Output(), needle) >= times) return true;
      usleep(5000);
    }
    return false;
  }

 private:
  std::string directory_;
  std::string output_;
  std::string input_;
  int inputFd_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A private working directory for one client: registry with a stored user ID, TEMP, and the
// helpers that lay out configuration, queue and cores.
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/clx-program-XXXXXX";
    dir_ = mkdtemp(pattern);
    mkdir(Path("temp").c_str(), 0700);
    mkdir(Path("units").c_str(), 0700);
    std::string key = Path("registry");
    for (const char* part : {"", "/HKEY_LOCAL_MACHINE", "/HKEY_LOCAL_MACHINE/Software",
                             "/HKEY_LOCAL_MACHINE/Software/Zorquell",
                             "/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa"}) {
      key = Path("registry") + part;
      mkdir(key.c_str(), 0700);
    }
    WriteFile(key + "/UserID", "REG_BINARY\n0123456789abcdef\n", 0600);
  }
  ~Sandbox() {
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

  // client.cfg pointing both assignment servers at `port` (the secondary at `secondary`, or a
  // closed port when 0), with `extra` appended (further sections).
  void WriteConfig(uint16_t port, const std::string& extra = "", uint16_t secondary = 0) {
    WriteFile(Path("client.cfg"),
              "[settings]\nusername=tester\nteam=7\npasskey=\nasknet=no\nmachineid=1\n\n"
              "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n"
              "[servers]\nprimary_host=127.0.0.1\nprimary_port=" +
                  std::to_string(port) + "\nsecondary_host=127.0.0.1\nsecondary_port=" +
                  std::to_string(secondary != 0 ? secondary : closed_.port()) + "\n\n" + extra,
              0600);
  }

  // queue.dat with `units` (current position `current`), their data files, and a result file for
  // each DONE unit; the units name the server at `port` and their bundles under /cores there.
  void WriteQueue(const std::vector<UnitSpec>& units, uint16_t port, uint32_t current = 0) {
    mkdir(Path("work").c_str(), 0755);
    WorkQueue queue;
    memset(&queue, 0, sizeof queue);
    queue.version = QUEUE_VERSION;
    queue.current = current;
    VarnTime now;
    VarnSystemClock(&now);
    for (const UnitSpec& spec : units) {
      WorkUnitRecord& slot = queue.slots[spec.position];
      slot.state = spec.state;
      slot.downloadTime = now;
      slot.downloadTime.seconds -= 100 - spec.position;
      slot.packetLimit = 10484736;
      snprintf(slot.coreLocation, sizeof slot.coreLocation, "127.0.0.1:%u/cores", port);
      WorkPacketHeader header;
      memset(&header, 0, sizeof header);
      header.type = PKT_STORED_ASSIGNMENT;
      header.coreType = spec.coreType;
      header.payloadLength = 64;
      header.workServer = 0x7F000001;
      header.workServerPort = port;
      strcpy(header.coreName, "Test Core");
      WriteWorkHeader(header, slot.assignment, PACKET_STORED);
      char name[64];
      snprintf(name, sizeof name, "work/wudata_%02u.dat", spec.position);
      WriteFile(Path(name), std::string(64, 'w'));
      if (spec.state == UNIT_DONE) {
        snprintf(name, sizeof name, "work/wuresults_%02u.dat", spec.position);
        WriteFile(Path(name), "result\n");
      }
    }
    WriteFile(Path("queue.dat"), std::string(reinterpret_cast<const char*>(&queue), sizeof queue),
              0600);
  }

  // The queue file as it is now (zeros when it is missing or short).
  WorkQueue ReadQueue() const {
    WorkQueue queue;
    memset(&queue, 0, sizeof queue);
    std::string bytes = ReadFile(Path("queue.dat"));
    if (bytes.size() == sizeof queue) memcpy(&queue, bytes.data(), sizeof queue);
    return queue;
  }
  // The slot states of the queue file, one digit per slot ("1120000000").
  std::string States() const {
    WorkQueue queue = ReadQueue();
    std::string states;
    for (const WorkUnitRecord& slot : queue.slots) states += std::to_string(slot.state);
    return states;
  }

  // Installs a scripted core (CoreScript) as the program of `coreType`.
  void InstallScriptCore(uint32_t coreType, const std::string& name, const std::string& plan) {
    WriteFile(Path(ProgramName(coreType)), CoreScript(name, plan), 0755);
  }
  // Installs the steered core as the program of `coreType`.
  void InstallSteeredCore(uint32_t coreType) {
    WriteFile(Path(ProgramName(coreType)), ReadFile(kSteeredCore), 0755);
  }
  // A bundle of a scripted core, signed with the build's key: its bytes.
  std::string ScriptCoreBundle(const std::string& name, const std::string& plan) {
    std::string script = Path("bundle-" + name + ".sh");
    std::string bundle = Path("bundle-" + name + ".clx");
    WriteFile(script, CoreScript(name, plan), 0755);
    std::string command = "'" + kBundleTool + "' pack --key '" + kSigningKey + "' --in '" + script +
                          "' --out '" + bundle + "' >/dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return ReadFile(bundle);
  }
  // The calls the scripted cores logged, one per line.
  std::vector<std::string> CoreCalls() const {
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(Path("core_calls.txt")));
    std::string line;
    while (std::getline(lines, line)) calls.push_back(line);
    return calls;
  }

  static std::string ProgramName(uint32_t coreType) {
    char name[32];
    snprintf(name, sizeof name, "ClxCore_%x.exe", coreType);
    return name;
  }

  std::unique_ptr<Run> Start(const RunOptions& options) {
    return std::unique_ptr<Run>(new Run(dir_, options));
  }
  std::unique_ptr<Run> Start(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.arguments = arguments;
    return Start(options);
  }

 private:
  std::string dir_;
  ClosedPort closed_;
};

}  // namespace program
