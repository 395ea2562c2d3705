// make-unit and inspect.
#include "core/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/os_file.h"
#include "platform/replace_file.h"
#include "protocol/ising_unit.h"

// The value after option `name` at argv[*i], if argv[*i] is that option.
static const char* OptionValue(int argc, char** argv, int* i, const char* name) {
  // An option that is the last argument has no value and counts as no match, so the caller's final
  // branch refuses it.
  if (std::strcmp(argv[*i], name) != 0 || *i + 1 >= argc) return nullptr;
  // Moves *i onto the value, so the caller's own ++i then steps past the pair. The value is taken
  // as it stands, even when it looks like another option.
  return argv[++*i];
}

// Takes a decimal number only if the whole text is used up and it is at most `limit`; otherwise
// *value keeps its old content. errno is cleared beforehand because strtoull sets it on overflow
// but never resets it. A leading minus is refused because strtoull would wrap it: "-1" would
// become the largest value.
static bool ToUnsigned(const char* text, uint64_t limit, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long read = std::strtoull(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || read > limit) return false;
  *value = read;
  return true;
}

// Takes any form strtod reads to the end of the text, such as 1e8. The sign and range are not
// looked at here.
static bool ToReal(const char* text, double* value) {
  char* end = nullptr;
  double read = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0') return false;
  *value = read;
  return true;
}

// A seed from the system's random source: 0, or -1 when none could be had.
static int RandomSeed(uint64_t* seed) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, seed, sizeof *seed);
  close(fd);
  return got == ssize_t(sizeof *seed) ? 0 : -1;
}

int CoreMakeUnit(int argc, char** argv) {
  uint64_t size = 0, sweeps = 0, thermalise = 1000, interval = 10, seed = 0;
  double temperature = 0, seconds = 0, rate = 1e8;
  bool haveSeed = false, chosen = false;
  const char* out = nullptr;
  for (int i = 2; i < argc; ++i) {
    const char* value;
    bool ok = true;
    if ((value = OptionValue(argc, argv, &i, "--size")))
      ok = ToUnsigned(value, UINT32_MAX, &size);
    else if ((value = OptionValue(argc, argv, &i, "--temperature")))
      ok = ToReal(value, &temperature);
    else if ((value = OptionValue(argc, argv, &i, "--sweeps")))
      ok = ToUnsigned(value, UINT32_MAX, &sweeps);
    else if ((value = OptionValue(argc, argv, &i, "--seconds")))
      ok = ToReal(value, &seconds);
    else if ((value = OptionValue(argc, argv, &i, "--rate")))
      ok = ToReal(value, &rate);
    else if ((value = OptionValue(argc, argv, &i, "--thermalise")))
      ok = ToUnsigned(value, UINT32_MAX, &thermalise);
    else if ((value = OptionValue(argc, argv, &i, "--interval")))
      ok = ToUnsigned(value, UINT32_MAX, &interval);
    else if ((value = OptionValue(argc, argv, &i, "--seed")))
      ok = haveSeed = ToUnsigned(value, UINT64_MAX, &seed);
    else if ((value = OptionValue(argc, argv, &i, "--out")))
      out = value;
    else if (std::strcmp(argv[i], "--auto") == 0)
      chosen = true;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "make-unit: cannot use the argument \"%s\"\n", argv[i]);
      return 2;
    }
  }
  if (out == nullptr || (sweeps == 0 && seconds <= 0 && !chosen)) {
    std::fprintf(stderr,
                 "usage: calyxa-core make-unit --size L --temperature T (--sweeps N | --seconds S"
                 " [--rate U] | --auto [--sweeps N]) [--thermalise N] [--interval N] [--seed N]"
                 " --out FILE\n");
    return 2;
  }
  if (!haveSeed && RandomSeed(&seed) != 0) {
    std::fprintf(stderr, "make-unit: no seed could be had from the system's random source\n");
    return 1;
  }
  IsingUnit unit;
  // --auto: as long as the server makes units, by the autocorrelation model, with the sweeps
  // and thermalisation given as the least.
  int made = chosen ? IsingUnitChoose(&unit, uint32_t(size), temperature, uint32_t(sweeps),
                                      uint32_t(thermalise), uint32_t(interval), seed)
                    : IsingUnitMake(&unit, uint32_t(size), temperature, uint32_t(sweeps),
                                    uint32_t(thermalise), uint32_t(interval), seed, seconds, rate);
  if (made != 0) {
    std::fprintf(stderr,
                 "make-unit: these parameters make no unit (the side is even, from %u to "
                 "%u; the sweeps are whole intervals, at least %u of them)\n",
                 ISING_SIZE_MIN, ISING_SIZE_MAX, ISING_SAMPLES_MIN);
    return 2;
  }
  uint8_t bytes[ISING_UNIT_BYTES];
  IsingUnitEncode(&unit, bytes);
  if (PlatformReplaceFileWithMode(out, bytes, sizeof bytes, 0644) != 0) {
    std::fprintf(stderr, "make-unit: cannot write %s\n", out);
    return 1;
  }
  if (!haveSeed) std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  if (chosen) std::printf("sweeps %u after %u\n", unit.sweeps, unit.thermalisation);
  return 0;
}

// Reads a whole small file: its length, or -1.
static long ReadSmall(const char* path, uint8_t* buffer, size_t capacity) {
  uint64_t length = 0;
  if (ReadWholeFile(buffer, capacity, &length, path) != 0) return -1;
  return long(length);
}

int CoreInspect(int argc, char** argv) {
  const char* path = nullptr;
  const char* unitPath = nullptr;
  for (int i = 2; i < argc; ++i) {
    const char* value = OptionValue(argc, argv, &i, "--unit");
    if (value != nullptr)
      unitPath = value;
    else if (path == nullptr && argv[i][0] != '-')
      path = argv[i];
    else
      path = nullptr, i = argc;
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: calyxa-core inspect FILE [--unit UNITFILE]\n");
    return 2;
  }
  uint8_t bytes[ISING_RESULT_BYTES + 1];  // the longer format
  long length = ReadSmall(path, bytes, sizeof bytes);
  if (length < 0) {
    std::fprintf(stderr, "inspect: cannot read %s\n", path);
    return 1;
  }
  IsingUnit unit;
  if (IsingUnitDecode(&unit, bytes, size_t(length)) == 0) {
    char name[96];
    IsingUnitName(&unit, name, sizeof name);
    std::printf(
        "unit %s\nsize %u\ntemperature %.6f\nsweeps %u\nthermalisation %u\n"
        "interval %u\nseed %llu\n",
        name, unit.size, unit.temperature, unit.sweeps, unit.thermalisation, unit.interval,
        static_cast<unsigned long long>(unit.seed));
    return 0;
  }
  IsingResult result;
  int status = IsingResultDecode(&result, bytes, size_t(length));
  if (status != 0) {
    std::fprintf(stderr, "inspect: %s is no sound unit or result (%d)\n", path, status);
    return 1;
  }
  char text[2048];
  IsingResultDescribe(&result, text, sizeof text);
  std::fputs(text, stdout);
  if (unitPath == nullptr) return 0;
  uint8_t unitBytes[ISING_UNIT_BYTES + 1];
  long unitLength = ReadSmall(unitPath, unitBytes, sizeof unitBytes);
  if (unitLength < 0 || IsingUnitDecode(&unit, unitBytes, size_t(unitLength)) != 0) {
    std::fprintf(stderr, "inspect: %s is no sound unit\n", unitPath);
    return 1;
  }
  status = IsingResultValidate(&unit, bytes, size_t(length), ISING_JUDGE_SIGMAS, nullptr);
  std::printf("valid %s\n", status == 0 ? "yes" : "no");
  return status == 0 ? 0 : 1;
}
