// Tests of the interactive configuration: the answer checks and validators, the dialogue
// driven through a pipe and through a pseudo-terminal (a child process runs it in a private
// directory), the proxy password that is neither echoed nor stored in clear, and the clx
// program configuring itself with -configonly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_support.h"
#include "client/configure.h"
#include "client/log.h"
#include "client/password.h"
#include "client/settings.h"
#include "client/startup.h"
#include "platform/memsize.h"
#include "platform/services.h"

using namespace childtest;

namespace {

// The configuration that the defaults leave.
const char kDefaults[] =
    "[settings]\nusername=Anonymous\nteam=0\npasskey=\nasknet=no\nmachineid=1\n\n"
    "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n";

// Exactly 32 characters, with letters in both cases. The identity test surrounds it with answers
// of 31 and 33 characters, which are refused.
const std::string kPasskey = "0123456789abcdef0123456789ABCDEF";

// The answers, one line each.
std::string Lines(const std::vector<std::string>& answers) {
  // An empty answer becomes a bare newline, which is Enter at the prompt. An empty list gives an
  // empty text, so the input ends at the first question.
  std::string text;
  for (const std::string& answer : answers) text += answer + "\n";
  return text;
}

// The answers of a dialogue on the defaults up to the advanced options (declined when
// `advanced` is empty), then `rest`.
std::string Dialogue(const std::vector<std::string>& identity, const std::string& advanced,
                     const std::vector<std::string>& rest = {}) {
  // The dialogue asks for user name, team and passkey first. Resizing to 3 pads a shorter list
  // with empty answers, so {"someone"} becomes "someone", "", "", and keeps the later answers
  // lined up with their questions. A fourth element would be dropped.
  std::vector<std::string> answers = identity;
  answers.resize(3);
  // service, asknet, proxy, packets
  answers.insert(answers.end(), {"", "", "", ""});
  // Always one line, even when empty, because an empty answer takes the default "no" and the
  // dialogue then skips the advanced questions. Answers in `rest` reach those questions only when
  // this one is a yes.
  answers.push_back(advanced);
  answers.insert(answers.end(), rest.begin(), rest.end());
  return Lines(answers);
}

// The suffix makes the shift 64 bits wide: 2048 << 20 is 2147483648, one more than a signed 32-bit
// int can hold.
uint64_t TwoGigabytes() { return 2048ull << 20; }

// A writable array and not a literal, because the argument list holds plain char pointers. Like a
// real argv, that list ends with a null pointer.
char programPath[] = "/bin/sh";
char* programArguments[] = {programPath, nullptr};

// The exit code of a dialogue child whose input ended before the last question, when asked.
constexpr int kInputEnded = 3;

// The dialogue in `dir`, as a child process runs it: a machine of 2048 MB, the registry and
// the unit directory inside `dir`, the program /bin/sh. 0 when it completed; with
// `reportEnd`, kInputEnded when it completed on the end of its input.
int RunDialogue(const std::string& dir, bool reportEnd = false) {
  // 90 differs from both results of a completed dialogue, 0 and kInputEnded, so a failed chdir
  // shows up as a failure of the harness.
  if (chdir(dir.c_str()) != 0) return 90;
  setenv("CALYXA_REGISTRY", (dir + "/registry").c_str(), 1);
  // A value already in the environment wins. The test of the failed installation relies on this:
  // it sets the variable in the parent and the child inherits it.
  if (getenv("CALYXA_UNIT_DIR") == nullptr) setenv("CALYXA_UNIT_DIR", (dir + "/units").c_str(), 1);
  // Replaces the memory query, so that the memory prompt offers 2048 MB on whatever machine runs
  // the tests.
  platformServices.memorySize = TwoGigabytes;
  console_output = true;
  argumentCount = 1;
  argumentList = programArguments;
  const int result = ConfigureInteractively();
  // Without `reportEnd` the end of input counts as success, so a test may list only the answers it
  // cares about and let the input run out. With it, 0 proves that no question was left without an
  // answer.
  return reportEnd && result != 0 ? kInputEnded : 0;
}

// Runs the dialogue in a child process inside the test's own directory and then judges it by its
// exit code, its output and the client.cfg it leaves behind.
class DialogueTest : public ChildDirTest {
 protected:
  // An empty `config` writes nothing, so the dialogue works on the client.cfg already in the
  // directory. This is how a test chains several dialogues, each starting from what the previous
  // one stored.
  ChildRun Run(const std::string& config, const std::string& input, bool reportEnd = false) {
    if (!config.empty()) WriteFile(Path("client.cfg"), config, 0600);
    return RunThroughPipe(input, [this, reportEnd] { return RunDialogue(dir_, reportEnd); });
  }
  // Reads the file anew at each call, with keys in the form "section.key". Indexing the map with a
  // missing key yields an empty string, so tests that need a key to be absent use count() instead.
  std::map<std::string, std::string> Config() { return ReadConfig(Path("client.cfg")); }
};

}  // namespace

// A single letter is compared with the first letter of an option, ignoring case. A longer answer
// must begin with the whole option: "yesplease" becomes "yes", while "ye" is refused. An accepted
// answer is overwritten with the option's own spelling, a refused one stays as typed, and an empty
// one is accepted unchanged.
TEST(CheckAnswer, MatchesOptionsByFirstLetterOrWholePrefix) {
  struct Case {
    const char* answer;
    int accepted;
    const char* stored;
  };
  const Case yesNo[] = {
      {"", 1, ""},       {"Y", 1, "yes"},         {"y", 1, "yes"},     {"N", 1, "no"},
      {"YES", 1, "yes"}, {"yesplease", 1, "yes"}, {"No way", 1, "no"}, {"nO", 1, "no"},
      {"ye", 0, "ye"},   {"maybe", 0, "maybe"},   {"x", 0, "x"},       {" yes", 0, " yes"},
  };
  for (const Case& c : yesNo) {
    // CheckAnswer rewrites its argument, so each case gets its own writable buffer of the size the
    // dialogue uses.
    char answer[ANSWER_SIZE];
    snprintf(answer, sizeof answer, "%s", c.answer);
    testing::internal::CaptureStdout();
    int accepted = CheckAnswer(answer, 2, "yes", "no");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, c.accepted) << c.answer;
    EXPECT_STREQ(answer, c.stored) << c.answer;
    // Acceptance must be silent; only a refusal prints the message.
    EXPECT_EQ(printed, c.accepted ? ""
                                  : "Answer given is not valid. Please enter one of the listed "
                                    "options.\n")
        << c.answer;
  }
  // Three options, tried in order; a longer option is not matched by its beginning alone.
  const Case sizes[] = {{"s", 1, "small"},
                        {"B", 1, "big"},
                        {"Normal!", 1, "normal"},
                        {"norm", 0, "norm"},
                        {"bigger", 1, "big"}};
  for (const Case& c : sizes) {
    char answer[ANSWER_SIZE];
    snprintf(answer, sizeof answer, "%s", c.answer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckAnswer(answer, 3, "small", "normal", "big"), c.accepted) << c.answer;
    // The text is dropped here, but the call is still needed: googletest allows one capture of
    // stdout at a time, and the next round starts another.
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(answer, c.stored) << c.answer;
  }
}

// The validators return 1 for acceptable text, and both accept the empty string, since plain Enter
// is a valid answer in the dialogue.
TEST(AnswerValidators, PrintableTextDecimalNumbersAndBlanks) {
  struct Printable {
    const char* text;
    int expected;
  };
  // The accepted range runs from space (0x20) to tilde (0x7e), and both ends are in the second
  // case. DEL (0x7f) is the first byte above it. Bytes from 0x80 up are negative where char is
  // signed, so 0x80 and 0xff catch a comparison that forgets this.
  const Printable printable[] = {{"", 1},         {" !~azAZ09", 1}, {"tab\there", 0},
                                 {"del\x7f", 0},  {"high\x80", 0},  {"caf\xc3\xa9", 0},
                                 {"bell\x07", 0}, {"\xff", 0}};
  for (const Printable& c : printable) EXPECT_EQ(IsPrintableText(c.text), c.expected) << c.text;

  // Twelve digits are the longest number accepted and thirteen are refused. Signs and leading
  // blanks are refused too, although strtol would take them.
  const Printable decimal[] = {{"", 1},    {"0", 1},  {"123456789012", 1}, {"1234567890123", 0},
                               {"12a", 0}, {"-5", 0}, {" 5", 0},           {"+5", 0}};
  for (const Printable& c : decimal) EXPECT_EQ(IsDecimalNumber(c.text), c.expected) << c.text;

  // The conversion works in place, hence the arrays. Each space gets its own underscore, so the
  // double space becomes two. The result tells whether anything changed, and a tab is left alone.
  char blanks[] = " two  words ";
  EXPECT_EQ(SpacesToUnderscores(blanks), 1);
  EXPECT_STREQ(blanks, "_two__words_");
  char none[] = "one\tword";
  EXPECT_EQ(SpacesToUnderscores(none), 0);
  EXPECT_STREQ(none, "one\tword");
}

TEST(AnswerValidators, PasskeyMaskShowsNoCharacterOfThePasskey) {
  char mask[ANSWER_SIZE];
  PasskeyMask(mask, sizeof mask, kPasskey.c_str());
  EXPECT_EQ(std::string(mask), std::string(32, '*'));
  // A passkey longer than the buffer is cut to fit: the mask fills all but the last byte, which
  // holds the terminator. The 5-byte buffer below gets four stars in the same way.
  PasskeyMask(mask, sizeof mask, std::string(100, 'k').c_str());
  EXPECT_EQ(std::string(mask), std::string(ANSWER_SIZE - 1, '*'));
  char small[5];
  PasskeyMask(small, sizeof small, kPasskey.c_str());
  EXPECT_STREQ(small, "****");
}

TEST_F(DialogueTest, IdentityAnswersAreCheckedAndRepeatedUntilValid) {
  std::string config = kDefaults;
  // A team other than the default shows that an empty answer keeps the stored value and does not
  // fall back to 0.
  config.replace(config.find("team=0"), 6, "team=77");
  // The name question consumes three answers (tab, non-ASCII bytes, then "two words"), the team
  // question two (13 digits, then Enter) and the passkey question three (31, 33, then 32
  // characters). The input ends there, and the remaining questions keep their values.
  ChildRun run = Run(config, Lines({"bad\tname", "caf\xc3\xa9", "two words", "1234567890123", "",
                                    std::string(31, 'p'), std::string(33, 'p'), kPasskey}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto cfg = Config();
  EXPECT_EQ(cfg["settings.username"], "two_words");
  EXPECT_EQ(cfg["settings.team"], "77") << "an empty answer keeps the team";
  EXPECT_EQ(cfg["settings.passkey"], kPasskey);
  EXPECT_EQ(Count(run.output,
                  "\nInvalid user name entered. Please enter one containing only "
                  "letters,\nnumbers, and standard punctuation.\n"),
            2u);
  EXPECT_EQ(Count(run.output, "Spaces have been converted to underscores (two_words).\n"), 1u);
  EXPECT_EQ(Count(run.output,
                  "Invalid team number entered. Please enter only a number or just "
                  "press enter.\n"),
            1u);
  EXPECT_EQ(Count(run.output,
                  "Invalid passkey entered. Please double check it or just press "
                  "enter.\n"),
            2u);
  // Each prompt appears once more than its question had refusals: 2 + 1 for the name, 1 + 1 for
  // the team, 2 + 1 for the passkey.
  EXPECT_EQ(Count(run.output, "User name [Anonymous]? "), 3u);
  EXPECT_EQ(Count(run.output, "Team Number [77]? "), 2u);
  EXPECT_EQ(Count(run.output, "Passkey (if you obtained one online)? "), 3u);
}

TEST_F(DialogueTest, PromptsWithoutStoredValuesAndTheStoredPasskeyMasked) {
  // The section exists but has no keys, so the identity prompts have no value to show in brackets.
  // The proxy question still shows its default, "no".
  ChildRun fresh = Run("[settings]\n\n", "");
  ASSERT_EQ(fresh.exitCode, 0);
  for (const char* prompt : {"User Name? ", "Team Number? ",
                             "Passkey (if you obtained one online)? ", "Use proxy (yes/no) [no]? "})
    EXPECT_NE(fresh.output.find(prompt), std::string::npos) << prompt << "\n" << fresh.output;

  std::string config = kDefaults;
  config.replace(config.find("passkey="), 8, "passkey=" + kPasskey);
  ChildRun stored = Run(config, "");
  ASSERT_EQ(stored.exitCode, 0);
  EXPECT_NE(stored.output.find("Passkey [" + std::string(32, '*') + "]? "), std::string::npos)
      << stored.output;
  // The stored passkey must not appear anywhere in the output, and the check after it makes sure
  // that the mask was not saved in its place.
  EXPECT_EQ(stored.output.find(kPasskey), std::string::npos) << stored.output;
  EXPECT_EQ(Config()["settings.passkey"], kPasskey);
}

TEST_F(DialogueTest, EndOfInputCompletesWithTheCurrentValues) {
  std::string config = std::string(kDefaults) +
                       "[core]\npriority=96\ncpuusage=70\ncheckpoint=20\n\n"
                       "[clienttype]\ntype=3\nmemory=512\n\n";
  // Written here and not through Run, so that the settings can be read before the dialogue touches
  // the file.
  WriteFile(Path("client.cfg"), config, 0600);
  auto before = Config();
  ChildRun run = Run("", "", true);
  ASSERT_EQ(run.exitCode, kInputEnded) << run.output;
  // Compares the complete maps: the dialogue may neither change a value nor add or drop a key when
  // it receives no answers.
  EXPECT_EQ(Config(), before);
  EXPECT_NE(run.output.find("Change advanced options (yes/no) [no]? "), std::string::npos);
  EXPECT_EQ(run.output.find("Core Priority"), std::string::npos) << "an empty answer declines";
  EXPECT_TRUE(FileExists(Path("MyCalyxa.html"))) << "the status page is written at the end";
}

TEST_F(DialogueTest, DecliningAdvancedOptionsLeavesThemUntouched) {
  std::string config = std::string(kDefaults) +
                       "[core]\npriority=96\ncpuusage=70\ncheckpoint=20\n\n"
                       "[clienttype]\ntype=2\nmemory=512\n\n";
  // "No, thanks" counts as "no" because it begins with the whole option. The four answers after it
  // are bait: if the advanced questions were asked, "5" would become the CPU usage and the next
  // "yes" would store core.disableassembly.
  ChildRun run = Run(config, Dialogue({"someone"}, "No, thanks", {"0", "5", "yes", "yes"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto cfg = Config();
  EXPECT_EQ(cfg["settings.username"], "someone");
  EXPECT_EQ(cfg["core.priority"], "96");
  EXPECT_EQ(cfg["core.cpuusage"], "70");
  EXPECT_EQ(cfg["core.checkpoint"], "20");
  EXPECT_EQ(cfg["clienttype.type"], "2");
  EXPECT_EQ(cfg["clienttype.memory"], "512");
  EXPECT_EQ(cfg.count("core.disableassembly"), 0u);
}

// Walks through the dialogue with an answer for each question, mixing in refused ones. "maybe" and
// "ye" bring the options message twice; 2, 31 and x bring the checkpoint message three times. The
// CPU usage 4 and the memory 32 are not asked again but replaced, by 100 and 64.
TEST_F(DialogueTest, ChoicesAndNumbersOfTheWholeDialogue) {
  ChildRun run =
      Run(kDefaults,
          Lines({"",      "",          "",
                 "",                    // no service
                 "Y",                   // asknet
                 "maybe", "No thanks",  // proxy
                 "B",                   // packets
                 "yes",                 // advanced options
                 "LOW",   "4",         "yesplease", "ye", "n", "2", "31", "x", "30",  // checkpoint
                 "32",                                                                // memory
                 "y",  // advanced methods
                 "",   // deadlines
                 "0",     "17",        "abc",       "16"}),
          true);
  // `reportEnd` is set, so 0 means that the answers did not run out. The last answer, 16, ending
  // up as the machine ID shows that none was left over either.
  ASSERT_EQ(run.exitCode, 0) << run.output << "every question had its answer";
  auto cfg = Config();
  EXPECT_EQ(cfg["settings.asknet"], "yes");
  EXPECT_EQ(cfg["http.active"], "no");
  EXPECT_EQ(cfg["settings.bigpackets"], "big");
  EXPECT_EQ(cfg["core.priority"], "96");
  EXPECT_EQ(cfg["core.cpuusage"], "100");
  EXPECT_EQ(cfg["core.disableassembly"], "yes");
  EXPECT_EQ(cfg["power.battery"], "no");
  EXPECT_EQ(cfg["core.checkpoint"], "30");
  EXPECT_EQ(cfg["clienttype.memory"], "64");
  EXPECT_EQ(cfg["clienttype.type"], "3");
  // Enter at the deadlines question leaves the key missing; no default is written.
  EXPECT_EQ(cfg.count("core.ignoredeadlines"), 0u);
  EXPECT_EQ(cfg["settings.machineid"], "16");
  EXPECT_EQ(Count(run.output,
                  "Answer given is not valid. Please enter one of the listed "
                  "options.\n"),
            2u);
  EXPECT_EQ(Count(run.output,
                  "Invalid value entered. Please enter an integer between 3 and 30 "
                  "or just press enter.\n"),
            3u);
  EXPECT_EQ(Count(run.output, "Is low... units commonly take 64.\n"), 1u);
  EXPECT_EQ(Count(run.output, "Memory, in MB, to indicate (2048 available) [2048]? "), 1u);
  EXPECT_EQ(Count(run.output, "Machine ID (1-16) [1]? "), 4u) << "0, 17 and abc ask again";
  EXPECT_EQ(run.output.find("Proxy Name"), std::string::npos);
}

// A CPU usage outside 5 to 100, or one that is not a number, is not asked again as the checkpoint
// is: 100 is stored instead. The cases 4 and 101 lie just outside the range, and 5 is its lower
// end.
TEST_F(DialogueTest, CpuUsageOutsideItsRangeStoresOneHundred) {
  const std::pair<const char*, const char*> cases[] = {
      {"4", "100"}, {"101", "100"}, {"5", "5"}, {"50", "50"}, {"abc", "100"}, {"-20", "100"}};
  for (const auto& c : cases) {
    // The empty answer before the value passes the priority question. Each round writes the
    // defaults again, so no value carries over from the round before.
    ChildRun run = Run(kDefaults, Dialogue({}, "yes", {"", c.first}));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Config()["core.cpuusage"], c.second) << c.first;
  }
}

// The question after the memory depends on the stored type and on whether a memory size was given.
// Type 2 without one is asked about batches, and the answer goes to `nonet` while the type stays
// 2. Otherwise a yes stores type 3, a no turns 3 into 0 but leaves 4 alone, and Enter keeps the
// type.
TEST_F(DialogueTest, ClientTypeFollowsMemoryAndTheAdvancedMethodsAnswer) {
  struct Case {
    const char* type;
    const char* memory;
    const char* answer;
    const char* storedType;
    const char* question;  // the question asked after the memory
    const char* nonet;     // expected `nonet`, or null when it stays missing
  };
  const Case cases[] = {
      {"2", "512", "yes", "3", "Set -advmethods flag always", nullptr},
      {"2", "", "yes", "2", "Minimize networking -- get and submit work in batches (no/yes) [no]? ",
       "yes"},
      {"3", "", "n", "0", "work units if available (no/yes) [yes]? ", nullptr},
      {"4", "", "no", "4", "work units if available (no/yes) [no]? ", nullptr},
      {"4", "", "Y", "3", "work units if available (no/yes) [no]? ", nullptr},
      {"4", "", "", "4", "work units if available (no/yes) [no]? ", nullptr},
      {"5", "100", "", "5", "Set -advmethods flag always", nullptr},
  };
  for (const Case& c : cases) {
    std::string config = std::string(kDefaults) + "[clienttype]\ntype=" + c.type + "\n\n";
    // The five empty answers pass priority, CPU usage, assembly, battery and checkpoint, so that
    // the memory and the answer under test reach their questions.
    ChildRun run = Run(config, Dialogue({}, "yes", {"", "", "", "", "", c.memory, c.answer}));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto cfg = Config();
    EXPECT_EQ(cfg["clienttype.type"], c.storedType) << c.type << "/" << c.memory << "/" << c.answer;
    EXPECT_NE(run.output.find(c.question), std::string::npos) << c.type << "\n" << run.output;
    if (c.nonet != nullptr)
      EXPECT_EQ(cfg["clienttype.nonet"], c.nonet);
    else
      EXPECT_EQ(cfg.count("clienttype.nonet"), 0u);
  }
}

TEST_F(DialogueTest, ProxyPasswordIsStoredScrambledAndNeverShown) {
  // The space matters: it must survive, unlike the spaces in a user name, which become
  // underscores.
  const std::string secret = "s3cret pass";
  ChildRun run =
      Run(kDefaults,
          Lines({"", "", "", "", "", "yes", "proxy.example", "3128", "Yes", "puser", secret}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto cfg = Config();
  EXPECT_EQ(cfg["http.active"], "yes");
  EXPECT_EQ(cfg["http.host"], "proxy.example");
  EXPECT_EQ(cfg["http.port"], "3128");
  EXPECT_EQ(cfg["http.usepasswd"], "yes");
  EXPECT_EQ(cfg["http.proxy_name"], "puser");
  std::string stored = cfg["http.proxy_passwd"];
  EXPECT_NE(stored, secret);
  char text[PROXY_CREDENTIAL_SIZE];
  // UnscramblePassword works in place, so the stored text is copied into a buffer of the
  // credential size first.
  snprintf(text, sizeof text, "%s", stored.c_str());
  UnscramblePassword(text);
  EXPECT_EQ(std::string(text), secret);
  // Searches the raw file and not one key, so the clear password would be found under any name.
  EXPECT_EQ(ReadFile(Path("client.cfg")).find(secret), std::string::npos);
  EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;
  // A pipe echoes nothing, so consecutive prompts stand directly next to each other. One search
  // for the joined text therefore checks both their wording and their order.
  EXPECT_NE(run.output.find("Proxy Name [localhost]? Proxy Port [8080]? Use username & password "
                            "with proxy (yes/no)? Proxy Username? Proxy Password? "),
            std::string::npos)
      << run.output;
}

TEST_F(DialogueTest, ProxyPasswordIsClearedWhenNoProxyUserIsKnown) {
  std::string config = std::string(kDefaults);
  // usereg is the last key of the [http] section, so the two added lines still belong to that
  // section.
  config.replace(config.find("usereg=no\n"), 10, "usereg=no\nusepasswd=no\nproxy_passwd=old\n");
  config.replace(config.find("active=no"), 9, "active=yes");
  // The first five answers pass identity, service and asknet; the next three keep the proxy, its
  // host and its port. "y" then turns the password on, and Enter at the user name leaves no user.
  // The password question is skipped and the old password must not survive.
  ChildRun run = Run(config, Lines({"", "", "", "", "", "", "", "", "y", ""}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto cfg = Config();
  EXPECT_EQ(cfg["http.usepasswd"], "yes");
  EXPECT_EQ(cfg["http.proxy_passwd"], "");
  EXPECT_EQ(run.output.find("Proxy Password? "), std::string::npos);
  EXPECT_NE(run.output.find("Use username & password with proxy [no]? "), std::string::npos);
}

// Three dialogues share one directory: the first installs the unit, the second declines to remove
// it, the third removes it. The service question comes fourth, after the identity, and its wording
// depends on whether the unit is installed.
TEST_F(DialogueTest, ServiceIsInstalledAndRemovedFromTheDialogue) {
  ChildRun install = Run(kDefaults, Lines({"", "", "", "yes"}));
  ASSERT_EQ(install.exitCode, 0) << install.output;
  // The service is named after the program with its directory resolved (/bin may be a link).
  char* bin = realpath("/bin", nullptr);
  ASSERT_NE(bin, nullptr);
  // A slash cannot be part of a file name, so the program's path goes into the unit name with each
  // slash escaped.
  std::string escaped;
  for (char c : std::string(bin) + "/sh")
    escaped += c == '/' ? std::string("\\x2b") : std::string(1, c);
  // With a null second argument realpath allocates its result, which the caller must free.
  free(bin);
  const std::string unit = Path("units/CLX@" + escaped + ".service");
  ASSERT_TRUE(FileExists(unit)) << install.output;
  EXPECT_NE(install.output.find("\nThe program will continue in non-service mode now, working in " +
                                dir_ + ".\nThe next time the computer is starts up"),
            std::string::npos)
      << install.output;
  EXPECT_NE(install.output.find("Launch automatically at machine startup, installing this as a\n"
                                " service (yes/no) [no]? "),
            std::string::npos);
  EXPECT_EQ(install.output.find("Ask before fetching"), std::string::npos)
      << "an installed service never asks before networking";

  // The empty configuration keeps the client.cfg of the first dialogue. This question is the
  // reverse of the first one, so "no" leaves the service in place.
  ChildRun keep = Run("", Lines({"", "", "", "no"}));
  EXPECT_NE(keep.output.find("Do not launch this program automatically, remove the service "
                             "(no/yes) [no]? "),
            std::string::npos);
  EXPECT_TRUE(FileExists(unit));

  ChildRun remove = Run("", Lines({"", "", "", "yes"}));
  ASSERT_EQ(remove.exitCode, 0) << remove.output;
  EXPECT_FALSE(FileExists(unit));
  // With the service gone, the question about asking before networking is back.
  EXPECT_NE(remove.output.find("Ask before fetching/sending work (no/yes) [no]? "),
            std::string::npos);
}

TEST_F(DialogueTest, FailedInstallationSaysTheProgramGoesOnWithoutService) {
  // A regular file stands where the unit directory's parent should be, so the directory cannot be
  // created. The 20 expected in the message is ENOTDIR on Linux.
  WriteFile(Path("file"), "not a directory");
  setenv("CALYXA_UNIT_DIR", Path("file/units").c_str(), 1);
  ChildRun run = Run(kDefaults, Lines({"", "", "", "y"}));
  // Done before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests in this process.
  unsetenv("CALYXA_UNIT_DIR");
  // A failed installation does not fail the dialogue: it reports the error and carries on.
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Opening Service Manager failed (20)\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\nThe program will continue now without having installed itself as "
                            "a service.\nYou may bring up this Configuration later by starting "
                            "the program with\nthe -configonly flag.\n\n"),
            std::string::npos)
      << run.output;
}

TEST_F(DialogueTest, OnATerminalThePasswordIsReadWithoutEcho) {
  WriteFile(Path("client.cfg"), kDefaults, 0600);
  // A pseudo-terminal is needed here because a pipe has no echo to switch off.
  TerminalChild child;
  ASSERT_TRUE(child.Start([this] { return RunDialogue(dir_); }));
  child.Type(
      Lines({"Terminal User", "", "", "", "", "yes", "proxy.example", "3128", "yes", "puser"}));
  ASSERT_TRUE(child.WaitForText("Proxy Password? ")) << child.screen;
  // The prompt alone is not enough to go by. Characters typed before the child has switched the
  // echo off would be echoed by the terminal, and the test would fail by chance.
  ASSERT_TRUE(child.WaitForEcho(false)) << child.screen;
  child.Type("hidden-word\r");
  // The remaining answers wait until the normal settings are back, so they are not typed into the
  // hidden read.
  ASSERT_TRUE(child.WaitForEcho(true)) << child.screen;
  // Unlike a finished pipe, a terminal does not report an end of input by itself, so the questions
  // still to come need an Enter each.
  child.Type(Lines(std::vector<std::string>(4, "")));
  EXPECT_EQ(child.Finish(), 0) << child.screen;

  EXPECT_EQ(child.screen.find("hidden-word"), std::string::npos) << child.screen;
  EXPECT_NE(child.screen.find("Terminal User"), std::string::npos) << "answers are echoed";
  // The line end follows the prompt directly, so not even stars reveal the length of the password.
  EXPECT_NE(child.screen.find("Proxy Password? \r\n"), std::string::npos)
      << "Enter ends the hidden line: " << child.screen;
  auto cfg = ReadConfig(Path("client.cfg"));
  EXPECT_EQ(cfg["settings.username"], "Terminal_User");
  char text[PROXY_CREDENTIAL_SIZE];
  snprintf(text, sizeof text, "%s", cfg["http.proxy_passwd"].c_str());
  EXPECT_NE(std::string(text), "hidden-word");
  UnscramblePassword(text);
  EXPECT_EQ(std::string(text), "hidden-word");
}

// The program itself: -configonly runs the dialogue after the launch facts and exits with 0.
class ConfigureProgramTest : public ChildDirTest {
 protected:
  // Prepares the registry as a directory tree, with keys as directories and a value as a file
  // holding its type and its data. It has to exist before clx starts, and Exec points the program
  // to it.
  void SetUp() override {
    ChildDirTest::SetUp();
    program_ = std::string(CLX_BINARY_DIR) + "/clx";
    // GTEST_SKIP returns from SetUp, and googletest then does not run the test body, so a build
    // without clx skips these tests.
    if (!FileExists(program_)) GTEST_SKIP() << "clx is not built";
    std::string key = Path("registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa");
    ASSERT_EQ(system(("mkdir -p '" + key + "'").c_str()), 0);
    WriteFile(key + "/UserID", "REG_BINARY\n0123456789abcdef\n", 0600);
  }
  // Runs clx with `arguments` in the directory: what `body` needs of the child's surroundings.
  int Exec(const std::vector<std::string>& arguments) {
    // Runs in the child and returns only on failure, with 90 for the directory and 91 for the
    // program. On success execv replaces the process, and the exit code is that of clx.
    if (chdir(dir_.c_str()) != 0) return 90;
    // The surroundings are passed through the environment because it survives execv, whereas
    // variables set in memory, as RunDialogue does, would be lost.
    setenv("CALYXA_REGISTRY", Path("registry").c_str(), 1);
    setenv("CALYXA_UNIT_DIR", Path("units").c_str(), 1);
    setenv("TEMP", dir_.c_str(), 1);
    // The pointers refer to the strings of `program_` and `arguments`, which outlive the call.
    // execv needs the null pointer at the end to find where the list stops.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program_.c_str(), argv.data());
    return 91;
  }
  std::string program_;
};

TEST_F(ConfigureProgramTest, ConfigureOnlyThroughAPipe) {
  // There is no client.cfg yet, so the program starts from its own defaults. The seventh answer
  // reaches the packet size question, and the input ends after it.
  std::string input = Lines({"Pipe User", "42", "", "", "", "", "small"});
  ChildRun run = RunThroughPipe(input, [this] { return Exec({"-configonly", "-local"}); });
  EXPECT_EQ(run.exitCode, 0) << run.output;
  auto cfg = ReadConfig(Path("client.cfg"));
  EXPECT_EQ(cfg["settings.username"], "Pipe_User");
  EXPECT_EQ(cfg["settings.team"], "42");
  EXPECT_EQ(cfg["settings.bigpackets"], "small");
  size_t facts = run.output.find("Launch directory: ");
  size_t dialogue = run.output.find("User name [Anonymous]? ");
  // Has to come before the comparison: npos is the largest size_t, so a missing prompt would let
  // any position of the facts pass. Missing facts fail the comparison for the same reason.
  ASSERT_NE(dialogue, std::string::npos) << run.output;
  EXPECT_LT(facts, dialogue);
  EXPECT_NE(run.output.find("-configonly flag given, so exiting.\n"), std::string::npos);
  std::string log = ReadFile(Path("CLXlog.txt"));
  EXPECT_NE(log.find("Configuring Calyxa..."), std::string::npos);
  EXPECT_EQ(log.find("User name ["), std::string::npos) << "the dialogue stays off the log";
}

TEST_F(ConfigureProgramTest, ConfigureOnlyOnATerminal) {
  WriteFile(Path("client.cfg"), kDefaults, 0600);
  TerminalChild child;
  ASSERT_TRUE(child.Start([this] { return Exec({"-configonly", "-local"}); }));
  // The program prints its launch facts before the dialogue, so typing waits for the first
  // question.
  ASSERT_TRUE(child.WaitForText("User name [Anonymous]? ")) << child.screen;
  child.Type(Lines({"Term", "", "", "", "", "yes", "", "", "yes", "tuser"}));
  ASSERT_TRUE(child.WaitForText("Proxy Password? ")) << child.screen;
  ASSERT_TRUE(child.WaitForEcho(false)) << child.screen;
  // The Enter key sends a carriage return, which ends the hidden line.
  child.Type("pw-on-tty\r");
  ASSERT_TRUE(child.WaitForEcho(true)) << child.screen;
  child.Type(Lines(std::vector<std::string>(4, "")));
  EXPECT_EQ(child.Finish(), 0) << child.screen;
  EXPECT_EQ(child.screen.find("pw-on-tty"), std::string::npos) << child.screen;
  // The password is looked for in the whole text of the file here, and in the log at the end,
  // since clx writes both.
  std::string file = ReadFile(Path("client.cfg"));
  EXPECT_EQ(file.find("pw-on-tty"), std::string::npos);
  auto cfg = ReadConfig(Path("client.cfg"));
  EXPECT_EQ(cfg["settings.username"], "Term");
  EXPECT_EQ(cfg["http.proxy_name"], "tuser");
  EXPECT_EQ(ReadFile(Path("CLXlog.txt")).find("pw-on-tty"), std::string::npos);
}
