// The interactive configuration: a fixed dialogue on the console that offers each setting's
// current value as the default and writes client.cfg. It talks to the console only, never to
// the log (the service installation's own messages excepted).
#include "client/configure.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "client/password.h"
#include "client/service.h"
#include "client/settings.h"
#include "client/status.h"
#include "client/log.h"
#include "lib/alloc.h"
#include "lib/config.h"
#include "lib/console.h"
#include "lib/print.h"
#include "lib/text.h"
#include "platform/memsize.h"

namespace {

// Room for a formatted question.
constexpr uint32_t PROMPT_SIZE = 512;
// Longest decimal number the validators accept.
constexpr uint64_t DECIMAL_DIGITS_MAX = 12;
// Memory below this many megabytes is raised to it when the machine has more.
constexpr uint64_t MEMORY_FLOOR_MB = 64;
// Bounds of the CPU usage; the value stored for one outside them.
constexpr int64_t CPU_USAGE_MIN = 5;
constexpr int64_t CPU_USAGE_MAX = 100;
// `core` `priority` for low; idle is 0.
const char *const PRIORITY_LOW = "96";
const char *const PRIORITY_IDLE = "0";
// `clienttype` `type` values the dialogue knows: the batch type and advanced methods.
constexpr int64_t CLIENT_TYPE_BATCH = 2;
constexpr int64_t CLIENT_TYPE_ADVANCED = 3;

const char *Get(const char *section, const char *key) {
  return VarnConfigGet(&clientConfig, section, key);
}

void Set(const char *section, const char *key, const char *value) {
  VarnConfigSet(&clientConfig, section, key, value);
}

// The stored value, or null when it is missing or empty.
const char *Stored(const char *section, const char *key) {
  const char *value = Get(section, key);
  return value != nullptr && value[0] != 0 ? value : nullptr;
}

// The stored value, or `fallback` when it is missing or empty.
const char *StoredOr(const char *section, const char *key, const char *fallback) {
  const char *value = Stored(section, key);
  return value != nullptr ? value : fallback;
}

bool BeginsWith(const char *text, const char *prefix) {
  return text != nullptr && VarnStrCompare(text, prefix, VarnStrLen(prefix)) == 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the decimal number that `text` begins with (after blanks and a sign), as a
// reader of whole numbers takes it: 0 without digits; held within +-10^13.
int64_t DecimalValue(const char *text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    if (value < 10000000000000LL) value = value * 10 + (*text - '0');
  return negative ? -value : value;
}

// A whole answer that is a decimal number within [low, high].
bool NumberWithin(const char *answer, int64_t low, int64_t high) {
  if (answer[0] == 0 || IsDecimalNumber(answer) == 0) return false;
  int64_t value = DecimalValue(answer);
  return value >= low && value <= high;
}

// Set once the input has ended during the dialogue.
bool inputEnded = false;

// Reads a line of the answer into `answer` (`size` bytes); the end of input is empty.
void ReadAnswer(char *answer, uint32_t size, uint32_t mode) {
  if (VarnConsoleReadLine(answer, size, mode) < 0) {
    answer[0] = 0;
    inputEnded = true;
  }
}

// Prints the question and reads the answer (ANSWER_SIZE bytes); the end of input is empty.
void AskV(char *answer, const char *format, va_list arguments) {
  VarnPrintV(format, arguments);
  ReadAnswer(answer, ANSWER_SIZE, VARN_CONSOLE_STDIN);
}

void Ask(char *answer, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  AskV(answer, format, arguments);
  va_end(arguments);
}

// Asks `withValue` with the stored value of `section` `key`, or `withoutValue` when none is
// stored.
void AskShowing(char *answer, const char *section, const char *key, const char *withValue,
                const char *withoutValue) {
  const char *current = Stored(section, key);
  if (current != nullptr)
    Ask(answer, withValue, current);
  else
    Ask(answer, withoutValue);
}

// Asks the question until the answer is empty or one of the two options.
void AskChoice(char *answer, const char *first, const char *second, const char *format, ...) {
  char prompt[PROMPT_SIZE];
  va_list arguments;
  va_start(arguments, format);
  VarnPrintStringV(prompt, sizeof prompt, format, arguments);
  va_end(arguments);
  do Ask(answer, "%.*s", static_cast<int>(sizeof prompt), prompt);
  while (CheckAnswer(answer, 2, first, second) == 0);
}

// A yes/no question whose current value (or "no") is shown with "%.5s"; a non-empty answer is
// stored in `section` `key`.
void AskYesNo(const char *section, const char *key, const char *format) {
  char answer[ANSWER_SIZE];
  AskChoice(answer, "yes", "no", format, StoredOr(section, key, "no"));
  if (answer[0] != 0) Set(section, key, answer);
}

}  // namespace

int CheckAnswer(char *answer, int count, ...) {
  if (answer == nullptr || answer[0] == 0) return 1;
  uint64_t length = VarnStrLen(answer);
  va_list options;
  va_start(options, count);
  for (int i = 0; i < count; ++i) {
    const char *option = va_arg(options, const char *);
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

int IsPrintableText(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
    if (*p < 32 || *p >= 127) return 0;
  return 1;
}

int IsDecimalNumber(const char *text) {
  uint64_t length = VarnStrLen(text);
  if (length > DECIMAL_DIGITS_MAX) return 0;
  for (uint64_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return 0;
  return 1;
}

int SpacesToUnderscores(char *text) {
  int changed = 0;
  for (char *p = text; *p != 0; ++p)
    if (*p == ' ') {
      *p = '_';
      changed = 1;
    }
  return changed;
}

void PasskeyMask(char *out, size_t size, const char *passkey) {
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
    AskShowing(answer, "settings", "username", "User name [%.63s]? ", "User Name? ");
    if (answer[0] == 0) break;
    if (IsPrintableText(answer) == 0) {
      VarnPrint("\nInvalid user name entered. Please enter one containing only letters,\n"
                "numbers, and standard punctuation.\n");
      continue;
    }
    if (SpacesToUnderscores(answer) != 0)
      VarnPrint("Spaces have been converted to underscores (%.63s).\n", answer);
    Set("settings", "username", answer);
    break;
  }

  for (;;) {
    AskShowing(answer, "settings", "team", "Team Number [%.63s]? ", "Team Number? ");
    if (answer[0] == 0) break;
    if (IsDecimalNumber(answer) == 0) {
      VarnPrint("Invalid team number entered. Please enter only a number or just press enter.\n");
      continue;
    }
    Set("settings", "team", answer);
    break;
  }

  for (;;) {
    const char *passkey = Stored("settings", "passkey");
    if (passkey != nullptr) {
      char mask[ANSWER_SIZE];
      PasskeyMask(mask, sizeof mask, passkey);
      Ask(answer, "Passkey [%.63s]? ", mask);
    } else {
      Ask(answer, "Passkey (if you obtained one online)? ");
    }
    if (answer[0] == 0) break;
    if (VarnStrLen(answer) != PASSKEY_LENGTH) {
      VarnPrint("Invalid passkey entered. Please double check it or just press enter.\n");
      continue;
    }
    Set("settings", "passkey", answer);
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
    PrintMessage(LOG_ALWAYS, "\nThe program will continue in non-service mode now, working in %s.\n",
                 directory);
    PrintMessage(LOG_ALWAYS,
                 "The next time the computer is starts up, you should see work automatically\n");
    PrintMessage(LOG_ALWAYS,
                 "continue there. Note that when this service is running, you should not try\n");
    PrintMessage(LOG_ALWAYS, "to manually run Calyxa from that directory at the same time.\n\n");
  } else {
    VarnPrint("\nThe program will continue now without having installed itself as a service.\n");
    VarnPrint("You may bring up this Configuration later by starting the program with\n"
              "the -configonly flag.\n\n");
  }
}

void AskNetworking() {
  char answer[ANSWER_SIZE];
  if (ManageService(SERVICE_TASK_QUERY) != 1)
    AskYesNo("settings", "asknet", "Ask before fetching/sending work (no/yes) [%.5s]? ");

  AskChoice(answer, "yes", "no", "Use proxy (yes/no) [%.63s]? ", StoredOr("http", "active", "no"));
  if (answer[0] != 0) Set("http", "active", answer);

  if (BeginsWith(Get("http", "active"), "yes")) {
    AskShowing(answer, "http", "host", "Proxy Name [%.63s]? ", "Proxy Name? ");
    if (answer[0] != 0) Set("http", "host", answer);

    AskShowing(answer, "http", "port", "Proxy Port [%.63s]? ", "Proxy Port? ");
    if (answer[0] != 0) Set("http", "port", answer);

    const char *usePassword = Stored("http", "usepasswd");
    if (usePassword != nullptr)
      AskChoice(answer, "yes", "no", "Use username & password with proxy [%.63s]? ", usePassword);
    else
      AskChoice(answer, "yes", "no", "Use username & password with proxy (yes/no)? ");
    if (answer[0] != 0) Set("http", "usepasswd", answer);

    if (BeginsWith(Get("http", "usepasswd"), "y")) {
      AskShowing(answer, "http", "proxy_name", "Proxy Username [%.63s]? ", "Proxy Username? ");
      if (answer[0] != 0) Set("http", "proxy_name", answer);

      if (Stored("http", "proxy_name") != nullptr) {
        // The password is read without echo and kept only scrambled; the clear text is wiped.
        char password[ANSWER_SIZE];
        VarnMemSet(password, sizeof password, 0);
        VarnPrint("Proxy Password? ");
        ReadAnswer(password, PROXY_PASSWORD_INPUT_SIZE, VARN_CONSOLE_KEYS);
        if (ScramblePassword(password, sizeof password) == 0) Set("http", "proxy_passwd", password);
        VarnMemSet(password, sizeof password, 0);
      } else {
        Set("http", "proxy_passwd", "");
      }
    }
  }

  const char *packets = Get("settings", "bigpackets");
  if (packets == nullptr || BeginsWith(packets, "y") || BeginsWith(packets, "no")) packets = "normal";
  char prompt[PROMPT_SIZE];
  VarnPrintString(prompt, sizeof prompt,
                  "Acceptable size of work assignment and work result packets (bigger units\n"
                  " may have large memory demands) -- 'small' is <5MB, 'normal' is <10MB, and\n"
                  " 'big' is >10MB (small/normal/big) [%.6s]? ",
                  packets);
  do Ask(answer, "%.*s", static_cast<int>(sizeof prompt), prompt);
  while (CheckAnswer(answer, 3, "small", "normal", "big") == 0);
  if (answer[0] != 0) Set("settings", "bigpackets", answer);
  SaveClientConfig();
}

void AskAdvancedOptions() {
  char answer[ANSWER_SIZE];
  AskChoice(answer, "yes", "no", "Change advanced options (yes/no) [no]? ");
  if (answer[0] == 0 || Lower(answer[0]) == 'n') return;

  const char *priority = DecimalValue(StoredOr("core", "priority", "0")) != 0 ? "low" : "idle";
  AskChoice(answer, "idle", "low", "Core Priority (idle/low) [%.63s]? ", priority);
  if (answer[0] != 0) Set("core", "priority", BeginsWith(answer, "low") ? PRIORITY_LOW : PRIORITY_IDLE);

  AskShowing(answer, "core", "cpuusage", "CPU usage requested (5-100) [%.63s]? ",
             "CPU usage requested (5-100) [100]? ");
  if (answer[0] != 0) {
    int64_t value = DecimalValue(answer);
    Set("core", "cpuusage", value < CPU_USAGE_MIN || value > CPU_USAGE_MAX ? "100" : answer);
  }

  AskYesNo("core", "disableassembly", "Disable highly optimized assembly code (no/yes) [%.5s]? ");
  AskYesNo("power", "battery",
           "Pause if battery power is being used (useful for laptops) (no/yes) [%.5s]? ");

  for (;;) {
    Ask(answer, "Interval, in minutes, between checkpoints (%u-%u) [%.63s]? ", CHECKPOINT_MIN,
        CHECKPOINT_MAX, StoredOr("core", "checkpoint", "15"));
    if (answer[0] == 0) break;
    if (NumberWithin(answer, CHECKPOINT_MIN, CHECKPOINT_MAX)) {
      Set("core", "checkpoint", answer);
      break;
    }
    VarnPrint("Invalid value entered. Please enter an integer between 3 and 30 or just press "
              "enter.\n");
  }

  // The memory offered is what the client reports: the stored value when it is a number and
  // the machine's memory is known, else the machine's memory.
  uint64_t available = PlatformMemoryQuery != nullptr ? PlatformMemoryQuery() / 1048576 : 0;
  const char *stored = Stored("clienttype", "memory");
  uint64_t reported = stored != nullptr && IsDecimalNumber(stored) != 0 && available != 0
                          ? static_cast<uint64_t>(DecimalValue(stored))
                          : available;
  bool memoryAnswered = false;
  for (;;) {
    if (available != 0)
      Ask(answer, "Memory, in MB, to indicate (%v available) [%v]? ", available, reported);
    else
      Ask(answer, "Memory, in MB, to indicate? ");
    if (answer[0] == 0) break;
    if (IsDecimalNumber(answer) == 0) {
      VarnPrint("Invalid value entered. Please enter an integer.\n");
      continue;
    }
    if (static_cast<uint64_t>(DecimalValue(answer)) < MEMORY_FLOOR_MB && available > MEMORY_FLOOR_MB) {
      VarnStrCopy(answer, "64", sizeof answer);
      VarnPrint("Is low... units commonly take %.63s.\n", answer);
    }
    Set("clienttype", "memory", answer);
    memoryAnswered = true;
    break;
  }

  int64_t type = DecimalValue(StoredOr("clienttype", "type", "0"));
  if (memoryAnswered) {
    if (type == CLIENT_TYPE_BATCH) type = 0;
    char text[24];
    VarnPrintString(text, sizeof text, "%j", type);
    Set("clienttype", "type", text);
  }
  if (type == CLIENT_TYPE_BATCH) {
    AskYesNo("clienttype", "nonet",
             "Minimize networking -- get and submit work in batches (no/yes) [%.5s]? ");
  } else {
    AskChoice(answer, "no", "yes",
              "Set -advmethods flag always, requesting new advanced\n  scientific cores and/or "
              "work units if available (no/yes) [%.63s]? ",
              type == CLIENT_TYPE_ADVANCED ? "yes" : "no");
    if (Lower(answer[0]) == 'y')
      Set("clienttype", "type", "3");
    else if (Lower(answer[0]) == 'n' && type == CLIENT_TYPE_ADVANCED)
      Set("clienttype", "type", "0");
  }

  AskYesNo("core", "ignoredeadlines",
           "Ignore any deadline information (mainly useful if\n system clock frequently has "
           "errors) (no/yes) [%.5s]? ");

  for (;;) {
    static_assert(MACHINE_ID_MAX == 16, "the question names the range");
    AskShowing(answer, "settings", "machineid", "Machine ID (1-16) [%.63s]? ",
               "Machine ID (1-16) [1]? ");
    if (answer[0] == 0) break;
    if (NumberWithin(answer, 1, MACHINE_ID_MAX)) {
      Set("settings", "machineid", answer);
      break;
    }
  }
  SaveClientConfig();
}

int ConfigureInteractively() {
  inputEnded = false;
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
  return inputEnded ? -1 : 0;
}
