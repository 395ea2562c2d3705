// The client's settings: defaults, the ranges and repairs of LoadSettings, the proxy with its
// scrambled password, the user ID in the registry stand-in and in the fallback key, and the
// count of completed units.
#include <cstdlib>
#include <functional>
#include <string>

#include "client/log.h"
#include "client/password.h"
#include "client/settings.h"
#include "client/startup.h"
#include "lib/socket.h"
#include "platform/memsize.h"
#include "platform/services.h"
#include "tests/config_support.h"
#include "tests/net_loopback.h"

using configtest::FileExists;
using configtest::FileMode;
using configtest::ReadFile;
using configtest::WorkingDirectory;
using configtest::WriteFile;

namespace {

// Retry waits of the user ID request shrink to almost nothing.
const int kWaitDivisor = setenv("CALYXA_WAIT_DIVISOR", "1000000", 1);

// A fixed 2048 MB, handed out by the replaced memory query in SetUp, so that the expected values
// do not depend on the machine running the test.
const uint64_t kMachineMemory = 2048ull * 1048576;
const char* const kUserIdValue = "registry/HKEY_LOCAL_MACHINE/Software/Zorquell/Calyxa/UserID";

class Settings : public WorkingDirectory {
 protected:
  void SetUp() override {
    WorkingDirectory::SetUp();
    (void)kWaitDivisor;
    setenv("CALYXA_REGISTRY", Path("registry").c_str(), 1);
    platformServices.memorySize = [] { return kMachineMemory; };
    memset(&clientSettings, 0, sizeof clientSettings);
    VarnConfigFree(&clientConfig);
    serviceInstalledCheck = nullptr;
    verbosity = 4;
    console_output = false;
    ASSERT_EQ(OpenLog(), 0);
  }
  void TearDown() override {
    CloseLog();
    VarnConfigFree(&clientConfig);
    WorkingDirectory::TearDown();
  }
  // Loads a client.cfg of `text` with a user ID already stored.
  int Load(const std::string& text) {
    WriteFile(CONFIG_FILE_NAME, text);
    EXPECT_EQ(SaveUserId(0xABCDEF), 0);
    return LoadSettings();
  }
  std::string LogText() {
    CloseLog();
    std::string text = ReadFile(LOG_FILE_NAME);
    OpenLog();
    return text;
  }
};

// Contains a valid machine ID and an [http] section, both of which LoadSettings would otherwise
// add to the file. The machine ID is 2 and not the default 1, so a test can see that it was really
// read.
const char* const kBase = "[settings]\nusername=Bob\nteam=5\nmachineid=2\n\n[http]\nactive=no\n\n";

// The defaults go in where nothing of the volunteer's is: user name, team, passkey, machine ID
// and asking before connecting stay (a failed user-ID request must not cost the passkey); the
// proxy settings are reset.
TEST_F(Settings, DefaultsKeepTheVolunteersOwnSettingsAndResetTheProxy) {
  const std::string passkey(32, 'k');
  WriteFile(CONFIG_FILE_NAME, "[settings]\nusername=Bob\nteam=42\npasskey=" + passkey +
                                  "\nmachineid=5\nasknet=yes\nlocal=3\n\n"
                                  "[http]\nactive=yes\nport=3128\n\n");
  ASSERT_EQ(WriteDefaultSettings(), 0);
  // A key that exists is changed where it stands, and a missing one goes to the end of its
  // section. That is why port comes before host here, while the file written from nothing below
  // has host first.
  EXPECT_EQ(ReadFile(CONFIG_FILE_NAME),
            "[settings]\nusername=Bob\nteam=42\npasskey=" + passkey +
                "\nmachineid=5\nasknet=yes\nlocal=3\n\n"
                "[http]\nactive=no\nport=8080\nhost=localhost\nusereg=no\n\n");

  // Without a file there is nothing to preserve, so each default is written, the machine ID 1 and
  // an empty passkey included.
  unlink(CONFIG_FILE_NAME);
  ASSERT_EQ(WriteDefaultSettings(), 0);
  EXPECT_EQ(ReadFile(CONFIG_FILE_NAME),
            "[settings]\nusername=Anonymous\nteam=0\npasskey=\nasknet=no\nmachineid=1\n\n"
            "[http]\nactive=no\nhost=localhost\nport=8080\nusereg=no\n\n");
  EXPECT_EQ(FileMode(CONFIG_FILE_NAME), 0600u);
  // With an ID in the registry the load below needs no server. It shows that a file made of
  // defaults alone can be loaded.
  ASSERT_EQ(SaveUserId(77), 0);
  EXPECT_EQ(LoadSettings(), 0);
  EXPECT_STREQ(clientSettings.userName, "Anonymous");
}

// Each case appends its text to kBase, loads the result and checks the settings it is about. The
// first case adds nothing and so lists the defaults.
TEST_F(Settings, ValuesTheirDefaultsAndRanges) {
  using Check = std::function<void(const ClientSettings&)>;
  struct Case {
    const char* name;
    const char* extra;  // appended to the base file
    Check check;
  } cases[] = {
      {"defaults", "",
       [](const ClientSettings& s) {
         // The accepted range is 3 to 30 minutes. The cases 2 and 31 below go back to the default
         // 15 and not to the nearest limit.
         EXPECT_EQ(s.checkpointMinutes, 15u);
         EXPECT_EQ(s.cpuUsage, 100);
         EXPECT_EQ(s.corePriority, 0);
         // The cases below name other limits: "Small" gives 5 * 1048576 - 1024 = 5241856, "yes"
         // gives 10 * 1048576 - 1024 = 10484736 and "big" gives 500 * 1048576 - 1024 = 524286976.
         EXPECT_EQ(s.packetLimit, PACKET_LIMIT_NORMAL);
         // The replaced query's bytes divided by 1048576. The file can set another amount, but a
         // text of 13 digits or one that is not a number leaves this value in place.
         EXPECT_EQ(s.memoryMB, 2048u);
         EXPECT_EQ(s.memoryAvailableMB, 2048u);
         EXPECT_EQ(s.machineId, 2u);
         EXPECT_FALSE(s.askBeforeConnecting);
         // The opposite of asking first: the asknet case further down expects the two values the
         // other way round.
         EXPECT_TRUE(s.networkInUse);
         EXPECT_FALSE(s.disableAssembly || s.ignoreDeadlines || s.batteryPause || s.batchMode);
         EXPECT_EQ(s.processors, 0u);
         EXPECT_STREQ(s.userName, "Bob");
         EXPECT_STREQ(s.team, "5");
         // The ID that Load stored in the registry before reading the settings.
         EXPECT_EQ(s.userId, 0xABCDEFu);
       }},
      {"checkpoint 2", "[core]\ncheckpoint=2\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.checkpointMinutes, 15u); }},
      {"checkpoint 31", "[core]\ncheckpoint=31\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.checkpointMinutes, 15u); }},
      {"checkpoint 30", "[core]\ncheckpoint=30\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.checkpointMinutes, 30u); }},
      {"checkpoint 3", "[core]\ncheckpoint=3\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.checkpointMinutes, 3u); }},
      {"core options",
       "[core]\npriority=96\ncpuusage=55\ndisableassembly=Yes\n"
       "ignoredeadlines=yes\n\n[power]\nbattery=y\n\n",
       [](const ClientSettings& s) {
         EXPECT_EQ(s.corePriority, 96);
         EXPECT_EQ(s.cpuUsage, 55);
         // The three options are written as "Yes", "yes" and "y", and each spelling switches its
         // option on.
         EXPECT_TRUE(s.disableAssembly && s.ignoreDeadlines && s.batteryPause);
       }},
      {"bigpackets Small", "[settings]\nbigpackets=Small\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.packetLimit, 5241856u); }},
      {"bigpackets yes", "[settings]\nbigpackets=yes\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.packetLimit, 10484736u); }},
      {"bigpackets big", "[settings]\nbigpackets=big\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.packetLimit, 524286976u); }},
      {"memory of 13 digits is ignored", "[clienttype]\nmemory=1234567890123\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.memoryMB, 2048u); }},
      {"memory of 12 digits", "[clienttype]\nmemory=000000004096\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.memoryMB, 4096u); }},
      {"memory that is not a number", "[clienttype]\nmemory=12ab\n\n",
       [](const ClientSettings& s) { EXPECT_EQ(s.memoryMB, 2048u); }},
      {"type 2 with nonet is batch mode", "[clienttype]\ntype=2\nnonet=yes\nsmp=4\n\n",
       [](const ClientSettings& s) {
         EXPECT_EQ(s.clientType, 2u);
         // Batch mode needs both keys, type 2 and nonet; the next case has nonet with type 3 and
         // stays out of it.
         EXPECT_TRUE(s.batchMode);
         EXPECT_EQ(s.processors, 4u);
       }},
      {"nonet only counts for type 2", "[clienttype]\ntype=3\nnonet=yes\nsmp=1234567890123\n\n",
       [](const ClientSettings& s) {
         EXPECT_EQ(s.clientType, 3u);
         EXPECT_FALSE(s.batchMode);
         // A number of 13 digits is ignored as a whole, as with memory. The length of the text
         // counts and not its value: 000000004096 has 12 digits and is taken as 4096.
         EXPECT_EQ(s.processors, 0u);
       }},
      {"asknet Yes asks", "[settings]\nasknet=Yes\n\n",
       [](const ClientSettings& s) {
         EXPECT_TRUE(s.askBeforeConnecting);
         EXPECT_FALSE(s.networkInUse);
       }},
      {"active Yes does not switch the proxy on",
       "[http]\nactive=Yes\nhost=127.0.0.1\nport=3128\n\n",
       [](const ClientSettings& s) {
         // For the proxy only the exact text "yes" counts, unlike asknet in the case before. The
         // host and port given here are then left unused.
         EXPECT_FALSE(s.proxyActive);
         EXPECT_EQ(ProxyAddress(), nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a value from the case before could pass for one that was just loaded.
    memset(&clientSettings, 0, sizeof clientSettings);
    // Some cases repeat the [settings] section that kBase already has, and a key in the second one
    // must still be found.
    ASSERT_EQ(Load(std::string(kBase) + c.extra), 0);
    c.check(clientSettings);
  }
}

TEST_F(Settings, ClientTypeFromTheCommandLineWins) {
  clientSettings.clientType = 5;
  // Set before the load, which does not clear the settings first. The mark, and not the number, is
  // what keeps the file's type 3 from replacing the 5.
  clientSettings.clientTypeFromCommandLine = true;
  ASSERT_EQ(Load(std::string(kBase) + "[clienttype]\ntype=3\n\n"), 0);
  EXPECT_EQ(clientSettings.clientType, 5u);
}

TEST_F(Settings, AsknetIsNotHonouredForAnInstalledService) {
  // The hook reports an installed service. The file still says asknet=yes, but the setting is
  // switched off and the log gives the reason.
  serviceInstalledCheck = [] { return 1; };
  ASSERT_EQ(Load(std::string(kBase) + "[settings]\nasknet=yes\n\n"), 0);
  EXPECT_FALSE(clientSettings.askBeforeConnecting);
  EXPECT_TRUE(clientSettings.networkInUse);
  EXPECT_NE(LogText().find("- Ask before connecting: No (because a service)\r\n"),
            std::string::npos);
}

// Valid IDs are 1 to 16, in decimal or with 0x in hexadecimal. Anything else, a missing key
// included, becomes 1 both in memory and in the file.
TEST_F(Settings, MachineIdIsRepairedInTheFile) {
  struct Case {
    const char* value;  // null: missing
    uint32_t id;
    bool rewritten;
  } cases[] = {
      {"16", 16, false},   {"17", 1, true},  {"0", 1, true},
      {"0x10", 16, false}, {"abc", 1, true}, {nullptr, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "missing");
    std::string file = "[settings]\nusername=Bob\n";
    if (c.value != nullptr) file += "machineid=" + std::string(c.value) + "\n";
    file += "\n[http]\nactive=no\n\n";
    ASSERT_EQ(Load(file), 0);
    EXPECT_EQ(clientSettings.machineId, c.id);
    // One text serves for replaced and for missing values, because machineid is the last key of
    // its section and a new key is added at that same place.
    const std::string repaired = "[settings]\nusername=Bob\nmachineid=1\n\n[http]\nactive=no\n\n";
    // A valid value is left exactly as written: "0x10" means 16 and is not rewritten as such.
    EXPECT_EQ(ReadFile(CONFIG_FILE_NAME), c.rewritten ? repaired : file);
  }
  EXPECT_NE(LogText().find("- Machine ID: 1\r\n["), std::string::npos);
}

TEST_F(Settings, MissingHttpSectionIsAddedAtTheEnd) {
  // There is no [http] section at all here. The new one goes behind [core], and the sections
  // before it stay unchanged.
  ASSERT_EQ(Load("[settings]\nusername=Bob\nmachineid=3\n\n[core]\ncheckpoint=20\n\n"), 0);
  EXPECT_EQ(ReadFile(CONFIG_FILE_NAME),
            "[settings]\nusername=Bob\nmachineid=3\n\n[core]\ncheckpoint=20\n\n"
            "[http]\nactive=no\n\n");
}

TEST_F(Settings, ProxyWithScrambledPassword) {
  // One byte more than a credential takes, since scrambling lengthens the text by its marker.
  char scrambled[PROXY_CREDENTIAL_SIZE + 1] = "secret";
  ASSERT_EQ(ScramblePassword(scrambled, sizeof scrambled), 0);
  // find gives 0 when the text still begins with the clear password, so any other result means
  // that it was changed.
  ASSERT_NE(std::string(scrambled).find("secret"), 0u);
  // One character too many. Such a name is dropped whole and not shortened, because a cut name
  // would be a different user's.
  const std::string long_name(64, 'n');
  struct Case {
    const char* name;
    std::string http;
    int result;
    bool active;
    const char* user;
    const char* password;
  } cases[] = {
      {"name and scrambled password",
       "usepasswd=yes\nproxy_name=user\nproxy_passwd=" + std::string(scrambled) + "\n", 0, true,
       "user", "secret"},
      {"a password without the marker is used as it is",
       "usepasswd=yes\nproxy_name=user\nproxy_passwd=plain\n", 0, true, "user", "plain"},
      {"an empty password: no credentials", "usepasswd=yes\nproxy_name=user\nproxy_passwd=\n", 0,
       true, "", ""},
      {"usepasswd not yes: no credentials", "usepasswd=Yes\nproxy_name=user\nproxy_passwd=plain\n",
       0, true, "", ""},
      {"a name of 64 characters is not taken",
       "usepasswd=yes\nproxy_name=" + long_name + "\nproxy_passwd=plain\n", 0, true, "", ""},
  };
  // The proxy stays active in each case; only the credentials differ. Name and password count as a
  // pair, so an empty password, a name that is too long or a usepasswd other than "yes" leaves
  // both empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(&clientSettings, 0, sizeof clientSettings);
    ASSERT_EQ(Load("[settings]\nusername=Bob\nmachineid=1\n\n[http]\nactive=yes\n"
                   "host=127.0.0.1\nport=3128\n" +
                   c.http + "\n"),
              c.result);
    EXPECT_EQ(clientSettings.proxyActive, c.active);
    const VarnNetAddr* proxy = ProxyAddress();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->type, static_cast<uint32_t>(VARN_NET_IPV4));
    EXPECT_EQ(proxy->address.ipv4, 0x7F000001u);
    EXPECT_EQ(proxy->port, 3128);
    EXPECT_STREQ(clientSettings.proxyName, c.user);
    EXPECT_STREQ(clientSettings.proxyPassword, c.password);
  }
  EXPECT_NE(LogText().find("- Proxy: 127.0.0.1:3128\r\n"), std::string::npos);
}

// A missing host or port makes the load fail. A host that cannot be resolved does not: the client
// goes on without a proxy. The top-level name "invalid" is reserved, so no real host can ever
// answer to it.
TEST_F(Settings, BadProxySettings) {
  struct Case {
    const char* name;
    const char* http;
    int result;
    const char* logged;
    const char* file_gains;  // text the saved file must contain, or null
  } cases[] = {
      {"no host", "active=yes\nport=3128\n", -1,
       "Bad proxy settings. Use clx5 -config to reconfigure\r\n", nullptr},
      {"no port", "active=yes\nhost=127.0.0.1\n", -1,
       "+ Bad proxy settings. Please reconfigure\r\n", nullptr},
      {"a host that does not resolve connects directly",
       "active=yes\nhost=no-such-host.invalid\nport=3128\nusepasswd=no\n", 0,
       "Failed to resolve hostname for proxy. Will connect directly.\r\n", nullptr},
      {"missing usepasswd is written as no", "active=yes\nhost=127.0.0.1\nport=3128\n", 0, "",
       "[http]\nactive=yes\nhost=127.0.0.1\nport=3128\nusepasswd=no\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(&clientSettings, 0, sizeof clientSettings);
    EXPECT_EQ(
        Load("[settings]\nusername=Bob\nmachineid=1\n\n[http]\n" + std::string(c.http) + "\n"),
        c.result);
    // This picks out the case with the host that does not resolve, the one where the load succeeds
    // and yet no proxy may be set.
    if (c.result == 0 && c.file_gains == nullptr) {
      EXPECT_EQ(ProxyAddress(), nullptr);
    }
    EXPECT_NE(LogText().find(c.logged), std::string::npos);
    // A missing usepasswd is not just assumed to be "no" but also written to the file, at the end
    // of its section.
    if (c.file_gains != nullptr) {
      EXPECT_NE(ReadFile(CONFIG_FILE_NAME).find(c.file_gains), std::string::npos);
    }
  }
}

TEST_F(Settings, UserIdInTheRegistry) {
  ASSERT_EQ(SaveUserId(0x0123456789ABCDEFull), 0);
  // The number is stored lowest byte first, two digits to a byte: 0x0123456789ABCDEF begins with
  // "ef" and ends with "01".
  EXPECT_EQ(ReadFile(kUserIdValue), "REG_BINARY\nefcdab8967452301\n");
  EXPECT_EQ(FileMode(kUserIdValue), 0600u);
  uint64_t id = 0;
  ASSERT_EQ(LoadUserId(&id), 0);
  EXPECT_EQ(id, 0x0123456789ABCDEFull);

  // Each text breaks one rule of the stored form: type REG_BINARY, exactly 8 bytes in hexadecimal,
  // a line feed at the end, and an ID other than zero.
  struct Case {
    const char* name;
    const char* value;
  } bad[] = {
      {"zero", "REG_BINARY\n0000000000000000\n"},
      {"seven bytes", "REG_BINARY\n01020304050607\n"},
      {"nine bytes", "REG_BINARY\n010203040506070809\n"},
      {"text type", "REG_SZ\n0102030405060708\n"},
      {"not hexadecimal", "REG_BINARY\n01020304050607zz\n"},
      {"no final line feed", "REG_BINARY\n0102030405060708"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    WriteFile(kUserIdValue, c.value);
    // The 5 lets the check below see that a failed load leaves the caller's variable untouched.
    id = 5;
    EXPECT_EQ(LoadUserId(&id), -1);
    EXPECT_EQ(id, 5u);
  }
}

TEST_F(Settings, UserIdGoesToTheUserRootWhenTheMachineRootCannotBeCreated) {
  ASSERT_EQ(mkdir("registry", 0700), 0);
  // A file occupies the name that has to be a directory, which stops root too, as withdrawn
  // permissions would not.
  WriteFile("registry/HKEY_LOCAL_MACHINE", "a file where the root should be");
  ASSERT_EQ(SaveUserId(0x42), 0);
  EXPECT_EQ(ReadFile("registry/HKEY_CURRENT_USER/Software/Zorquell/Calyxa/UserID"),
            "REG_BINARY\n4200000000000000\n");
  uint64_t id = 0;
  // Loading finds the ID without being told which root it was written to.
  ASSERT_EQ(LoadUserId(&id), 0);
  EXPECT_EQ(id, 0x42u);
}

TEST_F(Settings, UserIdFallsBackToTheConfigurationWithoutARegistry) {
  // The whole registry path lies below an ordinary file, so neither root can be created and the
  // configuration is the last place left.
  WriteFile("blocker", "no directory can be made below a file");
  setenv("CALYXA_REGISTRY", Path("blocker/registry").c_str(), 1);
  WriteFile(CONFIG_FILE_NAME, "[settings]\nusername=Bob\nmachineid=1\n\n[http]\nactive=no\n\n");
  // The fallback writes into clientConfig and saves it, so the file is loaded first; its other
  // keys then survive the save.
  ASSERT_EQ(VarnConfigLoad(&clientConfig, CONFIG_FILE_NAME), 0);
  ASSERT_EQ(SaveUserId(0xFEDCBA9876543210ull), 0);
  // In the configuration the ID is written as a number, highest digit first, and not byte by byte
  // in reverse as in the registry.
  EXPECT_EQ(ReadFile(CONFIG_FILE_NAME),
            "[settings]\nusername=Bob\nmachineid=1\nuserid=FEDCBA9876543210\n\n"
            "[http]\nactive=no\n\n");
  ASSERT_EQ(LoadSettings(), 0);
  EXPECT_EQ(clientSettings.userId, 0xFEDCBA9876543210ull);
  EXPECT_NE(LogText().find("- User ID: FEDCBA9876543210\r\n"), std::string::npos);

  // Zero, a text that is not hexadecimal and an empty text are no IDs here either.
  for (const char* bad : {"0", "xyz", ""}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(VarnConfigSet(&clientConfig, "settings", "userid", bad), 0);
    uint64_t id = 9;
    EXPECT_EQ(LoadUserId(&id), -1);
  }
  ASSERT_EQ(VarnConfigSet(&clientConfig, "settings", "userid", nullptr), 0);
  uint64_t id = 9;
  EXPECT_EQ(LoadUserId(&id), -1);

  // A configuration that cannot be saved keeps no ID, and says so.
  ASSERT_EQ(unlink(CONFIG_FILE_NAME), 0);
  // A directory under the file's name cannot be replaced by a file, so the save fails for root as
  // well. With the registry blocked too, SaveUserId has nowhere left to store the ID.
  ASSERT_EQ(mkdir(CONFIG_FILE_NAME, 0700), 0);
  EXPECT_EQ(SaveUserId(0x1234), -1);
}

TEST_F(Settings, NewUserIdFromTheServerIsStored) {
  // The server reads the request and answers with the 8 bytes of an ID, highest byte first: 00 00
  // 00 00 12 34 56 78 is 0x12345678. The length is passed to the string because the body begins
  // with zero bytes, which would otherwise end it.
  loopback::Server server({[](loopback::Conn& conn) {
    conn.ReadRequest();
    conn.Send(std::string("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n") +
              std::string("\x00\x00\x00\x00\x12\x34\x56\x78", 8));
  }});
  WriteFile(CONFIG_FILE_NAME,
            "[settings]\nusername=Bob\nmachineid=1\n\n[http]\nactive=no\n\n"
            "[servers]\nprimary_host=127.0.0.1\nprimary_port=" +
                std::to_string(server.port()) + "\n\n");
  // Called directly and not through Load, which would store an ID first and so make the request
  // needless.
  ASSERT_EQ(LoadSettings(), 0);
  EXPECT_EQ(clientSettings.userId, 0x12345678u);
  uint64_t id = 0;
  // Read back from the store, to show that the ID was kept for the next start and not just put
  // into the settings.
  ASSERT_EQ(LoadUserId(&id), 0);
  EXPECT_EQ(id, 0x12345678u);
  std::string log = LogText();
  EXPECT_NE(log.find("- User ID not found locally\r\n"), std::string::npos);
  EXPECT_NE(log.find("- Received User ID = 12345678\r\n"), std::string::npos);
}

TEST_F(Settings, NoUserIdAndNoServerFailsTheLoad) {
  // Both servers are port 1 of this machine, where no server is expected to answer. The retries
  // would take long without the wait divisor set at the top.
  WriteFile(CONFIG_FILE_NAME,
            "[settings]\nusername=Bob\nmachineid=1\n\n[http]\nactive=no\n\n"
            "[servers]\nprimary_host=127.0.0.1\nprimary_port=1\n"
            "secondary_host=127.0.0.1\nsecondary_port=1\n\n");
  EXPECT_EQ(LoadSettings(), -1);
  EXPECT_NE(LogText().find("- Fatal: Could not get new user ID\r\n"), std::string::npos);
  // A failed request must not leave an ID behind that a later start would take for a real one.
  EXPECT_FALSE(FileExists(kUserIdValue));
}

// Load would create the file, so LoadSettings is called directly in the empty directory.
TEST_F(Settings, MissingConfigurationFailsTheLoad) { EXPECT_EQ(LoadSettings(), -1); }

// Three loads in a row: without server keys, with a full set, and with ports that cannot be used.
TEST_F(Settings, ServerKeysAndTheirDefaults) {
  ASSERT_EQ(Load(kBase), 0);
  EXPECT_STREQ(clientSettings.primaryHost, "assign1.calyxa.example");
  EXPECT_EQ(clientSettings.primaryPort, 8080);
  EXPECT_STREQ(clientSettings.secondaryHost, "assign2.calyxa.example");
  EXPECT_EQ(clientSettings.secondaryPort, 80);
  EXPECT_STREQ(clientSettings.statisticsBase, "http://stats.calyxa.example");
  EXPECT_STREQ(clientSettings.projectBase, "http://www.calyxa.example");
  ASSERT_EQ(
      Load(std::string(kBase) +
           "[servers]\nprimary_host=a.test\nprimary_port=18080\nsecondary_host=b.test\n"
           "secondary_port=1080\nstatistics_base=http://s.test\nproject_base=http://p.test\n\n"),
      0);
  EXPECT_STREQ(clientSettings.primaryHost, "a.test");
  EXPECT_EQ(clientSettings.primaryPort, 18080);
  EXPECT_STREQ(clientSettings.secondaryHost, "b.test");
  EXPECT_EQ(clientSettings.secondaryPort, 1080);
  EXPECT_STREQ(clientSettings.statisticsBase, "http://s.test");
  EXPECT_STREQ(clientSettings.projectBase, "http://p.test");
  // "http" is not a number and 70000 is above 65535. Each port goes back to its own default, 8080
  // or 80, and 70000 is not cut down to 16 bits, which would give 4464.
  ASSERT_EQ(Load(std::string(kBase) + "[servers]\nprimary_port=http\nsecondary_port=70000\n\n"), 0);
  EXPECT_EQ(clientSettings.primaryPort, 8080);
  EXPECT_EQ(clientSettings.secondaryPort, 80);
}

// A configuration that cannot be saved says so at the default verbosity; what is in memory
// stays for the next save.
TEST_F(Settings, FailedSaveIsLoggedAndTheSettingsStay) {
  verbosity = 3;
  // Loading without a path starts from an empty configuration; the file saved at the end has
  // nothing in it but the user name set below.
  ASSERT_EQ(VarnConfigLoad(&clientConfig, nullptr), 0);
  ASSERT_EQ(VarnConfigSet(&clientConfig, "settings", "username", "Bob"), 0);
  ASSERT_EQ(mkdir(CONFIG_FILE_NAME, 0700), 0);  // nothing can replace it
  EXPECT_NE(SaveClientConfig(), 0);
  EXPECT_NE(LogText().find("- Could not save client.cfg"), std::string::npos);
  EXPECT_STREQ(VarnConfigGet(&clientConfig, "settings", "username"), "Bob");
  // With the obstacle gone the same configuration in memory is saved, without setting the name
  // again.
  ASSERT_EQ(rmdir(CONFIG_FILE_NAME), 0);
  EXPECT_EQ(SaveClientConfig(), 0);
  EXPECT_EQ(ReadFile(CONFIG_FILE_NAME), "[settings]\nusername=Bob\n\n");
}

TEST_F(Settings, CompletedUnitsCountFromMissingToThree) {
  ASSERT_EQ(Load(kBase), 0);
  // The first call finds no "local" key and starts at 1, and the next two count on to 2 and 3.
  // Each call also saves the file.
  for (int i = 0; i < 3; i++) ASSERT_EQ(CountCompletedUnit(), 0);
  EXPECT_EQ(ReadFile(CONFIG_FILE_NAME),
            "[settings]\nusername=Bob\nteam=5\nmachineid=2\nlocal=3\n\n[http]\nactive=no\n\n");
  std::string log = LogText();
  // The first unit has a message of its own; the usual one begins with the second.
  size_t start = log.find("+ Starting local stats count at 1\r\n");
  size_t two = log.find("+ Number of Units Completed: 2\n\r\n");
  size_t three = log.find("+ Number of Units Completed: 3\n\r\n");
  EXPECT_NE(start, std::string::npos);
  EXPECT_LT(start, two);
  EXPECT_LT(two, three);
  // A text that is not found gives npos, the largest value, and would pass as "later" in the
  // comparison above. So the last line needs a check of its own.
  EXPECT_NE(three, std::string::npos);
}

}  // namespace

namespace {

// Every reader finds a key by its row: a row out of place, a key named twice or a fallback that
// its own range refuses would hand one reader another key's value.
TEST(ConfigKeyTable, RowsSitAtTheirIdsNameEachKeyOnceAndFitTheirRanges) {
  for (int i = 0; i < CFG_KEY_COUNT; i++) {
    const ConfigKey& row = CONFIG_KEYS[i];
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    // The number of the key serves as its index in the table, so a new key has to go into the
    // enumeration and the table at the same place.
    EXPECT_EQ(row.id, i);
    // Comparing with the earlier rows alone is enough, since each pair then comes up once. The
    // same key name may appear in different sections.
    for (int j = 0; j < i; j++)
      EXPECT_FALSE(std::string(CONFIG_KEYS[j].section) == row.section &&
                   std::string(CONFIG_KEYS[j].key) == row.key);
    // The field is an offset into ClientSettings, and 0 means that the row fills none. The member
    // at the very start of that structure therefore cannot be filled through the table.
    EXPECT_EQ(row.kind == CONFIG_OWN, row.field == 0);
    EXPECT_LT(row.field, sizeof(ClientSettings));
    // Low and high both 0 mean that the row has no range.
    if (row.low != 0 || row.high != 0) {
      ASSERT_NE(row.fallback, nullptr);
      EXPECT_GE(atoll(row.fallback), row.low);
      EXPECT_LE(atoll(row.fallback), row.high);
    }
    if (row.kind == CONFIG_RANGED || row.kind == CONFIG_PORT) {
      // A value that is refused has to be replaced by something, so rows of these two kinds cannot
      // do without a fallback.
      EXPECT_NE(row.fallback, nullptr);
    }
  }
}

TEST(Password, ScramblingRoundTripsEveryByteAndMarksTheResult) {
  // Every byte but the three control bytes that would scramble into a zero, LF or CR.
  std::string all;
  // 255 values less the 3 left out make 252 characters. The list below cuts them into pieces of
  // 62, 62, 62 and 66.
  for (int b = 1; b < 256; b++)
    if (b != 5 && b != 15 && b != 18) all += static_cast<char>(b);
  for (const std::string& clear :
       {std::string(), std::string("secret"), std::string(62, 'x'), all.substr(0, 62),
        all.substr(62, 62), all.substr(124, 62), all.substr(186)}) {
    SCOPED_TRACE(clear.size());
    char text[300];
    memcpy(text, clear.c_str(), clear.size() + 1);
    ASSERT_EQ(ScramblePassword(text, sizeof text), 0);
    std::string scrambled = text;
    // Scrambling keeps the length and adds one byte, the marker by which UnscramblePassword knows
    // such a text.
    ASSERT_EQ(scrambled.size(), clear.size() + 1);
    EXPECT_EQ(static_cast<uint8_t>(scrambled.back()), PASSWORD_MARKER);
    // An empty text has nothing to change, so comparing it would fail for no reason.
    if (!clear.empty()) {
      EXPECT_NE(scrambled.substr(0, clear.size()), clear);
    }
    UnscramblePassword(text);
    EXPECT_EQ(std::string(text), clear);
  }
}

// The characters 32 to 126, 95 in all, give 96 with the marker. That strlen finds all 96 also
// shows that no zero arose among them, and a line feed or carriage return would break the
// configuration's line.
TEST(Password, PrintablePasswordsScrambleIntoOneConfigurationLine) {
  std::string printable;
  for (int b = 32; b < 127; b++) printable += static_cast<char>(b);
  char text[200];
  memcpy(text, printable.c_str(), printable.size() + 1);
  ASSERT_EQ(ScramblePassword(text, sizeof text), 0);
  EXPECT_EQ(strlen(text), printable.size() + 1);
  EXPECT_EQ(strchr(text, '\n'), nullptr);
  EXPECT_EQ(strchr(text, '\r'), nullptr);
}

TEST(Password, EdgeCases) {
  // Two bytes are just enough for the marker and the closing zero.
  char empty[2] = "";
  ASSERT_EQ(ScramblePassword(empty, sizeof empty), 0);
  EXPECT_EQ(std::string(empty), std::string(1, static_cast<char>(PASSWORD_MARKER)));

  // The text and its zero fill all 4 bytes. The call is refused, and the password stays as it was.
  char full[4] = "abc";  // no room for the marker
  EXPECT_EQ(ScramblePassword(full, sizeof full), -1);
  EXPECT_STREQ(full, "abc");
  EXPECT_EQ(ScramblePassword(nullptr, 10), -1);
  // The buffer has room to spare, so it is the control byte that causes the refusal. The "a" in
  // front of it must be unchanged as well: a text scrambled halfway could not be restored.
  for (char control : {'\x05', '\x0f', '\x12'}) {
    char unstorable[8] = {'a', control, 'b', 0};
    EXPECT_EQ(ScramblePassword(unstorable, sizeof unstorable), -1);
    EXPECT_EQ(unstorable[1], control);
    EXPECT_EQ(unstorable[0], 'a');
  }

  // A text without the marker is left alone, which is what lets a password typed into the file in
  // clear be used as it is.
  char plain[] = "no marker";
  UnscramblePassword(plain);
  EXPECT_STREQ(plain, "no marker");
  char nothing[] = "";
  UnscramblePassword(nothing);
  EXPECT_STREQ(nothing, "");
  // There is no result to check; the call just has to return.
  UnscramblePassword(nullptr);
}

}  // namespace
