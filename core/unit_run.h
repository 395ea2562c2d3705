// Running one work unit as the client starts a core: the command line, the unit's files in the
// work directory, the stop and pause signals, the lifeline, checkpoints, and the exit code that
// is the core's whole answer. Every process of an mpiexec run takes part; process 0 alone reads
// and writes files and tells the others what it found.
#pragma once

#include "protocol/core_contract.h"

// Runs the unit the command line names and returns the exit code, one of the core contract's
// CORE_EXIT_ codes.
int CoreRunUnit(int argc, char** argv);
