// The one reset of the client's process-wide state.
#include "client/client_state.h"

#include "client/backoff.h"
#include "client/command_line.h"
#include "client/configure.h"
#include "client/core_monitor.h"
#include "client/core_process.h"
#include "client/core_run.h"
#include "client/deadline.h"
#include "client/exchange.h"
#include "client/file_download.h"
#include "client/log.h"
#include "client/machine.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/running_check.h"
#include "client/settings.h"
#include "client/shutdown.h"
#include "platform/services.h"

void ResetClientState() {
  clientCommand = ClientCommand{};
  argumentCount = 0;
  argumentList = nullptr;
  startedAsService = false;
  useLocalDirectory = false;
  configureOnly = false;
  oneUnit = false;
  pauseAfterUnit = false;
  serviceMode = false;
  forceAssembly = false;
  artFlag = false;
  clientSubtype = 2;

  ResetSettings();
  programName = "clx5";
  serviceInstalledCheck = nullptr;

  ResetLog();
  ResetRetryBackoff();
  ForgetMachineDescription();
  ResetRunningCheck();
  ResetConfigure();
  ResetShutdown();

  workQueue = nullptr;
  sendingGuard = 0;
  firstPass = 1;
  queueServices = REAL_QUEUE_SERVICES;
  deadlineInterrupted = 0;
  unitInHand = -1;

  ResetCoreProcess();
  restartWithoutTermCheck = 0;
  assemblyForced = 0;
  corePaused = 0;
  pauseReason = 0;
  ClearProgress();

  defaultWorkServerPort = PRIMARY_ASSIGNMENT_PORT;
  serverTransport = nullptr;
  PlatformServicesReset();
}
