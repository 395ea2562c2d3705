// Watching a file: its creation (also by a rename) and its writes end a wait, changes of other
// files in the directory do not, a wake-up from another thread ends a wait without a limit, and
// a path whose directory cannot be watched gives no watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/file_watch.h"
#include "tests/test_support.h"

namespace {

class FileWatchTest : public testsupport::TempDirTest {
 protected:
  FileWatchTest() : TempDirTest("clx-watch", false) {}
  void TearDown() override {
    PlatformFileWatchClose(&watch_);
    TempDirTest::TearDown();
  }
  PlatformFileWatch watch_{};
};

TEST_F(FileWatchTest, CreationAndWritesOfTheFileEndAWaitOthersDoNot) {
  for (bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "made by a rename" : "made in place");
    std::string log = Path("logfile_03.txt");
    unlink(log.c_str());
    ASSERT_EQ(PlatformFileWatchOpen(&watch_, log.c_str()), 0);
    EXPECT_EQ(PlatformFileWatchWait(&watch_, 10), 1);
    testsupport::WriteFile(Path("other.txt"), "x");
    EXPECT_EQ(PlatformFileWatchWait(&watch_, 10), 1) << "another file of the directory";
    if (byRename) {
      testsupport::WriteFile(Path("log.tmp"), "first\n");
      ASSERT_EQ(rename(Path("log.tmp").c_str(), log.c_str()), 0);
    } else {
      testsupport::WriteFile(log, "first\n");
    }
    EXPECT_EQ(PlatformFileWatchWait(&watch_, PLATFORM_FILE_WATCH_FOREVER), 0);
    EXPECT_EQ(PlatformFileWatchWait(&watch_, 10), 1) << "nothing new since";
    FILE* out = fopen(log.c_str(), "a");
    ASSERT_NE(out, nullptr);
    fputs("second\n", out);
    fclose(out);
    EXPECT_EQ(PlatformFileWatchWait(&watch_, PLATFORM_FILE_WATCH_FOREVER), 0);
    testsupport::WriteFile(Path("other.txt"), "y");
    EXPECT_EQ(PlatformFileWatchWait(&watch_, 10), 1) << "another file, once the log is watched";
    PlatformFileWatchClose(&watch_);
  }
}

TEST_F(FileWatchTest, WakeEndsAWaitWithoutLimitFromAnotherThread) {
  ASSERT_EQ(PlatformFileWatchOpen(&watch_, Path("never.txt").c_str()), 0);
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = PlatformFileWatchWait(&watch_, PLATFORM_FILE_WATCH_FOREVER); });
  PlatformFileWatchWake(&watch_);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // A wake-up given before the wait is kept for it.
  PlatformFileWatchWake(&watch_);
  EXPECT_EQ(PlatformFileWatchWait(&watch_, PLATFORM_FILE_WATCH_FOREVER), 0);
}

TEST_F(FileWatchTest, NoWatchWithoutAWatchableDirectory) {
  for (const std::string& path :
       {Path("missing/logfile_03.txt"), std::string(""), std::string(300, 'a')}) {
    EXPECT_EQ(PlatformFileWatchOpen(&watch_, path.c_str()), -1) << path;
    EXPECT_EQ(PlatformFileWatchWait(&watch_, 10), -1);
    PlatformFileWatchWake(&watch_);
    PlatformFileWatchClose(&watch_);
  }
}

}  // namespace
