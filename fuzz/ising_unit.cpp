// The reference core's work units and results as they arrive from outside: decoding, the checks
// of a result against its unit, and the texts made from them. A record that decodes encodes back
// to the same bytes.
//
// Input: a flags byte (1: a result, else a unit; 2: the harness writes a correct checksum over
// the record first, so that the fields themselves are checked), then the record. A result is
// checked against the unit it carries.
#include "protocol/ising_unit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool isResult = data[0] & 1, fixChecksum = data[0] & 2;
  std::vector<uint8_t> record(data + 1, data + size);
  // A result of either format: version 1 when its version field says so.
  size_t want = ISING_UNIT_BYTES;
  if (isResult) want = size >= 9 && data[8] == 1 ? ISING_RESULT_V1_BYTES : ISING_RESULT_BYTES;
  if (fixChecksum && record.size() == want) {
    if (isResult) {
      // The carried unit's checksum too, so that the result's own fields are reached.
      IsingDigest(&record[8 + ISING_UNIT_BYTES - ISING_DIGEST_BYTES], &record[8],
                  ISING_UNIT_BYTES - ISING_DIGEST_BYTES);
    }
    IsingDigest(&record[want - ISING_DIGEST_BYTES], record.data(), want - ISING_DIGEST_BYTES);
  }
  char text[4096];
  uint8_t again[ISING_RESULT_BYTES];
  if (!isResult) {
    IsingUnit unit{};
    if (IsingUnitDecode(&unit, record.data(), record.size()) != 0) return 0;
    if (record.size() != ISING_UNIT_BYTES || IsingUnitCheck(&unit) != 0) abort();
    IsingUnitEncode(&unit, again);
    if (memcmp(again, record.data(), ISING_UNIT_BYTES) != 0) abort();
    IsingUnitName(&unit, text, sizeof text);
    if (memchr(text, 0, sizeof text) == nullptr) abort();
    if (IsingUnitSamples(&unit) < ISING_SAMPLES_MIN) abort();
    return 0;
  }
  IsingResult result{};
  if (IsingResultDecode(&result, record.data(), record.size()) != 0) return 0;
  if (record.size() != IsingResultBytes(&result)) abort();
  IsingResultEncode(&result, again);
  if (memcmp(again, record.data(), record.size()) != 0) abort();
  IsingResult checked{};
  IsingResultValidate(&result.unit, record.data(), record.size(), ISING_JUDGE_SIGMAS, &checked);
  const int needed = IsingResultDescribe(&result, text, sizeof text);
  if (needed < 0 || (size_t(needed) < sizeof text && strlen(text) != size_t(needed))) abort();
  return 0;
}
