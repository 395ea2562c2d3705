// The running-client check: a marker file under %TEMP%/clx/ named after the machine ID
// ("f1" to "f16") holds the process id and working directory of the client that runs with that
// machine ID, so that a second client with the same ID notices it and stops.
#pragma once

// Modes of CheckRunningClient.
constexpr int RUNNING_CHECK_START = 0;   // check for a live owner, then write the marker
constexpr int RUNNING_CHECK_WRITE = 1;   // write the marker without the check
constexpr int RUNNING_CHECK_REMOVE = 2;  // remove the marker

// Checks, writes or removes the marker for the machine ID in clientSettings. In
// RUNNING_CHECK_START, a marker naming another live process shows the conflict message, waits
// for a line from the console, removes the marker and ends the process with exit code 1.
void CheckRunningClient(int mode);
// Forgets the marker path (for tests).
void ResetRunningCheck();
