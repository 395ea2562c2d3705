// Running one work unit as the client starts a core: the command line, the unit's files in the
// work directory, the stop and pause signals, the lifeline, checkpoints, and the exit code that
// is the core's whole answer. Every process of an mpiexec run takes part; process 0 alone reads
// and writes files and tells the others what it found.
#pragma once

#include "protocol/core_contract.h"

// The exit codes the client reads: CORE_EXIT_FINISHED (the result is written),
// CORE_EXIT_CLEANED (clean-up run: the unit's files are gone) and CORE_EXIT_STOPPED (stopped on
// request or by the lifeline; checkpointed) of the core contract, and these.
constexpr int CORE_EXIT_MISFIT = 97;        // the unit does not fit this run (processes, memory)
constexpr int CORE_EXIT_OUT_OF_DATE = 110;  // the unit is of a version this core does not know
constexpr int CORE_EXIT_FORMAT = 111;       // the work file is no unit
constexpr int CORE_EXIT_INVALID = 112;      // the unit's parameters are outside their limits
constexpr int CORE_EXIT_CORRUPT = 113;      // the unit's checksum does not match
constexpr int CORE_EXIT_ARGUMENTS = 115;    // the command line was not understood
constexpr int CORE_EXIT_MISSING = 116;      // the work file is not there
constexpr int CORE_EXIT_FILE_ERROR = 117;   // a file could not be read or written

// Runs the unit the command line names and returns the exit code.
int CoreRunUnit(int argc, char** argv);
