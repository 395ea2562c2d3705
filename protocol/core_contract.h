// What a core and the client say to each other besides the command line: the exit codes that
// the client acts on by name and the progress record the core keeps in its work directory.
#pragma once
#include <cstdint>

// Exit codes of a core run.
constexpr uint32_t CORE_EXIT_START_FAILED = 99;  // start failure, or the core's own 0
constexpr uint32_t CORE_EXIT_FINISHED = 100;     // unit finished
constexpr uint32_t CORE_EXIT_CLEANED = 101;      // clean-up run done
constexpr uint32_t CORE_EXIT_STOPPED = 102;      // stopped on request (signal 2)

// Size of the core's progress record (wuinfo_pp.dat) and the offsets the client reads.
constexpr uint32_t PROGRESS_RECORD_SIZE = 512;
constexpr uint32_t PROGRESS_OFFSET_NAME = 4;         // NUL-terminated, within 80 bytes
constexpr uint32_t PROGRESS_OFFSET_STEPS = 84;       // u32 little-endian: steps of the unit
constexpr uint32_t PROGRESS_OFFSET_STEPS_DONE = 88;  // u32 little-endian: steps done

// The little-endian 32-bit number at `bytes`, as the progress record holds its counts.
uint32_t LoadLittle32(const uint8_t* bytes);
// Writes a progress record (PROGRESS_RECORD_SIZE bytes): zeros, the unit's name cut to fit its
// field with its NUL, the unit's steps and the steps done.
void ProgressRecordEncode(uint8_t* record, const char* name, uint32_t steps, uint32_t stepsDone);
