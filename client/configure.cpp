// The interactive configuration: a fixed dialogue on the console that offers each setting's
// current value as the default and writes client.cfg. It talks to the console only, never to
// the log (the service installation's own messages excepted).
#include "client/configure.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "client/log.h"
#include "client/password.h"
#include "client/service.h"
#include "client/settings.h"
#include "client/status.h"
#include "lib/alloc.h"
#include "lib/config.h"
#include "lib/console.h"
#include "lib/print.h"
#include "lib/text.h"
#include "platform/services.h"

namespace {

// Room for a formatted question.
constexpr uint32_t PROMPT_SIZE = 512;
// Memory below this many megabytes is raised to it when the machine has more.
constexpr uint64_t MEMORY_FLOOR_MB = 64;
// `core` `priority` for low; idle is 0.
const char* const PRIORITY_LOW = "96";
const char* const PRIORITY_IDLE = "0";
// `clienttype` `type` values the dialogue knows: the batch type and advanced methods.
constexpr int64_t CLIENT_TYPE_BATCH = 2;
constexpr int64_t CLIENT_TYPE_ADVANCED = 3;

const char* Get(ConfigKeyId id) { return ConfigGet(id); }

void Set(ConfigKeyId id, const char* value) { ConfigSet(id, value); }

// The stored value, or null when it is missing or empty.
const char* Stored(ConfigKeyId id) {
  const char* value = Get(id);
  return value != nullptr && value[0] != 0 ? value : nullptr;
}

// The stored value, or the key's fallback when it is missing or empty.
const char* StoredOr(ConfigKeyId id) {
  const char* value = Stored(id);
  return value != nullptr ? value : CONFIG_KEYS[id].fallback;
}

bool BeginsWith(const char* text, const char* prefix) {
  return text != nullptr && VarnStrCompare(text, prefix, VarnStrLen(prefix)) == 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the decimal number that `text` begins with (after blanks and a sign): 0 without
// digits or beyond the 64-bit range.
int64_t DecimalValue(const char* text) {
  int64_t value = 0;
  if (text == nullptr || VarnStringToDecimal(&value, nullptr, text) != 0) return 0;
  return value;
}

// A whole answer that is a decimal number within [low, high].
bool NumberWithin(const char* answer, int64_t low, int64_t high) {
  if (answer[0] == 0 || IsDecimalNumber(answer) == 0) return false;
  int64_t value = DecimalValue(answer);
  return value >= low && value <= high;
}

// The dialogue's state: set once the input has ended during it.
struct ConfigureState {
  bool inputEnded = false;
};
ConfigureState state;

// Reads a line of the answer into `answer` (`size` bytes); the end of input is empty.
void ReadAnswer(char* answer, uint32_t size, uint32_t mode) {
  if (VarnConsoleReadLine(answer, size, mode) < 0) {
    answer[0] = 0;
    state.inputEnded = true;
  }
}

// Prints the question and reads the answer (ANSWER_SIZE bytes); the end of input is empty.
void AskV(char* answer, const char* format, va_list arguments) {
  VarnPrintV(format, arguments);
  ReadAnswer(answer, ANSWER_SIZE, VARN_CONSOLE_STDIN);
}

void Ask(char* answer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AskV(answer, format, arguments);
  va_end(arguments);
}

// Asks the key's question with its stored value; when none is stored, its question without a
// value, or (when it has none) the question with the fallback.
void AskShowing(char* answer, ConfigKeyId id) {
  const ConfigKey& row = CONFIG_KEYS[id];
  const char* current = Stored(id);
  if (current == nullptr && row.bareQuestion != nullptr)
    Ask(answer, row.bareQuestion);
  else
    Ask(answer, row.question, current != nullptr ? current : row.fallback);
}

// Asks the question until the answer is empty or one of the two options.
void AskChoice(char* answer, const char* first, const char* second, const char* format, ...) {
  char prompt[PROMPT_SIZE];
  va_list arguments;
  va_start(arguments, format);
  VarnPrintStringV(prompt, sizeof prompt, format, arguments);
  va_end(arguments);
  do Ask(answer, "%.*s", static_cast<int>(sizeof prompt), prompt);
  while (CheckAnswer(answer, 2, first, second) == 0);
}

// The key's yes/no question with its current value (or its fallback, "no"); a non-empty answer
// is stored.
void AskYesNo(ConfigKeyId id) {
  char answer[ANSWER_SIZE];
  AskChoice(answer, "yes", "no", CONFIG_KEYS[id].question, StoredOr(id));
  if (answer[0] != 0) Set(id, answer);
}

}  // namespace

int CheckAnswer(char* answer, int count, ...) {
  if (answer == nullptr || answer[0] == 0) return 1;
  uint64_t length = VarnStrLen(answer);
  va_list options;
  va_start(options, count);
  for (int i = 0; i < count; ++i) {
    const char* option = va_arg(options, const char*);
    bool match;
    if (length == 1) {
      match = Lower(answer[0]) == option[0];
    } else {
      uint64_t optionLength = VarnStrLen(option);
      match = length >= optionLength;
      for (uint64_t j = 0; match && j < optionLength; ++j)
        match = Lower(answer[j]) == Lower(option[j]);
    }
    if (match) {
      va_end(options);
      VarnStrCopy(answer, option, ANSWER_SIZE);
      return 1;
    }
  }
  va_end(options);
  VarnPrint("Answer given is not valid. Please enter one of the listed options.\n");
  return 0;
}

int IsPrintableText(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    if (*p < 32 || *p >= 127) return 0;
  return 1;
}

int SpacesToUnderscores(char* text) {
  int changed = 0;
  for (char* p = text; *p != 0; ++p)
    if (*p == ' ') {
      *p = '_';
      changed = 1;
    }
  return changed;
}

void PasskeyMask(char* out, size_t size, const char* passkey) {
  if (out == nullptr || size == 0) return;
  uint64_t length = VarnStrLen(passkey);
  if (length > ANSWER_SIZE - 1) length = ANSWER_SIZE - 1;
  if (length > size - 1) length = size - 1;
  for (uint64_t i = 0; i < length; ++i) out[i] = '*';
  out[length] = 0;
}

void AskIdentity() {
  char answer[ANSWER_SIZE];
  for (;;) {
    AskShowing(answer, CFG_USERNAME);
    if (answer[0] == 0) break;
    if (IsPrintableText(answer) == 0) {
      VarnPrint(
          "\nInvalid user name entered. Please enter one containing only letters,\n"
          "numbers, and standard punctuation.\n");
      continue;
    }
    if (SpacesToUnderscores(answer) != 0)
      VarnPrint("Spaces have been converted to underscores (%.63s).\n", answer);
    Set(CFG_USERNAME, answer);
    break;
  }

  for (;;) {
    AskShowing(answer, CFG_TEAM);
    if (answer[0] == 0) break;
    if (IsDecimalNumber(answer) == 0) {
      VarnPrint("Invalid team number entered. Please enter only a number or just press enter.\n");
      continue;
    }
    Set(CFG_TEAM, answer);
    break;
  }

  for (;;) {
    const char* passkey = Stored(CFG_PASSKEY);
    if (passkey != nullptr) {
      char mask[ANSWER_SIZE];
      PasskeyMask(mask, sizeof mask, passkey);
      Ask(answer, CONFIG_KEYS[CFG_PASSKEY].question, mask);
    } else {
      Ask(answer, CONFIG_KEYS[CFG_PASSKEY].bareQuestion);
    }
    if (answer[0] == 0) break;
    if (VarnStrLen(answer) != PASSKEY_LENGTH) {
      VarnPrint("Invalid passkey entered. Please double check it or just press enter.\n");
      continue;
    }
    Set(CFG_PASSKEY, answer);
    break;
  }
  SaveClientConfig();
}

void AskServiceMode() {
  char answer[ANSWER_SIZE];
  if (ManageService(SERVICE_TASK_QUERY) == 1) {
    AskChoice(answer, "yes", "no",
              "Do not launch this program automatically, remove the service (no/yes) [no]? ");
    if (BeginsWith(answer, "yes")) ManageService(SERVICE_TASK_REMOVE);
    return;
  }
  AskChoice(answer, "yes", "no",
            "Launch automatically at machine startup, installing this as a\n"
            " service (yes/no) [no]? ");
  if (!BeginsWith(answer, "yes")) return;
  if (ManageService(SERVICE_TASK_INSTALL) == 1) {
    char directory[4096];
    if (getcwd(directory, sizeof directory) == nullptr) directory[0] = 0;
    PrintMessage(LOG_ALWAYS,
                 "\nThe program will continue in non-service mode now, working in %s.\n",
                 directory);
    PrintMessage(LOG_ALWAYS,
                 "The next time the computer is starts up, you should see work automatically\n");
    PrintMessage(LOG_ALWAYS,
                 "continue there. Note that when this service is running, you should not try\n");
    PrintMessage(LOG_ALWAYS, "to manually run Calyxa from that directory at the same time.\n\n");
  } else {
    VarnPrint("\nThe program will continue now without having installed itself as a service.\n");
    VarnPrint(
        "You may bring up this Configuration later by starting the program with\n"
        "the -configonly flag.\n\n");
  }
}

void AskNetworking() {
  char answer[ANSWER_SIZE];
  if (ManageService(SERVICE_TASK_QUERY) != 1) AskYesNo(CFG_ASKNET);

  AskChoice(answer, "yes", "no", CONFIG_KEYS[CFG_PROXY_ACTIVE].question,
            StoredOr(CFG_PROXY_ACTIVE));
  if (answer[0] != 0) Set(CFG_PROXY_ACTIVE, answer);

  if (BeginsWith(Get(CFG_PROXY_ACTIVE), "yes")) {
    AskShowing(answer, CFG_PROXY_HOST);
    if (answer[0] != 0) Set(CFG_PROXY_HOST, answer);

    AskShowing(answer, CFG_PROXY_PORT);
    if (answer[0] != 0) Set(CFG_PROXY_PORT, answer);

    const ConfigKey& usePassword = CONFIG_KEYS[CFG_PROXY_USEPASSWD];
    if (Stored(CFG_PROXY_USEPASSWD) != nullptr)
      AskChoice(answer, "yes", "no", usePassword.question, Stored(CFG_PROXY_USEPASSWD));
    else
      AskChoice(answer, "yes", "no", usePassword.bareQuestion);
    if (answer[0] != 0) Set(CFG_PROXY_USEPASSWD, answer);

    if (BeginsWith(Get(CFG_PROXY_USEPASSWD), "y")) {
      AskShowing(answer, CFG_PROXY_NAME);
      if (answer[0] != 0) Set(CFG_PROXY_NAME, answer);

      if (Stored(CFG_PROXY_NAME) != nullptr) {
        // The password is read without echo and kept only scrambled; the clear text is wiped.
        char password[ANSWER_SIZE];
        VarnMemSet(password, sizeof password, 0);
        VarnPrint("%.63s", CONFIG_KEYS[CFG_PROXY_PASSWD].bareQuestion);
        ReadAnswer(password, PROXY_PASSWORD_INPUT_SIZE, VARN_CONSOLE_KEYS);
        if (ScramblePassword(password, sizeof password) == 0) Set(CFG_PROXY_PASSWD, password);
        VarnMemSet(password, sizeof password, 0);
      } else {
        Set(CFG_PROXY_PASSWD, "");
      }
    }
  }

  const ConfigKey& bigPackets = CONFIG_KEYS[CFG_BIGPACKETS];
  const char* packets = Get(CFG_BIGPACKETS);
  if (packets == nullptr || BeginsWith(packets, "y") || BeginsWith(packets, "no"))
    packets = bigPackets.fallback;
  char prompt[PROMPT_SIZE];
  VarnPrintString(prompt, sizeof prompt, bigPackets.question, packets);
  do Ask(answer, "%.*s", static_cast<int>(sizeof prompt), prompt);
  while (CheckAnswer(answer, 3, "small", "normal", "big") == 0);
  if (answer[0] != 0) Set(CFG_BIGPACKETS, answer);
  SaveClientConfig();
}

void AskAdvancedOptions() {
  char answer[ANSWER_SIZE];
  AskChoice(answer, "yes", "no", "Change advanced options (yes/no) [no]? ");
  if (answer[0] == 0 || Lower(answer[0]) == 'n') return;

  const char* priority = DecimalValue(StoredOr(CFG_PRIORITY)) != 0 ? "low" : "idle";
  AskChoice(answer, "idle", "low", CONFIG_KEYS[CFG_PRIORITY].question, priority);
  if (answer[0] != 0) Set(CFG_PRIORITY, BeginsWith(answer, "low") ? PRIORITY_LOW : PRIORITY_IDLE);

  const ConfigKey& cpuUsage = CONFIG_KEYS[CFG_CPUUSAGE];
  AskShowing(answer, CFG_CPUUSAGE);
  if (answer[0] != 0) {
    int64_t value = DecimalValue(answer);
    Set(CFG_CPUUSAGE, value < cpuUsage.low || value > cpuUsage.high ? cpuUsage.fallback : answer);
  }

  AskYesNo(CFG_DISABLEASSEMBLY);
  AskYesNo(CFG_BATTERY);

  const ConfigKey& checkpoint = CONFIG_KEYS[CFG_CHECKPOINT];
  for (;;) {
    Ask(answer, checkpoint.question, static_cast<uint32_t>(checkpoint.low),
        static_cast<uint32_t>(checkpoint.high), StoredOr(CFG_CHECKPOINT));
    if (answer[0] == 0) break;
    if (NumberWithin(answer, checkpoint.low, checkpoint.high)) {
      Set(CFG_CHECKPOINT, answer);
      break;
    }
    VarnPrint(
        "Invalid value entered. Please enter an integer between %u and %u or just press "
        "enter.\n",
        static_cast<uint32_t>(checkpoint.low), static_cast<uint32_t>(checkpoint.high));
  }

  // The memory offered is what the client reports: the stored value when it is a number and
  // the machine's memory is known, else the machine's memory.
  uint64_t available = platformServices.memorySize() / 1048576;
  const char* stored = Stored(CFG_MEMORY);
  uint64_t reported = stored != nullptr && IsDecimalNumber(stored) != 0 && available != 0
                          ? static_cast<uint64_t>(DecimalValue(stored))
                          : available;
  bool memoryAnswered = false;
  for (;;) {
    if (available != 0)
      Ask(answer, CONFIG_KEYS[CFG_MEMORY].question, available, reported);
    else
      Ask(answer, CONFIG_KEYS[CFG_MEMORY].bareQuestion);
    if (answer[0] == 0) break;
    if (IsDecimalNumber(answer) == 0) {
      VarnPrint("Invalid value entered. Please enter an integer.\n");
      continue;
    }
    if (static_cast<uint64_t>(DecimalValue(answer)) < MEMORY_FLOOR_MB &&
        available > MEMORY_FLOOR_MB) {
      VarnStrCopy(answer, "64", sizeof answer);
      VarnPrint("Is low... units commonly take %.63s.\n", answer);
    }
    Set(CFG_MEMORY, answer);
    memoryAnswered = true;
    break;
  }

  int64_t type = DecimalValue(StoredOr(CFG_TYPE));
  if (memoryAnswered) {
    if (type == CLIENT_TYPE_BATCH) type = 0;
    char text[24];
    VarnPrintString(text, sizeof text, "%j", type);
    Set(CFG_TYPE, text);
  }
  if (type == CLIENT_TYPE_BATCH) {
    AskYesNo(CFG_NONET);
  } else {
    AskChoice(answer, "no", "yes", CONFIG_KEYS[CFG_TYPE].question,
              type == CLIENT_TYPE_ADVANCED ? "yes" : "no");
    if (Lower(answer[0]) == 'y')
      Set(CFG_TYPE, "3");
    else if (Lower(answer[0]) == 'n' && type == CLIENT_TYPE_ADVANCED)
      Set(CFG_TYPE, CONFIG_KEYS[CFG_TYPE].fallback);
  }

  AskYesNo(CFG_IGNOREDEADLINES);

  const ConfigKey& machine = CONFIG_KEYS[CFG_MACHINEID];
  for (;;) {
    AskShowing(answer, CFG_MACHINEID);
    if (answer[0] == 0) break;
    if (NumberWithin(answer, machine.low, machine.high)) {
      Set(CFG_MACHINEID, answer);
      break;
    }
  }
  SaveClientConfig();
}

int ConfigureInteractively() {
  state.inputEnded = false;
  VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME);
  AskIdentity();
  AskServiceMode();
  AskNetworking();
  AskAdvancedOptions();
  uint64_t userId = clientSettings.userId;
  if (userId == 0) LoadUserId(&userId);
  srand(static_cast<unsigned>(userId & 0xFFFFFFFFu));
  VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME);
  WriteStatusPage();
  return state.inputEnded ? -1 : 0;
}

void ResetConfigure() { state = {}; }
