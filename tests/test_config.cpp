// Configuration files: what the strict parser reads, how entries change, what the saver writes,
// and that a save interrupted at any point leaves the old or the new file, never a mixture.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "lib/config.h"
#include "tests/config_support.h"

using configtest::FileExists;
using configtest::FileMode;
using configtest::ReadFile;
using configtest::WorkingDirectory;
using configtest::WriteFile;

namespace {

// A configuration owned by one test.
struct Config {
  // Held by value, so a test that leaves early on a failed ASSERT still frees it through the
  // destructor.
  VarnConfig config;
  // All zero bytes is the state of a configuration that was never loaded: lookups return null, and
  // setting or saving returns -1.
  Config() { memset(&config, 0, sizeof config); }
  ~Config() { VarnConfigFree(&config); }
  VarnConfig* get() { return &config; }
};

// Every live entry as "[section]key=value" lines, in order, for comparing two configurations.
std::string Dump(VarnConfig* config) {
  // Walks the arrays directly instead of calling VarnConfigGet, so a second entry with the same
  // key shows up too and a changed order makes two dumps differ.
  std::string out;
  for (uint32_t s = 0; s < config->section_count; s++)
    for (uint32_t e = 0; e < config->sections[s].entry_count; e++) {
      const VarnConfigEntry& entry = config->sections[s].entries[e];
      // An entry in another state, such as a deleted one, still occupies its slot. Skipping it
      // lets a configuration with deletions compare equal to the file saved from it.
      if (entry.state == VARN_CONFIG_FROM_FILE || entry.state == VARN_CONFIG_SET)
        out += "[" + std::string(config->sections[s].name) + "]" + entry.key + "=" + entry.value +
               "\n";
    }
  return out;
}

// Files in the working directory whose names begin with `prefix`.
int CountFiles(const std::string& prefix) {
  // A directory that cannot be opened counts as 0 files. A name shorter than the prefix does not
  // match it.
  int count = 0;
  DIR* dir = opendir(".");
  for (struct dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;)
    count += std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Adds nothing to the shared fixture; it gives the tests below their suite name.
class ConfigFile : public WorkingDirectory {};

// One VarnConfigGet query and the answer it must give.
struct Lookup {
  const char* section;
  const char* key;
  const char* value;  // null: no such entry
};

struct ParseCase {
  const char* name;
  // A std::string because one case holds a zero byte. That case passes its length, 4 + 4 + 6 + 4 =
  // 18 bytes, since a plain literal would be cut at the zero.
  std::string file;
  // Headers without entries count as well: "[a]\nk=v\n[b]" gives 2.
  uint32_t sections;
  std::vector<Lookup> lookups;
  uint32_t badLine;  // the line the parse stopped at; 0: the whole file was read
};

TEST_F(ConfigFile, ParserReadsWhatTheSaverWritesAndStopsAtAnythingElse) {
  const ParseCase cases[] = {
      {"duplicate keys find the first", "[a]\nk=v\nk=w\n\n", 1, {{"a", "k", "v"}}, 0},
      {"a comment line ends the parse",
       "[a]\nk=v\n# note\nj=w\n\n[b]\nj=w\n\n",
       1,
       {{"a", "k", "v"}, {"a", "j", nullptr}, {"b", "j", nullptr}},
       3},
      {"empty lines between sections are skipped",
       "[a]\nk=v\n\n\n[b]\nj=w\n\n",
       2,
       {{"a", "k", "v"}, {"b", "j", "w"}},
       0},
      {"CR LF file reads as the same file with LF",
       "[a]\r\nk=v\r\n\r\n[b]\r\nj=w\r\n\r\n",
       2,
       {{"a", "k", "v"}, {"b", "j", "w"}},
       0},
      {"a lone CR LF line end", "[a]\nk=v\r\nj=w\n", 1, {{"a", "k", "v"}, {"a", "j", "w"}}, 0},
      {"every CR before the line feed ends the line",
       "[a]\r\r\nk=v\r\r\n",
       1,
       {{"a", "k", "v"}},
       0},
      {"blanks around = stay in key and value",
       "[a]\nk = v\n",
       1,
       {{"a", "k ", " v"}, {"a", "k", nullptr}},
       0},
      {"further = belong to the value", "[a]\nurl=a=b\n", 1, {{"a", "url", "a=b"}}, 0},
      {"names match exactly",
       "[settingsX]\nusernames=x\n",
       1,
       {{"settings", "usernames", nullptr},
        {"settingsX", "username", nullptr},
        {"settingsX", "usernames", "x"}},
       0},
      {"a last line without line feed is read",
       "[a]\nk=v\nj=w",
       1,
       {{"a", "k", "v"}, {"a", "j", "w"}},
       0},
      {"text before the first header is ignored",
       "junk=1\n# note\n\n[a]\nk=v\n",
       1,
       {{"a", "k", "v"}, {"a", "junk", nullptr}},
       0},
      {"an empty line right after a header is skipped", "[a]\n\nk=v\n", 1, {{"a", "k", "v"}}, 0},
      {"text after the closing bracket ends the parse",
       "[a]\nk=v\n[b] x\nj=w\n",
       1,
       {{"a", "k", "v"}, {"b", "j", nullptr}},
       3},
      {"a header without its bracket ends the parse",
       "[a]\nk=v\n[b\nj=w\n",
       1,
       {{"a", "k", "v"}},
       3},
      {"a garbage line ends the parse",
       "[a]\nk=v\ngarbage\nj=w\n",
       1,
       {{"a", "k", "v"}, {"a", "j", nullptr}},
       3},
      {"a zero byte ends the parse at its line",
       std::string("[a]\nk=v\nj=w\0x\nl=m\n", 18),
       1,
       {{"a", "k", "v"}, {"a", "j", nullptr}, {"a", "l", nullptr}},
       3},
      {"a header at the very end", "[a]\nk=v\n[b]", 2, {{"a", "k", "v"}}, 0},
      {"empty key and empty value", "[a]\n=v\nk=\n", 1, {{"a", "", "v"}, {"a", "k", ""}}, 0},
      {"no header at all", "k=v\n", 0, {{"a", "k", nullptr}}, 1},
      {"empty file", "", 0, {}, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("in.cfg", c.file);
    // A fresh record for each case, so no section or bad_line carries over from the one before.
    Config config;
    ASSERT_EQ(VarnConfigLoad(config.get(), "in.cfg"), 0);
    EXPECT_EQ(config.get()->section_count, c.sections);
    EXPECT_EQ(config.get()->bad_line, c.badLine);
    for (const Lookup& l : c.lookups) {
      const char* value = VarnConfigGet(config.get(), l.section, l.key);
      // A missing entry and an empty value are different answers: "k=" must give an empty string,
      // not null.
      if (l.value == nullptr)
        EXPECT_EQ(value, nullptr) << l.section << "/" << l.key;
      else
        EXPECT_STREQ(value, l.value) << l.section << "/" << l.key;
    }
  }
}

TEST_F(ConfigFile, RoundTripKeepsOrderAndDropsDeletedEntriesAndEmptySections) {
  WriteFile("in.cfg", "[a]\nk1=v1\nk2=v2\n\n[b]\nonly=1\n\n[c]\nx=y\n\n");
  Config config;
  ASSERT_EQ(VarnConfigLoad(config.get(), "in.cfg"), 0);
  ASSERT_EQ(VarnConfigSet(config.get(), "a", "k1", "a much longer value than before"), 0);
  ASSERT_EQ(VarnConfigSet(config.get(), "a", "k2", "s"), 0);  // shorter: in place
  // This was the only entry of [b], so the saver must leave out the header too.
  ASSERT_EQ(VarnConfigSet(config.get(), "b", "only", nullptr), 0);
  ASSERT_EQ(VarnConfigSet(config.get(), "c", "new", "value with = and  blanks"), 0);
  ASSERT_EQ(VarnConfigSet(config.get(), "d", "k", "v"), 0);
  ASSERT_EQ(VarnConfigSave(config.get(), "out.cfg"), 0);
  EXPECT_EQ(ReadFile("out.cfg"),
            "[a]\nk1=a much longer value than before\nk2=s\n\n"
            "[c]\nx=y\nnew=value with = and  blanks\n\n"
            "[d]\nk=v\n\n");
  Config again;
  ASSERT_EQ(VarnConfigLoad(again.get(), "out.cfg"), 0);
  // Section b is still in memory but has no live entry, so it adds nothing to either dump.
  EXPECT_EQ(Dump(again.get()), Dump(config.get()));
}

// The text before the first section is named, and a save does not keep it.
TEST_F(ConfigFile, TextBeforeTheFirstSectionIsNamedAndNotSaved) {
  WriteFile("in.cfg", "a note\nanother=line\n[a]\nk=v\n\n");
  Config config;
  ASSERT_EQ(VarnConfigLoad(config.get(), "in.cfg"), 0);
  // The two lines above [a] are counted here and are not an error, so bad_line stays 0.
  EXPECT_EQ(config.get()->ignored_lines, 2u);
  EXPECT_EQ(config.get()->bad_line, 0u);
  ASSERT_EQ(VarnConfigSave(config.get(), "out.cfg"), 0);
  EXPECT_EQ(ReadFile("out.cfg"), "[a]\nk=v\n\n");
  Config plain;
  WriteFile("in.cfg", "[a]\nk=v\n");
  ASSERT_EQ(VarnConfigLoad(plain.get(), "in.cfg"), 0);
  EXPECT_EQ(plain.get()->ignored_lines, 0u);
}

TEST_F(ConfigFile, SettingChangesTheFirstOfDuplicateKeys) {
  WriteFile("in.cfg", "[a]\nk=v\nk=w\n\n");
  Config config;
  ASSERT_EQ(VarnConfigLoad(config.get(), "in.cfg"), 0);
  // Setting picks the same entry a lookup finds, the first k. The second keeps its value and is
  // written back unchanged.
  ASSERT_EQ(VarnConfigSet(config.get(), "a", "k", "x"), 0);
  ASSERT_EQ(VarnConfigSave(config.get(), "in.cfg"), 0);
  EXPECT_EQ(ReadFile("in.cfg"), "[a]\nk=x\nk=w\n\n");
}

TEST_F(ConfigFile, DeletedEntryReturnsToItsPlaceWhenSetAgain) {
  WriteFile("in.cfg", "[a]\nfirst=1\nsecond=2\nthird=3\n\n");
  // The first value is as long as the old "2" and fits in its place; the other needs more room.
  // Both must end up between first and third.
  for (const char* again : {"9", "a value longer than the old one"}) {
    SCOPED_TRACE(again);
    Config config;
    ASSERT_EQ(VarnConfigLoad(config.get(), "in.cfg"), 0);
    ASSERT_EQ(VarnConfigSet(config.get(), "a", "second", nullptr), 0);
    EXPECT_EQ(VarnConfigGet(config.get(), "a", "second"), nullptr);
    ASSERT_EQ(VarnConfigSave(config.get(), "out.cfg"), 0);
    EXPECT_EQ(ReadFile("out.cfg"), "[a]\nfirst=1\nthird=3\n\n");
    // The file just saved no longer mentions the key, so its place can come only from the
    // configuration in memory.
    ASSERT_EQ(VarnConfigSet(config.get(), "a", "second", again), 0);
    EXPECT_STREQ(VarnConfigGet(config.get(), "a", "second"), again);
    ASSERT_EQ(VarnConfigSave(config.get(), "out.cfg"), 0);
    EXPECT_EQ(ReadFile("out.cfg"), "[a]\nfirst=1\nsecond=" + std::string(again) + "\nthird=3\n\n");
  }
}

TEST_F(ConfigFile, EntrySetAtRunTimeCanBeDeletedAndCreatedAgain) {
  Config config;
  // A null path gives an empty configuration that accepts entries, unlike a record that was only
  // zeroed.
  ASSERT_EQ(VarnConfigLoad(config.get(), nullptr), 0);
  ASSERT_EQ(VarnConfigSet(config.get(), "s", "k", "v"), 0);
  ASSERT_EQ(VarnConfigSet(config.get(), "s", "k", nullptr), 0);
  EXPECT_EQ(VarnConfigGet(config.get(), "s", "k"), nullptr);
  // Deleting a key that does not exist creates it with an empty value.
  ASSERT_EQ(VarnConfigSet(config.get(), "s", "other", nullptr), 0);
  EXPECT_STREQ(VarnConfigGet(config.get(), "s", "other"), "");
  // Unlike an entry read from a file, one created at run time does not get its old place back: k
  // was set first, yet it is written after other.
  ASSERT_EQ(VarnConfigSet(config.get(), "s", "k", "again"), 0);
  ASSERT_EQ(VarnConfigSave(config.get(), "out.cfg"), 0);
  EXPECT_EQ(ReadFile("out.cfg"), "[s]\nother=\nk=again\n\n");
}

TEST_F(ConfigFile, FailuresLeaveTheConfigurationAsItWas) {
  Config never_loaded;
  EXPECT_EQ(VarnConfigGet(never_loaded.get(), "a", "k"), nullptr);
  EXPECT_EQ(VarnConfigSet(never_loaded.get(), "a", "k", "v"), -1);
  EXPECT_EQ(VarnConfigSave(never_loaded.get(), "out.cfg"), -1);
  // The refused save must not create its target either.
  EXPECT_FALSE(FileExists("out.cfg"));

  WriteFile("in.cfg", "[a]\nk=v\n\n");
  Config config;
  ASSERT_EQ(VarnConfigLoad(config.get(), "in.cfg"), 0);
  // Loading over a loaded configuration, whether from a null path or a missing file, must fail
  // without dropping the entries already held.
  EXPECT_EQ(VarnConfigLoad(config.get(), nullptr), -1);
  EXPECT_LT(VarnConfigLoad(config.get(), "missing.cfg"), 0);
  EXPECT_STREQ(VarnConfigGet(config.get(), "a", "k"), "v");
  EXPECT_EQ(VarnConfigSet(nullptr, "a", "k", "v"), -1);
  EXPECT_EQ(VarnConfigSet(config.get(), nullptr, "k", "v"), -1);
  EXPECT_EQ(VarnConfigSet(config.get(), "a", nullptr, "v"), -1);
  EXPECT_EQ(VarnConfigGet(nullptr, "a", "k"), nullptr);
  // -2 tells a file that could not be written from a configuration that could not be saved at all,
  // which gives -1.
  EXPECT_EQ(VarnConfigSave(config.get(), "no-such-dir/out.cfg"), -2);
  EXPECT_STREQ(VarnConfigGet(config.get(), "a", "k"), "v");
}

TEST_F(ConfigFile, SavedFileIsReadableByItsOwnerOnly) {
  WriteFile("client.cfg", "[a]\nk=v\n\n");
  // Opened to other readers first, so the 0600 below shows that a save does not carry over the old
  // file's mode. The second save covers a name with no file yet.
  chmod("client.cfg", 0644);
  Config config;
  ASSERT_EQ(VarnConfigLoad(config.get(), "client.cfg"), 0);
  ASSERT_EQ(VarnConfigSave(config.get(), "client.cfg"), 0);
  EXPECT_EQ(FileMode("client.cfg"), 0600u);
  ASSERT_EQ(VarnConfigSave(config.get(), "fresh.cfg"), 0);
  EXPECT_EQ(FileMode("fresh.cfg"), 0600u);
}

TEST_F(ConfigFile, SaveThatCannotBeWrittenLeavesTheOldFileWhole) {
  const std::string old_text = "[settings]\nusername=Someone\nlocal=7\n\n";
  WriteFile("client.cfg", old_text);
  // The file size limit holds for a whole process and would hamper the later tests, so only a
  // child takes it on.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A disk that fills up: no file of this process may grow beyond 16 bytes.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child,
    // so the save can report it. The text to save is 37 bytes, well over 16.
    struct rlimit limit = {16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    VarnConfig config;
    memset(&config, 0, sizeof config);
    if (VarnConfigLoad(&config, "client.cfg") != 0) _exit(2);
    VarnConfigSet(&config, "settings", "local", "8");
    // Exit code 1 is the wanted outcome, 0 means the save claimed success and 2 that the load
    // failed. _exit skips the exit handlers and buffered output inherited from the test process.
    _exit(VarnConfigSave(&config, "client.cfg") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save must report its failure";
  EXPECT_EQ(ReadFile("client.cfg"), old_text);
  // The final dot in the prefix keeps client.cfg itself out of the count.
  EXPECT_EQ(CountFiles("client.cfg."), 0) << "no temporary file is left behind";
}

TEST_F(ConfigFile, SaveKilledAtAnyPointLeavesTheOldOrTheNewConfiguration) {
  // Two configurations big enough that a save takes many writes' time.
  Config old_config, new_config;
  ASSERT_EQ(VarnConfigLoad(old_config.get(), nullptr), 0);
  ASSERT_EQ(VarnConfigLoad(new_config.get(), nullptr), 0);
  // Each key has a different value in the two configurations, so a mixed or shortened file matches
  // neither dump. The files come to about 53 and 65 KB.
  for (int i = 0; i < 3000; i++) {
    std::string key = "key" + std::to_string(i);
    ASSERT_EQ(VarnConfigSet(old_config.get(), "settings", key.c_str(), "old value"), 0);
    ASSERT_EQ(VarnConfigSet(new_config.get(), "settings", key.c_str(), "the new value"), 0);
  }
  const std::string old_dump = Dump(old_config.get()), new_dump = Dump(new_config.get());
  // Saved before the first fork, so a child killed before its first save completes still leaves a
  // whole file to load.
  ASSERT_EQ(VarnConfigSave(old_config.get(), "client.cfg"), 0);

  // The fixed seed repeats the same delays in each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(12345);
  int saw_new = 0;
  for (int round = 0; round < 40; round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit; the child ends only by the parent's signal. It inherited both
      // configurations through fork.
      for (;;) {
        VarnConfigSave(new_config.get(), "client.cfg");
        VarnConfigSave(old_config.get(), "client.cfg");
      }
    }
    usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a save.
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer touch the file, so the load below reads a settled
    // state.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Config loaded;
    ASSERT_EQ(VarnConfigLoad(loaded.get(), "client.cfg"), 0) << "round " << round;
    std::string dump = Dump(loaded.get());
    ASSERT_TRUE(dump == old_dump || dump == new_dump) << "round " << round;
    saw_new += dump == new_dump;
  }
  // The file starts out old, so a new dump proves that a child's save took effect. Without this
  // check the test would pass even if no save ever finished.
  EXPECT_GT(saw_new, 0) << "the children never completed a save";
}

TEST_F(ConfigFile, ConcurrentSettersAllLand) {
  Config config;
  ASSERT_EQ(VarnConfigLoad(config.get(), nullptr), 0);
  std::vector<std::thread> threads;
  // Four threads add 200 keys each, 800 in all, split evenly between two sections they share. The
  // thread number is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 200; i++) {
        // The thread number makes each key unique, so no setter overwrites another's entry and
        // each one must be found afterwards.
        std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
        VarnConfigSet(config.get(), i % 2 ? "odd" : "even", key.c_str(), key.c_str());
        // Mixes lookups with the changes. The result is not checked, since thread 0 may not have
        // set this key yet.
        VarnConfigGet(config.get(), "even", "t0k0");
      }
    });
  // The checks below must wait until all setters are done.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; t++)
    for (int i = 0; i < 200; i++) {
      std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
      // Each value equals its key, so a value stored under the wrong key would show as well as a
      // lost one.
      EXPECT_STREQ(VarnConfigGet(config.get(), i % 2 ? "odd" : "even", key.c_str()), key.c_str());
    }
}

}  // namespace
