// What a core and the client say to each other besides the command line: the exit codes that
// the client acts on by name and the progress record the core keeps in its work directory.
#pragma once
#include <cstdint>

// The exit codes of a core run, the core's whole answer: what the core means by each, and what
// the client's exit-code table does with it.
constexpr uint32_t CORE_EXIT_MISFIT = 97;        // the unit does not fit this run (processes,
                                                 // memory): the client stops working
constexpr uint32_t CORE_EXIT_RESTART = 98;       // settings changed: run the unit again at once
constexpr uint32_t CORE_EXIT_START_FAILED = 99;  // start failure, or the core's own 0
constexpr uint32_t CORE_EXIT_FINISHED = 100;     // unit finished, its result written
constexpr uint32_t CORE_EXIT_CLEANED = 101;      // clean-up run done (from a normal run: the
                                                 // core's internal error)
constexpr uint32_t CORE_EXIT_STOPPED = 102;      // stopped on request (signal 2) or by the
                                                 // lifeline; checkpointed
constexpr uint32_t CORE_EXIT_OUT_OF_DATE = 110;  // the unit needs a newer core
constexpr uint32_t CORE_EXIT_FORMAT = 111;       // the work file is no unit
constexpr uint32_t CORE_EXIT_INVALID = 112;      // the unit's parameters are outside their limits
constexpr uint32_t CORE_EXIT_CORRUPT = 113;      // the unit's files are corrupt (checksum)
constexpr uint32_t CORE_EXIT_FINISHED_UNMARKED = 114;  // finished, without the normal-finish mark
constexpr uint32_t CORE_EXIT_ARGUMENTS = 115;          // the command line was not understood
constexpr uint32_t CORE_EXIT_MISSING = 116;            // the work file is not there
constexpr uint32_t CORE_EXIT_FILE_ERROR = 117;         // a file could not be read or written
constexpr uint32_t CORE_EXIT_NO_CORE = 120;            // the core is not present or corrupted
// A core killed by signal N reads as CORE_EXIT_SIGNALLED + N (N from 1 to CORE_SIGNAL_MAX).
constexpr uint32_t CORE_EXIT_SIGNALLED = 128;
constexpr uint32_t CORE_SIGNAL_MAX = 64;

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
