// Start-up: from the process entry to the client thread. Everything here runs once, on the
// starting thread, before the client thread exists.
#include "client/startup.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_thread.h"
#include "client/configure.h"
#include "client/core_bundle.h"
#include "client/core_run.h"
#include "client/log.h"
#include "client/queue.h"
#include "client/queue_file.h"
#include "client/running_check.h"
#include "client/service.h"
#include "client/settings.h"
#include "client/shutdown.h"
#include "client/status.h"
#include "client/user_id.h"
#include "lib/alloc.h"
#include "lib/console.h"
#include "lib/os_file.h"
#include "lib/os_thread.h"
#include "lib/print.h"
#include "platform/console_events.h"
#include "platform/dir_lock.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "platform/replace_file.h"

const char* const DIRECTORY_VALUE = "DirName";

namespace {

constexpr int HASH_LINE_LENGTH = 79;

const char* const PROJECT_ADDRESS = "http://www.calyxa.example";

// The file in the working directory whose lock keeps a second client out.
const char* const LOCK_FILE_NAME = "clx.lock";

// Edition names by subtype 1 to 12; the client prints that of subtype 2.
const char* const EDITION_NAMES[] = {
    nullptr,
    " Graphical Edition ",        // 1
    " Console Edition ",          // 2
    " Desktop Edition ",          // 3
    " Screen Saver Edition ",     // 4
    " Internal Test Edition ",    // 5
    " Multi-Processor Edition ",  // 6
    " Cluster Edition ",          // 7
    " Graphics Card Edition ",    // 8
    " Server Edition ",           // 9
    nullptr,                      // 10
    nullptr,                      // 11
    nullptr,                      // 12
};

// The bad-argument path: hints, one key, then the shutdown as for signal 2.
void BadArguments() {
  ConsolePrint("Bad Argument(s) received\n\n");
  PrintUsage();
  ConsolePrint("Please note the above recognized flags and try again.\n");
  ConsolePrint("Press any key to exit.\n");
  uint8_t key = 0;
  VarnConsoleRead(&key, 1, VARN_CONSOLE_KEYS);
  ShutdownSignalHandler(2);
}

// In a service, the program's directory becomes the working directory: true when it did.
bool EnterProgramDirectory() {
  const char* program = argumentCount > 0 && argumentList[0] != nullptr ? argumentList[0] : "";
  const char* last = strrchr(program, '/');
  if (last == nullptr) {
    ConsolePrint("Unexpected service name.\n");
    return false;
  }
  char directory[VARN_PATH_MAX + 1];
  size_t length = static_cast<size_t>(last - program);
  if (length == 0) length = 1;  // the root directory keeps its "/"
  if (length > VARN_PATH_MAX) return false;
  memcpy(directory, program, length);
  directory[length] = '\0';
  return VarnChangeDirectory(directory) == 0;
}

void PrintLaunchFacts(bool enteredDirectory) {
  char directory[LAUNCH_DIRECTORY_MAX + 1];
  bool haveDirectory = getcwd(directory, sizeof directory) != nullptr;
  if (haveDirectory) PrintMessage(LOG_ALWAYS, "Launch directory: %s\n", directory);
  const char* program = argumentCount > 0 && argumentList[0] != nullptr ? argumentList[0] : "";
  PrintMessage(LOG_ALWAYS, startedAsService ? "Service: %s\n" : "Executable: %s\n", program);
  LogLineBegin();
  if (argumentCount > 1) {
    PrintMessage(LOG_ALWAYS, "Arguments: ");
    for (int i = 1; i < argumentCount; ++i) PrintMessage(LOG_ALWAYS, "%s ", argumentList[i]);
  }
  PrintMessage(LOG_ALWAYS, "\n\n");
  LogLineEnd();
  if (startedAsService) {
    PrintMessage(LOG_ALWAYS, "Launched as a service.\n");
    if (getcwd(directory, sizeof directory) == nullptr) directory[0] = '\0';
    PrintMessage(LOG_ALWAYS,
                 enteredDirectory ? "Entered %s to do work.\n\n"
                                  : "Could not enter %s! Working in launch directory.\n\n",
                 directory);
  }
}

void PrintAssemblyWarning() {
  PrintMessage(LOG_ALWAYS,
               "Warning:\n"
               " By using the -forceasm flag, you are overriding\n"
               " safeguards in the program. If you did not intend to\n"
               " do this, please restart the program without -forceasm.\n"
               " If work units are not completing fully (and particularly\n"
               " if your machine is overclocked), then please discontinue\n"
               " use of the flag.\n\n");
}

// A client.cfg that is there but is no regular file (a directory, say) can be neither read nor
// replaced: the client stops instead of asking for settings it can never keep.
void RefuseIrregularConfiguration() {
  VarnFileInfo info;
  if (VarnFileGetInfo(&info, CONFIG_FILE_NAME) != 0 || info.type == VARN_FILE_TYPE_REGULAR) return;
  LogMessage(3, "Fatal: %s is not a regular file. Remove it or put the configuration there.\n",
             CONFIG_FILE_NAME);
  std::exit(-1);
}

// A missing configuration: defaults, then a note (service) or the dialogue (console). A
// configuration that cannot be read whole stops the client, unless the dialogue is asked for.
void EnsureConfiguration(ClientCommand* command) {
  RefuseIrregularConfiguration();
  const int loaded = LoadSettings();
  if (loaded == SETTINGS_E_BAD_LINE) {
    if (command->mode != MODE_CONFIGURE) {
      LogMessage(3,
                 "Fatal: %s cannot be read past line %u. Correct that line, or run %.30s -config "
                 "to configure anew (your file is kept in %s).\n",
                 CONFIG_FILE_NAME, static_cast<unsigned>(configBadLine), programName,
                 CONFIG_COPY_NAME);
      std::exit(-1);
    }
    // Asked for: the dialogue starts from what was read and writes the file anew.
    configBadLine = 0;
  } else if (loaded == -1) {
    WriteDefaultSettings();
    if (serviceMode) {
      PlatformMessageBox("Service Message",
                         "No Configuration information found. If at some time you would like "
                         "to customize the Configuration, run Calyxa with the -config flag and "
                         "without the -service flag.");
      LoadSettings();
    } else {
      command->mode = MODE_CONFIGURE;
    }
  }
  if (command->mode != MODE_CONFIGURE) return;
  for (;;) {
    LogMessage(LOG_ALWAYS, "Configuring Calyxa...\n\n");
    const bool inputEnded = ConfigureInteractively() != 0;
    LogMessage(LOG_ALWAYS, "\n");
    if (LoadSettings() == 0) break;
    // Without more input, asking again would only repeat the same answers for ever.
    if (inputEnded) {
      LogMessage(3, "Fatal: The configuration cannot be loaded and the input has ended.\n");
      std::exit(-1);
    }
    configBadLine = 0;
  }
  if (configureOnly) {
    LogMessage(3, "-configonly flag given, so exiting.\n");
    RequestShutdown();
  }
}

// The working directory as text, for messages ("." when it cannot be read).
void CurrentDirectory(char* directory, size_t size) {
  if (getcwd(directory, size) == nullptr) snprintf(directory, size, ".");
}

// One client per directory: the lock on clx.lock is held for the life of the process. A second
// client stops here, before it has opened the log or touched any file of the first.
void LockWorkingDirectory() {
  const int error = PlatformDirectoryLock(LOCK_FILE_NAME);
  if (error == 0) return;
  char directory[VARN_PATH_MAX + 1];
  CurrentDirectory(directory, sizeof directory);
  if (error == PLATFORM_LOCK_HELD) {
    ConsolePrint(
        "\nAnother client is running in %s (it holds %s/%s).\nThis one stops; stop that one "
        "first, or give this one a directory of its own.\n",
        directory, directory, LOCK_FILE_NAME);
    std::exit(1);
  }
  ConsolePrint("+ Cannot work in %s: %s/%s: %s, exiting.\n", directory, directory, LOCK_FILE_NAME,
               strerror(error));
  std::exit(-1);
}

// The work directory, made when it is missing; a client that cannot use it stops, naming it and
// the system's reason.
void PrepareWorkDirectory() {
  VarnDir dir;
  memset(&dir, 0, sizeof dir);
  int error = 0;
  if (VarnDirOpen(&dir, WORK_DIR, VARN_DIR_MODE_EXISTS) == 0) {
    if (access(WORK_DIR, W_OK | X_OK) == 0) return;
    error = errno;
  } else {
    LogMessage(3, "Work directory not found. Creating...\n");
    memset(&dir, 0, sizeof dir);
    errno = 0;
    if (VarnDirOpen(&dir, WORK_DIR, VARN_DIR_MODE_CREATE) == 0) return;
    error = errno != 0 ? errno : EIO;
  }
  char directory[VARN_PATH_MAX + 1];
  CurrentDirectory(directory, sizeof directory);
  LogMessage(2, "+ Could not access or create work directory %s/%s: %s, exiting.\n", directory,
             WORK_DIR, strerror(error));
  std::exit(-1);
}

// The files the client saves by replacement: the queue, the configuration and core programs.
bool IsReplacedFile(const char* name) {
  if (strcmp(name, QUEUE_FILE_NAME) == 0 || strcmp(name, CONFIG_FILE_NAME) == 0) return true;
  if (strncmp(name, "ClxCore_", 8) != 0) return false;
  const char* digits = name + 8;
  const char* end = digits;
  while (isxdigit(static_cast<unsigned char>(*end))) end++;
  return end > digits && strcmp(end, ".exe") == 0;
}

// The data files of units in the work directory, "wudata_NN.dat", which are written by
// replacement while they download.
bool IsUnitDataFile(const char* name) {
  return strlen(name) == 13 && strncmp(name, "wudata_", 7) == 0 &&
         isdigit(static_cast<unsigned char>(name[7])) &&
         isdigit(static_cast<unsigned char>(name[8])) && strcmp(name + 9, ".dat") == 0;
}

// Saves and downloads cut short by a kill leave their temporary files beside the file; they go
// at start, once no other client works in this directory.
void RemoveSaveLeftovers() {
  int removed = PlatformRemoveReplacementLeftovers(".", IsReplacedFile);
  int downloads = PlatformRemoveReplacementLeftovers(WORK_DIR, IsUnitDataFile);
  if (downloads > 0) removed = removed > 0 ? removed + downloads : downloads;
  if (removed > 0) LogMessage(3, "Removed %d unfinished save(s) left by an earlier run\n", removed);
}

// A queue.dat that exists but cannot be loaded is kept aside, with the result files of its
// units, so that the new queue's units never overwrite them.
void KeepDamagedQueue() {
  VarnFile file;
  memset(&file, 0, sizeof file);
  if (VarnFileOpen(&file, QUEUE_FILE_NAME, VARN_FILE_MODE_EXISTS, VARN_FILE_LOCK_NONE) != 0) return;
  char kept[VARN_PATH_MAX + 16];
  if (PlatformKeepAside(QUEUE_FILE_NAME, ".bad", kept, sizeof kept) != 0) {
    LogMessage(3, "- Could not keep the damaged work queue file aside\n");
    return;
  }
  LogMessage(3, "- Damaged work queue file kept as %s\n", kept);
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) {
    char result[64];
    snprintf(result, sizeof result, "%swuresults_%02u.dat", WORK_DIR, p);
    memset(&file, 0, sizeof file);
    if (VarnFileOpen(&file, result, VARN_FILE_MODE_EXISTS, VARN_FILE_LOCK_NONE) != 0) continue;
    if (PlatformKeepAside(result, ".bad", kept, sizeof kept) == 0)
      LogMessage(3, "- Result of a unit the queue no longer knows kept as %s\n", kept);
    else
      LogMessage(3, "- Could not keep %s aside\n", result);
  }
}

void PrepareQueue() {
  workQueue = LoadQueue();
  if (workQueue == nullptr) {
    KeepDamagedQueue();
    LogMessage(3, "Could not open work queue, generating new queue...\n");
    workQueue = CreateQueue();
    if (workQueue == nullptr || SaveQueue(workQueue) != 0) {
      LogMessage(3, "Fatal: Could not save work queue to disk\n");
      std::exit(-1);
    }
  }
  CleanQueue(workQueue);
}

}  // namespace

void ClientStart(int count, char** arguments) {
  if (startedAsService) {
    if (ServiceRegister() != 1) return;
    if (AppendArguments(count, arguments) != 0) {
      ServiceDebugMessage(" [Calyxa] No memory for the service's %i arguments\n", count);
      return;
    }
  } else if (arguments != argumentList && CopyArguments(count, arguments) != 0) {
    std::fprintf(stderr, "Fatal: no memory for the command line\n");
    return;
  }
  SetProgramName(argumentCount > 0 ? argumentList[0] : nullptr);
  clientCommand.mode = MODE_WORK;
  console_output = true;
  if (serviceInstalledCheck == nullptr) serviceInstalledCheck = ServiceInstalled;
  if (!startedAsService) PlatformConsoleHandlerAdd(ConsoleCtrlHandler);

  if (ClientInit(&clientCommand) != 0) return;

  if (VarnThreadBegin(nullptr, ClientThreadMain, &clientCommand, CLIENT_THREAD_STACK_SIZE) != 0) {
    LogMessage(3, "Error starting client thread\n");
    std::exit(-1);
  }
  if (startedAsService) ServiceRunning();
  for (;;) VarnSleep(IDLE_SLEEP_STEP_MS);
}

int ClientInit(ClientCommand* command) {
  if (startedAsService) useLocalDirectory = true;
  clientSubtype = 2;
  if (ParseArguments(argumentCount, argumentList, command) == -1) {
    BadArguments();
    return -1;  // only a service comes back from the shutdown
  }
  if (!useLocalDirectory && LookUpWorkingDirectory(clientSubtype) != 0)
    ConsolePrint("No directory settings found in registry. Using current directory...\n");
  bool enteredDirectory = startedAsService && EnterProgramDirectory();
  LockWorkingDirectory();

  OpenLog();
  PrintBanner();
  PrintLaunchFacts(enteredDirectory);
  if (forceAssembly) PrintAssemblyWarning();
  char fingerprint[CORE_KEY_FINGERPRINT_SIZE];
  CoreKeyFingerprint(fingerprint, sizeof fingerprint);
  LogMessage(3, "- Core signing key trusted: %s\n", fingerprint);
  // Before anything is asked of a server: a directory the client cannot work in stops it here.
  PrepareWorkDirectory();

  EnsureConfiguration(command);
  CheckRunningClient(RUNNING_CHECK_START);
  RemoveSaveLeftovers();
  if (FileHasData(STATUS_PAGE_NAME) != 0) WriteStatusPage();
  PrepareQueue();
  command->ready = 1;
  return 0;
}

int LoadSettings() {
  int result = ReadSettings();
  if (result != 0) return result;
  if (ObtainUserId(&clientSettings) != 0) return -1;
  return ReadMachineId();
}

int LookUpWorkingDirectory(uint32_t subtype) {
  if (subtype == 5) return 0;
  if (subtype != 1 && subtype != 2 && subtype != 4) return -1;
  RegistryKey key;
  memset(&key, 0, sizeof key);
  if (RegistryOpenKey(&key, REGISTRY_CURRENT_USER, REGISTRY_KEY_PATH, REGISTRY_READ) != 0)
    return -1;
  char directory[DIRECTORY_VALUE_LIMIT + 1];
  uint32_t type = 0;
  uint32_t size = sizeof directory;
  int result = RegistryQueryValue(&key, DIRECTORY_VALUE, &type, directory, &size);
  RegistryCloseKey(&key);
  if (result != 0 || type != REGISTRY_SZ || size >= DIRECTORY_VALUE_LIMIT) return -1;
  directory[size < sizeof directory ? size : sizeof directory - 1] = '\0';
  if (VarnChangeDirectory(directory) != 0) {
    // A directory that cannot be entered still counts as found: the client works where it is.
  }
  return 0;
}

const char* EditionName(uint32_t subtype) {
  constexpr uint32_t count = sizeof EDITION_NAMES / sizeof EDITION_NAMES[0];
  return subtype < count ? EDITION_NAMES[subtype] : nullptr;
}

void PrintBanner() {
  char hashes[HASH_LINE_LENGTH + 1];
  memset(hashes, '#', HASH_LINE_LENGTH);
  hashes[HASH_LINE_LENGTH] = '\0';

  // "\n", 79 "#", "\n": the name goes in after "\n#" and never reaches the final "#".
  char edition[HASH_LINE_LENGTH + 3];
  snprintf(edition, sizeof edition, "\n%s\n", hashes);
  const char* name = EditionName(clientSubtype);
  if (name != nullptr) {
    size_t length = strlen(name);
    if (length > HASH_LINE_LENGTH - 2) length = HASH_LINE_LENGTH - 2;
    memcpy(edition + 2, name, length);
    edition[2 + length] = '#';
  }
  PrintMessage(LOG_ALWAYS, "%s", edition);
  PrintMessage(LOG_ALWAYS, "%s\n", hashes);
  PrintMessage(LOG_ALWAYS, "                       Calyxa Client Version %s\n",
               CLIENT_VERSION_NAME);
  PrintMessage(LOG_ALWAYS, "\n");
  PrintMessage(LOG_ALWAYS, "%26s%s\n", "", PROJECT_ADDRESS);
  PrintMessage(LOG_ALWAYS, "\n");
  PrintMessage(LOG_ALWAYS, "%s\n%s\n", hashes, hashes);
  PrintMessage(LOG_ALWAYS, "\n");
}
