// The core contract's progress record.
#include "protocol/core_contract.h"

#include <cstdio>
#include <cstring>

// Reads and writes the progress record's numbers by shifting bytes, so the layout is the same
// whatever the machine's byte order.
uint32_t LoadLittle32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

static void StoreLittle32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void ProgressRecordEncode(uint8_t* record, const char* name, uint32_t steps, uint32_t stepsDone) {
  std::memset(record, 0, PROGRESS_RECORD_SIZE);
  // The field has 84 - 4 = 80 bytes, so a name keeps at most 79 characters and its NUL stays
  // before the steps.
  std::snprintf(reinterpret_cast<char*>(record + PROGRESS_OFFSET_NAME),
                PROGRESS_OFFSET_STEPS - PROGRESS_OFFSET_NAME, "%s", name);
  StoreLittle32(record + PROGRESS_OFFSET_STEPS, steps);
  StoreLittle32(record + PROGRESS_OFFSET_STEPS_DONE, stepsDone);
}
