// What every benchmark prints before its figures, so that a figure can be read again later:
// the command that made it, the machine it ran on (processor, processors, memory, kernel, the
// load at the start) and the versions of the peers it is measured against; and the summary of a
// set of timings (median with min and max).
#pragma once

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// The first line a shell command prints (standard error too), without its line end; "" when it
// prints nothing.
inline std::string FirstLine(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  char line[512] = "";
  if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The value of the first "key : value" line of a /proc file that starts with `key`.
inline std::string ProcField(const char* path, const char* key) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return "";
  char line[512];
  std::string value;
  size_t length = std::string(key).size();
  while (fgets(line, sizeof line, file) != nullptr) {
    if (std::string(line).compare(0, length, key) != 0) continue;
    const char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    value = colon + 1;
    break;
  }
  fclose(file);
  size_t first = value.find_first_not_of(" \t");
  value = first == std::string::npos ? "" : value.substr(first);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// Prints the command line, the machine and each peer ("name: version").
inline void PrintRun(int argc, char** argv, const std::vector<std::string>& peers) {
  std::string command;
  for (int i = 0; i < argc; i++) command += (i > 0 ? " " : "") + std::string(argv[i]);
  utsname system{};
  uname(&system);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = 0;
  long memoryKiB = atol(ProcField("/proc/meminfo", "MemTotal").c_str());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  long usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  printf("command: %s\n", command.c_str());
  printf(
      "machine: %s, %ld processors (%ld for this process), %.1f GiB, %s %s, load %.2f %.2f %.2f\n",
      ProcField("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN), usable,
      memoryKiB / 1048576.0, system.sysname, system.release, load[0], load[1], load[2]);
  for (const std::string& peer : peers) printf("peer: %s\n", peer.c_str());
}

// Median, min and max of a set of values.
struct Spread {
  double median, min, max;
};

inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// "median (min-max)" with `scale` applied, each with `decimals` places.
inline std::string Format(const Spread& s, double scale, int decimals = 3) {
  char a[64], b[64], c[64];
  snprintf(a, sizeof a, "%.*f", decimals, s.median * scale);
  snprintf(b, sizeof b, "%.*f", decimals, s.min * scale);
  snprintf(c, sizeof c, "%.*f", decimals, s.max * scale);
  return std::string(a) + " (" + b + "-" + c + ")";
}

// The ratios of paired runs: ours[i] / theirs[i].
inline std::vector<double> Ratios(const std::vector<double>& ours,
                                  const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); i++)
    ratios.push_back(theirs[i] > 0 ? ours[i] / theirs[i] : 0);
  return ratios;
}

}  // namespace bench
