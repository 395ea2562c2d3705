// A core for the tests of the client with the reference server: it keeps the core's side of
// the client's interface and answers a reference-core unit with the exact values of the model
// (tests/exact_result.h) instead of simulating it, so that a whole cycle takes no time. When
// EXACT_CORE_WAIT names a file, the core waits until that file exists before it writes its
// result (a minute at most, then it exits with 3).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/exact_result.h"
#include "tests/test_support.h"

int main(int argc, char** argv) {
  const char* rank = std::getenv("PMI_RANK");
  if (rank != nullptr && std::strcmp(rank, "0") != 0) return 0;
  std::string dir = "work/", suffix = "00";
  bool cleanup = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-dir") == 0 && i + 1 < argc)
      dir = argv[++i];
    else if (std::strcmp(argv[i], "-suffix") == 0 && i + 1 < argc)
      suffix = argv[++i];
    else if (std::strcmp(argv[i], "-cleanup") == 0)
      cleanup = true;
  }
  std::string data = dir + "wudata_" + suffix + ".dat";
  std::string results = dir + "wuresults_" + suffix + ".dat";
  if (cleanup) {
    std::remove(data.c_str());
    std::remove(results.c_str());
    std::remove((dir + "wuinfo_" + suffix + ".dat").c_str());
    return 101;
  }
  if (const char* wait = std::getenv("EXACT_CORE_WAIT")) {
    struct stat info;
    for (int waited = 0; stat(wait, &info) != 0; waited += 5) {
      if (waited >= 60000) return 3;
      usleep(5000);
    }
  }
  std::string unit = testsupport::ReadFile(data);
  IsingUnit decoded;
  if (IsingUnitDecode(&decoded, unit.data(), unit.size()) != 0) return 111;
  testsupport::WriteFile(results, ising::ExactResult(unit));
  return 100;
}
