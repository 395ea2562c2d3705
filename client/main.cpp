// The process entry of the client program: a console start runs the client directly, a start
// by the service manager ("-svcstart") hands the process to the service dispatcher.
#include <cstdio>

#include "client/command_line.h"
#include "client/service.h"
#include "client/startup.h"
#include "platform/console_events.h"

int main(int argc, char** argv) {
  // Without its arguments the client would do what it was not asked to (work instead of
  // sending, run on after -oneunit): it stops.
  if (CopyArguments(argc, argv) != 0) {
    std::fprintf(stderr, "Fatal: no memory for the command line\n");
    return -1;
  }
  // Before any thread exists, so that every thread keeps the console signals blocked. In a
  // service, SIGTERM is the service manager's stop request and belongs to the dispatcher.
  PlatformConsoleEventsPrepare(startedAsService ? 0 : 1);
  if (startedAsService) {
    int error = ServiceStartDispatcher(ClientStart);
    if (error != 0) ServiceDebugMessage(" [Calyxa] StartServiceCtrlDispatcher (%i)\n", error);
  } else {
    ClientStart(argumentCount, argumentList);
  }
  return 0;
}
