// The system's UUID generator through libuuid.
#include "platform/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

// Hands out libuuid's raw record through a replaceable function pointer; the size assertion keeps
// the fixed-length copy within the record.
static_assert(sizeof(uuid_t) == PLATFORM_UUID_SIZE, "a UUID record is 16 bytes");

void PlatformNewUuid(uint8_t* uuid) {
  uuid_t record;
  uuid_generate(record);
  memcpy(uuid, record, PLATFORM_UUID_SIZE);
}
