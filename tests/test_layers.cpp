// The include-graph check of scripts/check-layers, run on small trees of its own: each layer may
// include only the layers below it, and no modules include each other around a circle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/test_support.h"

namespace {

const std::string kScript = std::string(CLX_SOURCE_DIR) + "/scripts/check-layers";

// A tree that keeps every rule: each case adds its own files on top.
const std::map<std::string, std::string> kSoundTree = {
    {"platform/power.h", "#include <cstdint>\n"},
    {"lib/os_file.h", "#include \"platform/power.h\"\n"},
    {"lib/os_file.cpp", "#include \"lib/os_file.h\"\n"},
    {"protocol/packet.h", "#include \"lib/os_file.h\"\n"},
    {"client/queue.h", "#include \"protocol/packet.h\"\n"},
    {"client/queue.cpp", "#include \"client/queue.h\"\n#include \"lib/os_file.h\"\n"},
    {"client/main.cpp", "#include \"client/queue.h\"\n"},
    {"server/main.cpp", "#include \"protocol/packet.h\"\n"},
    {"tools/tool.cpp", "#  include \"lib/os_file.h\"  // indented directives count too\n"},
    // System headers in angle brackets are no includes of ours, in any kind of source.
    {"lib/table.inc", "#include <cstdint>\n#include <sys/stat.h>\n"},
    {"platform/probe.c", "#include <stdio.h>\n"},
    // Tests may include anything.
    {"tests/test_queue.cpp", "#include \"client/queue.h\"\n#include \"server/x.h\"\n"},
};

class CheckLayers : public testsupport::TempDirTest {
 protected:
  CheckLayers() : TempDirTest("clx-layers", false) {}

  // Runs the script on the sound tree plus `extra`: its exit status; its output in `output`.
  int Run(const std::map<std::string, std::string>& extra, std::string* output) {
    std::map<std::string, std::string> tree = kSoundTree;
    for (const auto& file : extra) tree[file.first] = file.second;
    for (const auto& file : tree) {
      std::string path = Path(file.first);
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      testsupport::WriteFile(path, file.second);
    }
    std::string command = "sh '" + kScript + "' '" + dir_ + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char block[4096];
    size_t got;
    output->clear();
    while ((got = fread(block, 1, sizeof block, pipe)) > 0) output->append(block, got);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(CheckLayers, ASoundTreePassesSilently) {
  std::string output;
  EXPECT_EQ(0, Run({}, &output));
  EXPECT_EQ("", output);
}

TEST_F(CheckLayers, EveryForbiddenArrowFailsAndIsNamed) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    const char* expected;
  } cases[] = {
      {"the library uses the client", "lib/http.cpp", "#include \"client/log.h\"\n",
       "lib/http.cpp includes \"client/log.h\": lib/ may not include client/"},
      {"the platform uses the library", "platform/spawn.h", "#include \"lib/os_file.h\"\n",
       "platform/spawn.h includes \"lib/os_file.h\": platform/ may not include lib/"},
      {"the protocol uses the client", "protocol/bundle.cpp", "#include \"client/core_key.h\"\n",
       "protocol/bundle.cpp includes \"client/core_key.h\": protocol/ may not include client/"},
      {"the library uses the protocol", "lib/config.h", "#include \"protocol/packet.h\"\n",
       "lib/config.h includes \"protocol/packet.h\": lib/ may not include protocol/"},
      {"a program uses another", "client/exchange.cpp", "#include \"server/store.h\"\n",
       "client/exchange.cpp includes \"server/store.h\": client/ may not include server/"},
      {"the tool uses the client", "tools/tool.cpp", "#include \"client/core_bundle.h\"\n",
       "tools/tool.cpp includes \"client/core_bundle.h\": tools/ may not include client/"},
      {"an include not written from the top", "client/log.cpp", "#include \"log.h\"\n",
       "client/log.cpp includes \"log.h\": write includes from the top of the tree"},
      // Our folders in angle brackets, and every kind of source file, are read too.
      {"the library uses the client in angle brackets", "lib/http.cpp", "#include <client/log.h>\n",
       "lib/http.cpp includes \"client/log.h\": lib/ may not include client/"},
      {"a .cc source", "lib/extra.cc", "#include \"client/log.h\"\n",
       "lib/extra.cc includes \"client/log.h\": lib/ may not include client/"},
      {"a .c source", "platform/probe.c", "#include \"lib/os_file.h\"\n",
       "platform/probe.c includes \"lib/os_file.h\": platform/ may not include lib/"},
      {"a .hpp header", "protocol/table.hpp", "#include <server/store.h>\n",
       "protocol/table.hpp includes \"server/store.h\": protocol/ may not include server/"},
      {"an .inc file", "lib/table.inc", "#include \"protocol/packet.h\"\n",
       "lib/table.inc includes \"protocol/packet.h\": lib/ may not include protocol/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(1, Run({{c.file, c.content}}, &output));
    EXPECT_NE(std::string::npos, output.find(c.expected)) << output;
    TearDown();
    SetUp();
  }
}

TEST_F(CheckLayers, ModulesIncludingEachOtherAroundACircleFail) {
  // queue.cpp -> core_run.h, core_run.cpp -> monitor.h, monitor.h -> queue.h: one circle of three
  // modules, seen through a source and a header of each.
  std::string output;
  EXPECT_EQ(
      1, Run({{"client/queue.cpp", "#include \"client/queue.h\"\n#include \"client/core_run.h\"\n"},
              {"client/core_run.h", "#include <cstdint>\n"},
              {"client/core_run.cpp", "#include \"client/monitor.h\"\n"},
              {"client/monitor.h", "#include \"client/queue.h\"\n"}},
             &output));
  EXPECT_NE(std::string::npos, output.find("circle: client/")) << output;
  for (const char* module : {"client/queue", "client/core_run", "client/monitor"})
    EXPECT_NE(std::string::npos, output.find(module)) << output;

  // Two modules of the library that include each other.
  TearDown();
  SetUp();
  EXPECT_EQ(1, Run({{"lib/os_time.h", "#include \"lib/os_file.h\"\n"},
                    {"lib/os_file.cpp", "#include \"lib/os_time.h\"\n"}},
                   &output));
  EXPECT_NE(std::string::npos, output.find("circle: lib/os_")) << output;
}

}  // namespace
