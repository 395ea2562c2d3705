// Start-up of the client program: the way from the process entry to the client thread (console
// and service start alike), the settings loaded at start, the working directory and the banner.
#pragma once
#include <cstdint>

#include "client/command_line.h"

// Stack of the client thread: 5 MB.
constexpr uint64_t CLIENT_THREAD_STACK_SIZE = 5242880;
// One step of the starting thread's endless idle sleep, in milliseconds.
constexpr uint64_t IDLE_SLEEP_STEP_MS = 268435455;
// Longest launch directory the launch facts print.
constexpr uint32_t LAUNCH_DIRECTORY_MAX = 511;
// Registry value of the working directory (under REGISTRY_KEY_PATH); a value of this many bytes
// or more is refused.
extern const char* const DIRECTORY_VALUE;  // "DirName"
constexpr uint32_t DIRECTORY_VALUE_LIMIT = 999;

// Console start and service entry alike: `count` and `arguments` are the start request's (in a
// console start the command line itself). Runs the initialisation, starts the client thread and
// then sleeps for ever; returns only when a service cannot register its control handler.
void ClientStart(int count, char** arguments);
// The initialisation of the client, every step in order: 0, or the process ends; -1 only in a
// service after a bad command line (the shutdown has run, the service entry then returns).
int ClientInit(ClientCommand* command);
// Loads client.cfg into clientSettings (ReadSettings), obtains the user ID (asking the server
// when none is stored) and reads the machine ID. 0, or -1 when the file cannot be loaded, the
// proxy lacks host or port, or no user ID is had; SETTINGS_E_BAD_LINE when the file holds a line
// that cannot be read (see ReadSettings).
int LoadSettings();
// Looks up the working directory in the registry for `subtype` and changes to it: 0 when found
// (a failing directory change counts as found), -1 when not.
int LookUpWorkingDirectory(uint32_t subtype);

// The banner, to console and log without time stamps.
void PrintBanner();
// The edition name of `subtype` (with a blank before and after it), or null when it has none.
const char* EditionName(uint32_t subtype);
