// What the client benchmarks share: a private directory for one run of the real `clx` (its
// registry, TEMP, configuration and a queue with one unit ready to run), a shell-script core
// that sleeps until the client is gone, and the process facts read from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/queue_file.h"
#include "lib/os_time.h"
#include "protocol/packet.h"

namespace bench {

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The median of `values` (which it sorts).
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A core that runs until the client (its -lifeline process) is gone, appending a line to its
// log every `logEvery` seconds (never when 0), and exits with `code` at once when `code` is
// not 0.
inline std::string SleepingCore(int logEvery, int code = 0) {
  std::string script =
      "#!/bin/sh\n"
      "dir=work/; suffix=00; lifeline=0\n"
      "while [ $# -gt 0 ]; do\n"
      "  case \"$1\" in\n"
      "    -dir) dir=$2; shift ;;\n"
      "    -suffix) suffix=$2; shift ;;\n"
      "    -cleanup) exit 101 ;;\n"
      "    -lifeline) lifeline=$2; shift ;;\n"
      "  esac\n"
      "  shift\n"
      "done\n";
  if (code != 0) return script + "exit " + std::to_string(code) + "\n";
  script += "i=0\nwhile kill -0 $lifeline 2>/dev/null; do\n";
  if (logEvery > 0) {
    script += "  [ $((i % " + std::to_string(logEvery) +
              ")) = 0 ] && echo \"Working on step $i\" >> ${dir}logfile_$suffix.txt\n";
  }
  script += "  sleep 1; i=$((i + 1))\ndone\nexit 102\n";
  return script;
}

// A private client directory under /tmp, removed at the end. The servers point at a loopback
// port on which nothing listens.
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/clx-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    mkdir(Path("temp").c_str(), 0700);
    mkdir(Path("units").c_str(), 0700);
    mkdir(Path("work").c_str(), 0755);
    std::string key = Path("registry");
    for (const char* part : {"", "/HKEY_LOCAL_MACHINE", "/HKEY_LOCAL_MACHINE/Software",
                             "/HKEY_LOCAL_MACHINE/Software/Zorquell",
                             "/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa"}) {
      key = Path("registry") + part;
      mkdir(key.c_str(), 0700);
    }
    WriteFile(key + "/UserID", "REG_BINARY\n0123456789abcdef\n", 0600);
    WriteFile(Path("client.cfg"),
              "[settings]\nusername=bench\nteam=7\npasskey=\nasknet=no\nmachineid=1\n\n"
              "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n"
              "[servers]\nprimary_host=127.0.0.1\nprimary_port=9\n"
              "secondary_host=127.0.0.1\nsecondary_port=9\n\n",
              0600);
  }
  ~Sandbox() {
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

  // Points the client's servers at a loopback server on `port` (both the primary and the
  // secondary assignment server).
  void UseServer(uint16_t port) {
    std::string config = ReadFile(Path("client.cfg"));
    for (const char* key : {"primary_port=9\n", "secondary_port=9\n"}) {
      size_t at = config.find(key);
      std::string line = key;
      if (at != std::string::npos)
        config.replace(at, line.size(),
                       line.substr(0, line.find('=') + 1) + std::to_string(port) + "\n");
    }
    WriteFile(Path("client.cfg"), config, 0600);
  }

  // The core of type 0xa2, installed.
  void WriteCore(const std::string& core) { WriteFile(Path("ClxCore_a2.exe"), core, 0755); }

  // queue.dat with one unit ready at position 0 for core type 0xa2, and that core.
  void WriteQueueAndCore(const std::string& core) {
    WorkQueue queue;
    memset(&queue, 0, sizeof queue);
    queue.version = QUEUE_VERSION;
    VarnTime now;
    VarnSystemClock(&now);
    WorkUnitRecord& slot = queue.slots[0];
    slot.state = UNIT_READY;
    slot.downloadTime = now;
    slot.packetLimit = 10484736;
    snprintf(slot.coreLocation, sizeof slot.coreLocation, "127.0.0.1:9/cores");
    WorkPacketHeader header;
    memset(&header, 0, sizeof header);
    header.type = PKT_STORED_ASSIGNMENT;
    header.coreType = 0xa2;
    header.payloadLength = 64;
    header.workServer = 0x7F000001;
    header.workServerPort = 9;
    strcpy(header.coreName, "Bench Core");
    WriteWorkHeader(header, slot.assignment, PACKET_STORED);
    WriteFile(Path("work/wudata_00.dat"), std::string(64, 'w'));
    WriteFile(Path("queue.dat"), std::string(reinterpret_cast<const char*>(&queue), sizeof queue),
              0600);
    WriteCore(core);
  }

  // Starts `clx` with `arguments` in the directory, its console output into console.txt.
  pid_t Start(const std::string& client, const std::vector<std::string>& arguments) {
    std::vector<std::string> env = {"CALYXA_REGISTRY=" + Path("registry"), "TEMP=" + Path("temp"),
                                    "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : ""),
                                    "HOME=" + dir_, "CALYXA_UNIT_DIR=" + Path("units")};
    std::vector<std::string> args = {client};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(Path("console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(client.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    return pid;
  }

 private:
  std::string dir_;
};

// A field "Name:  value kB" of /proc/PID/status, or -1.
inline long StatusField(const std::string& status, const char* name) {
  size_t at = status.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return -1;
  return strtol(status.c_str() + at + strlen(name) + 2, nullptr, 10);
}

// User plus system clock ticks of a process or thread from its stat file.
inline long long StatTicks(const std::string& statPath) {
  std::string stat = ReadFile(statPath);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = atoll(field.c_str());
    if (i == 15) stime = atoll(field.c_str());
  }
  return utime + stime;
}

}  // namespace bench
