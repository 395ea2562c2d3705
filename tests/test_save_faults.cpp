// Saving while the system fails: every call a save makes on the way (creating the file beside,
// writing, changing its mode, flushing, closing, renaming) fails in turn, and writes may go
// through a byte at a time. After each save the file is the old one or the new one, whole, as
// the result says, and nothing is left beside it.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/queue_file.h"
#include "lib/config.h"
#include "platform/replace_file.h"
#include "tests/test_support.h"

namespace {

// The calls that can be made to fail, counted while a save runs.
enum Call { MKSTEMP, WRITE, FCHMOD, FSYNC, CLOSE, RENAME, CALLS };
const char* const kCallNames[CALLS] = {"mkstemp", "write", "fchmod", "fsync", "close", "rename"};

// Nothing fails and nothing is counted unless a save is armed; then the call `failCall` fails
// on its `failAt`-th use with `failErrno`, and with `trickle` every write takes one byte.
std::atomic<bool> armed{false};
int counts[CALLS];
int failCall = -1;
int failAt = 0;
int failErrno = EIO;
bool trickle = false;

bool Fails(Call call) {
  if (!armed) return false;
  if (++counts[call] != failAt || call != failCall) return false;
  errno = failErrno;
  return true;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int mkstemp(char* pattern) {
  static auto real = Real<int (*)(char*)>("mkstemp");
  return Fails(MKSTEMP) ? -1 : real(pattern);
}
extern "C" ssize_t write(int fd, const void* bytes, size_t length) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  if (Fails(WRITE)) return -1;
  return real(fd, bytes, armed && trickle && length > 1 ? 1 : length);
}
extern "C" int fchmod(int fd, mode_t mode) {
  static auto real = Real<int (*)(int, mode_t)>("fchmod");
  return Fails(FCHMOD) ? -1 : real(fd, mode);
}
extern "C" int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  return Fails(FSYNC) ? -1 : real(fd);
}
extern "C" int close(int fd) {
  static auto real = Real<int (*)(int)>("close");
  if (Fails(CLOSE)) {
    real(fd);  // a failed close still releases the descriptor
    return -1;
  }
  return real(fd);
}
extern "C" int rename(const char* from, const char* to) {
  static auto real = Real<int (*)(const char*, const char*)>("rename");
  return Fails(RENAME) ? -1 : real(from, to);
}

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The names in the working directory that begin with `prefix`.
std::vector<std::string> Listing(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
  if (dir != nullptr) closedir(dir);
  return names;
}

// One kind of save: the file it replaces, and the save of the new contents (0 or a failure).
struct Saver {
  const char* name;
  const char* file;
  std::string (*oldBytes)();
  std::string (*newBytes)();
  int (*save)();
};

std::string QueueImage(uint32_t current) {
  WorkQueue* queue = CreateQueue();
  queue->current = current;
  queue->slots[current].state = UNIT_DONE;
  std::string image(reinterpret_cast<const char*>(queue), sizeof *queue);
  FreeQueue(queue);
  return image;
}

const Saver kSavers[] = {
    {"queue", "queue.dat", [] { return QueueImage(2); }, [] { return QueueImage(7); },
     [] {
       WorkQueue* queue = CreateQueue();
       queue->current = 7;
       queue->slots[7].state = UNIT_DONE;
       int result = SaveQueue(queue);
       FreeQueue(queue);
       return result;
     }},
    {"configuration", "client.cfg", [] { return std::string("[settings]\nteam=1\n\n"); },
     [] { return std::string("[settings]\nteam=2\nusername=x\n\n"); },
     [] {
       VarnConfig config{};
       VarnConfigLoad(&config, nullptr);
       VarnConfigSet(&config, "settings", "team", "2");
       VarnConfigSet(&config, "settings", "username", "x");
       int result = VarnConfigSave(&config, "client.cfg");
       VarnConfigFree(&config);
       return result;
     }},
    {"core program", "ClxCore_a2.exe", [] { return std::string(3000, 'o'); },
     [] { return std::string(70000, 'n'); },
     [] {
       std::string program(70000, 'n');
       return PlatformReplaceFileWithMode("ClxCore_a2.exe", program.data(), program.size(), 0755);
     }},
};

class SaveUnderFaults : public testsupport::TempDirTest {
 protected:
  SaveUnderFaults() : TempDirTest("clx-faults", true) {}

  // Runs the save armed, from the old file, and checks what it left.
  void Check(const Saver& saver, const std::string& what) {
    WriteFile(saver.file, saver.oldBytes());
    memset(counts, 0, sizeof counts);
    armed = true;
    const int result = saver.save();
    armed = false;
    const std::string now = ReadFile(saver.file);
    if (result == 0) {
      EXPECT_EQ(now, saver.newBytes()) << what << ": saved, but the file is not the new one";
    } else {
      EXPECT_EQ(now, saver.oldBytes())
          << what << ": failed (" << result << "), but the old file changed";
    }
    EXPECT_EQ(Listing(saver.file), std::vector<std::string>{saver.file})
        << what << ": something left";
  }
};

TEST_F(SaveUnderFaults, EveryFailingCallLeavesTheOldFileOrTheNewOneWhole) {
  for (const Saver& saver : kSavers) {
    // A save without faults, to learn how often it makes each call.
    failCall = -1;
    trickle = false;
    Check(saver, std::string(saver.name) + " without faults");
    int made[CALLS];
    memcpy(made, counts, sizeof made);
    for (int call = 0; call < CALLS; call++) {
      for (int at = 1; at <= made[call]; at++) {
        for (int error : {EIO, ENOSPC}) {
          failCall = call;
          failAt = at;
          failErrno = error;
          Check(saver, std::string(saver.name) + ": " + kCallNames[call] + " #" +
                           std::to_string(at) + " fails with " + strerror(error));
        }
      }
    }
    EXPECT_GT(made[WRITE], 0) << saver.name;
    EXPECT_GT(made[RENAME], 0) << saver.name;
  }
  failCall = -1;
}

TEST_F(SaveUnderFaults, WritesThatTakeOneByteAtATimeStillSaveEverything) {
  failCall = -1;
  trickle = true;
  for (const Saver& saver : kSavers) Check(saver, std::string(saver.name) + " a byte at a time");
  trickle = false;
  EXPECT_EQ(ReadFile("ClxCore_a2.exe"), std::string(70000, 'n'));
}

}  // namespace
