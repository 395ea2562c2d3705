// The command line: the copied argument list, its parsing into the run request and the start-up
// flags, and the usage and licence texts.
#include "client/command_line.h"

#include <cstdlib>
#include <cstring>

#include "client/log.h"
#include "client/settings.h"
#include "lib/alloc.h"
#include "lib/print.h"

// Keeps the process's argument list and turns it into one run request plus a set of global
// start-up flags. CopyArguments comes first: it builds the list and detects a service start, so
// those flags are set before any parsing. AppendArguments may then extend the list, and
// ParseArguments walks an argument array from index 1, writing modes and operands into the command
// and switches into the globals. Parsing leaves untouched whatever no option names, so defaults
// must be in place beforehand. The two text printers read only constants and the program name.
const char* const CLIENT_VERSION_NAME = "6.10vuve3";

ClientCommand clientCommand;
int argumentCount = 0;
char** argumentList = nullptr;
bool startedAsService = false;
bool useLocalDirectory = false;
bool configureOnly = false;
bool oneUnit = false;
bool pauseAfterUnit = false;
bool serviceMode = false;
bool forceAssembly = false;
bool artFlag = false;
uint32_t clientSubtype = 2;

namespace {

// Options are compared over at most this many characters.
constexpr size_t OPTION_COMPARE = 16;
// A queue position given to -delete must be below this.
constexpr uint32_t DELETE_LIMIT = 10;

// PrintLicense joins the pieces by index with one %s each, so a change in their number must be
// made in the array size, the format and the argument list together.
const char* const LICENSE_PIECES[5] = {
    "Calyxa Client License Agreement\n\n"
    "This program is offered free of charge to volunteers who wish to donate the spare\n"
    "computing time of their machines to the Calyxa project's scientific research.\n\n",
    "1. You may install and run this program on any machine that you own or that you have\n"
    "   the owner's permission to use for this purpose.\n"
    "2. You may not modify, reverse engineer or redistribute the program or the scientific\n"
    "   cores that it downloads, nor use them to obtain or return results by other means.\n\n",
    "3. The program and the cores are provided as they are, without any warranty. The\n"
    "   project is not liable for any damage, loss of data or cost that their use may cause,\n"
    "   including the cost of network use and of electricity.\n\n",
    "4. The results of the work done on your machine belong to the project, which may\n"
    "   publish them. Your user name and team are shown in the project's statistics.\n\n",
    "The program may only be obtained from the Calyxa project's web site,\n"
    "http://www.calyxa.example, where this agreement is also kept.\n",
};

// A copy of `text` in a block of its own; null when memory runs out.
char* CopyText(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(VarnAlloc(length + 1));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

// The options tested here are shorter than 16 characters, so their terminator takes part in the
// comparison and the match is exact: "-configonly" does not match "-config". An option of 16 or
// more characters would match on its first 16 alone.
bool OptionIs(const char* argument, const char* option) {
  return strncmp(argument, option, OPTION_COMPARE) == 0;
}

// A whole text of decimal digits read into `value`: true; false for anything else.
bool ReadWholeDecimal(const char* text, uint32_t* value) {
  const char* end = nullptr;
  int64_t number = 0;
  // The first character must be a digit, which shuts out blanks and signs that the conversion
  // might accept. The end check then refuses trailing text, so "7" passes while "-1", " 7" and
  // "7x" fail, and `value` stays unchanged on failure.
  if (text[0] < '0' || text[0] > '9' || VarnStringToDecimal(&number, &end, text) != 0 ||
      *end != '\0' || number > static_cast<int64_t>(UINT32_MAX))
    return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// The number at the start of `text`, signed, or `fallback` when it has none. A number too big
// for 32 bits reads as the nearest end of the range, so that it stays out of every range asked
// for instead of passing as no number at all.
int32_t ReadDecimal(const char* text, int32_t fallback) {
  int64_t value = 0;
  // Clamping replaces a plain cast, which would wrap: 4294967299 would become 3 and look like a
  // valid position, but here it gives 2147483647.
  if (VarnStringToDecimal(&value, nullptr, text) == 0)
    return value < INT32_MIN   ? INT32_MIN
           : value > INT32_MAX ? INT32_MAX
                               : static_cast<int32_t>(value);
  // A failed conversion means either no digits or a number beyond 64 bits. The text is scanned
  // again to tell them apart: "abc" gives the fallback, while a digit string too long to convert
  // gives the end of the range that matches its sign.
  const char* digits = text;
  while (*digits == ' ' || *digits == '\t') ++digits;
  bool negative = *digits == '-';
  if (*digits == '-' || *digits == '+') ++digits;
  if (*digits < '0' || *digits > '9') return fallback;
  return negative ? INT32_MIN : INT32_MAX;
}

// Shared by the three client type options; when several are given, the last one wins.
void SetClientType(uint32_t type) {
  clientSettings.clientType = type;
  clientSettings.clientTypeFromCommandLine = true;
}

}  // namespace

int AppendArguments(int count, char** arguments) {
  if (count <= 1) return 0;
  char** list =
      static_cast<char**>(VarnAlloc(sizeof(char*) * static_cast<size_t>(argumentCount + count)));
  if (list == nullptr) return -1;
  for (int i = 0; i < argumentCount; ++i) list[i] = argumentList[i];
  for (int i = 1; i < count; ++i) {
    list[argumentCount + i - 1] = CopyText(arguments[i] != nullptr ? arguments[i] : "");
    if (list[argumentCount + i - 1] == nullptr) return -1;
  }
  argumentCount += count - 1;
  argumentList = list;
  return 0;
}

int CopyArguments(int count, char** arguments) {
  argumentCount = count > 0 ? count : 0;
  argumentList =
      static_cast<char**>(VarnAlloc(sizeof(char*) * static_cast<size_t>(argumentCount + 1)));
  if (argumentList == nullptr) {
    argumentCount = 0;
    return -1;
  }
  for (int i = 0; i < argumentCount; ++i) {
    argumentList[i] = CopyText(arguments[i] != nullptr ? arguments[i] : "");
    if (argumentList[i] == nullptr) {
      argumentCount = i;
      return -1;
    }
    if (strncmp(argumentList[i], "-svcstart", OPTION_COMPARE) == 0) {
      startedAsService = true;
      serviceMode = true;
    }
  }
  return 0;
}

void SetProgramName(const char* argument0) {
  if (argument0 == nullptr) {
    programName = "clx5";
    return;
  }
  const char* name = argument0;
  for (const char* at = argument0; *at != '\0'; ++at)
    if (*at == '/' || *at == '\\') name = at + 1;
  // The name points into `argument0` rather than at a copy, so that string must stay alive as long
  // as the name is used. "/opt/bin/clx5" yields "clx5".
  programName = name;
}

// Options act as they are met, so those before a bad argument keep their effect even though -1 is
// returned. Of several options that set a mode, the last one decides.
int ParseArguments(int count, char** arguments, ClientCommand* command) {
  for (int i = 1; i < count; ++i) {
    const char* argument = arguments[i];
    const char* next = i + 1 < count ? arguments[i + 1] : nullptr;
    if (OptionIs(argument, "-help")) {
      // Asking for help gives the caller the same result as a bad argument.
      return -1;
    } else if (OptionIs(argument, "-config")) {
      ConsolePrint("Calyxa User Configuration\n\n");
      command->mode = MODE_CONFIGURE;
    } else if (OptionIs(argument, "-configonly")) {
      ConsolePrint("Calyxa User Configuration\n\n");
      command->mode = MODE_CONFIGURE;
      configureOnly = true;
    } else if (OptionIs(argument, "-local")) {
      ConsolePrint("Using local directory for work files\n");
      useLocalDirectory = true;
    } else if (OptionIs(argument, "-delete")) {
      if (next == nullptr) {
        ConsolePrint("Error: -delete must be followed by an argument\n");
        return -1;
      }
      uint32_t position = 0;
      // Positions 0 to 9 are accepted; the check comes before the command is touched, so a refused
      // position leaves the mode as it was.
      if (!ReadWholeDecimal(next, &position) || position >= DELETE_LIMIT) {
        ConsolePrint("Error: Argument to -delete out of range. Must be <%u", DELETE_LIMIT);
        return -1;
      }
      command->mode = MODE_DELETE;
      command->value = static_cast<int32_t>(position);
      // The operand is consumed here; otherwise the next pass would reject it as an unknown
      // option.
      ++i;
    } else if (OptionIs(argument, "-verbosity")) {
      if (next == nullptr) {
        ConsolePrint("Error: -verbosity must be followed by an argument\n");
        return -1;
      }
      // Text without a number falls back to the current level, which then goes through the same
      // range check. An oversized number arrives clamped and is refused.
      int32_t level = ReadDecimal(next, static_cast<int32_t>(verbosity));
      if (level < 1 || level > 9) {
        ConsolePrint("Error: Verbosity must be between 1 (min) and 9 (max)");
        return -1;
      }
      verbosity = static_cast<uint32_t>(level);
      ++i;
    } else if (OptionIs(argument, "-queueinfo")) {
      command->mode = MODE_QUEUEINFO;
    } else if (OptionIs(argument, "-oneunit")) {
      oneUnit = true;
    } else if (OptionIs(argument, "-send")) {
      if (next == nullptr) {
        ConsolePrint("Error: -send must be followed by an argument\n");
        return -1;
      }
      command->mode = MODE_SEND;
      if (OptionIs(next, "all")) {
        command->value = 1;
      } else {
        command->value = 0;
        command->unit = ReadDecimal(next, 0);
      }
      ++i;
    } else if (OptionIs(argument, "-pause")) {
      pauseAfterUnit = true;
    } else if (OptionIs(argument, "-art")) {
      artFlag = true;
    } else if (OptionIs(argument, "-forceasm")) {
      forceAssembly = true;
    } else if (OptionIs(argument, "-advmethods")) {
      SetClientType(3);
    } else if (OptionIs(argument, "-betateam")) {
      SetClientType(4);
    } else if (OptionIs(argument, "-internal")) {
      SetClientType(5);
    } else if (OptionIs(argument, "-license")) {
      // The process ends here with status 0, so arguments after this one are not examined.
      PrintLicense();
      std::exit(0);
    } else if (OptionIs(argument, "-service")) {
      serviceMode = true;
    } else if (OptionIs(argument, "-svcstart")) {
      // The process entry has already acted on it.
    } else {
      ConsolePrint("Bad argument: %s\n", argument);
      return -1;
    }
  }
  return 0;
}

void PrintUsage() {
  ConsolePrint("Calyxa Version ");
  ConsolePrint("%s", CLIENT_VERSION_NAME);
  ConsolePrint("\nUsage:   %.30s [-option1] [-option2] ...\n\n", programName);
  ConsolePrint(
      "Options:\n"
      "  -config      Configure user information\n"
      "  -configonly  Configure user information, then exit\n"
      "  -help        Dispaly this usage screen\n"
      "  -queueinfo   Get information on queued work units\n"
      "  -delete x    Delete item #x from work queue\n"
      "  -send x      Send result #x to server then exit. Use x=all to send all results\n"
      "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
      "  -pause       Pause after finishing & trying to send current unit\n"
      "  -oneunit     Exit after completing one unit\n"
      "  -forceasm    Force core assembly optimizations to be used if available\n"
      "  -advmethods  Use new advanced scientific cores and/or work units if available\n"
      "  -gpu x       Run GPU code on the specified display number\n"
      "  -service     Run in service mode (e.g. when started by a service wrapper such as "
      "systemd)\n"
      "  -local       Use configuration files from local directory\n");
  ConsolePrint("\n");
}

void PrintLicense() {
  ConsolePrint("%s%s%s%s%s", LICENSE_PIECES[0], LICENSE_PIECES[1], LICENSE_PIECES[2],
               LICENSE_PIECES[3], LICENSE_PIECES[4]);
}
