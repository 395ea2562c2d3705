// Console control events: what the terminal, the login session and the system ask of a console
// program, as POSIX signals taken by one dedicated thread with sigwait (every other thread keeps
// them blocked): SIGINT is Ctrl-C, SIGQUIT Ctrl-Break, SIGHUP logoff (the terminal or the login
// session ended), SIGTERM system shutdown. Handlers run on that thread, the one installed last
// first, until one answers that it handled the event; when none does, the process ends with exit
// code 128 + the signal number, as the default handling of such a signal would. SIGPIPE is
// ignored process-wide (a closed peer is a failed send, never the end of the process).
#pragma once
#include <cstdint>

// The events, numbered as the system's console events are.
constexpr uint32_t CONSOLE_CTRL_C_EVENT = 0;    // SIGINT
constexpr uint32_t CONSOLE_BREAK_EVENT = 1;     // SIGQUIT
constexpr uint32_t CONSOLE_CLOSE_EVENT = 2;     // not raised here (a closed terminal is SIGHUP)
constexpr uint32_t CONSOLE_LOGOFF_EVENT = 5;    // SIGHUP
constexpr uint32_t CONSOLE_SHUTDOWN_EVENT = 6;  // SIGTERM

// A handler: 1 when it handled the event (no earlier-installed handler is asked), else 0.
typedef int (*PlatformConsoleHandler)(uint32_t event);

// Blocks the four signals in the calling thread, and so in every thread started after it, and
// ignores SIGPIPE. The process entry calls it before any thread exists. With `keepShutdown` 0,
// SIGTERM is left to whoever waits for it (a service manager's stop request) and never becomes a
// console event.
void PlatformConsoleEventsPrepare(int keepShutdown);
// Installs `handler` ahead of those installed before; the first call starts the event thread.
// 0; -1 for a null handler, a full table or a thread that cannot be started.
int PlatformConsoleHandlerAdd(PlatformConsoleHandler handler);
// The event a signal stands for, or -1 for a signal that is no console event.
int PlatformConsoleEventOf(int signal);
