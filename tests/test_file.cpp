// Tests of the file layer: open modes and their checks, sharing between openers in one and in
// two processes, reads that meet the end or come back short, the wiping delete and truncate,
// file information, directories with their "|" root marker, whole files and byte order.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/os_file.h"
#include "tests/test_support.h"

namespace {

// The helpers reach files through stdio and lstat, not the layer under test, so expected contents
// are set and checked independently of it. Put takes a name inside the test's directory, while Get
// and Exists take a full path, usually built with Path.
class FileTest : public testsupport::TempDirTest {
 protected:
  FileTest() : TempDirTest("clx_file", false) {}
  // The ASSERT leaves only this helper when the file cannot be made; the calling test goes on and
  // meets a missing or old file.
  void Put(const std::string& name, const std::string& contents) const {
    FILE* f = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
  }
  std::string Get(const std::string& path) const {
    std::string contents;
    FILE* f = fopen(path.c_str(), "rb");
    // A missing file gives a marker text instead of an empty string, so a comparison with an empty
    // file's contents still tells the two apart.
    if (f == nullptr) return "<missing>";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) contents.append(chunk, n);
    fclose(f);
    return contents;
  }
  static bool Exists(const std::string& path) {
    struct stat status;
    // lstat looks at the name itself, so a symbolic link counts as existing even if its target is
    // gone.
    return lstat(path.c_str(), &status) == 0;
  }
};

// A record has to start zeroed, because an open first looks at open_marker: stack garbage equal to
// the marker would be refused as already open.
VarnFile Zeroed() {
  VarnFile file;
  memset(&file, 0, sizeof file);
  return file;
}

// Flags to be joined with | into one open mode. A mode of 0 is accepted as well: one row of
// kShareCases uses it to hold a file without any access.
constexpr uint32_t R = VARN_FILE_MODE_READ;
constexpr uint32_t W = VARN_FILE_MODE_WRITE;
constexpr uint32_t A = VARN_FILE_MODE_APPEND;
constexpr uint32_t C = VARN_FILE_MODE_CREATE;
constexpr uint32_t T = VARN_FILE_MODE_TRUNCATE;

TEST_F(FileTest, OpenChecksModeLockAndPathBeforeTouchingTheFile) {
  Put("f", "data");
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t lock;
    int expected;
  } cases[] = {
      {"truncate without write", R | T, 0, -13},
      {"append with read", R | A, 0, -13},
      {"lock mode 4", R, 4, -13},
      {"mode above 0x7F", R | 0x80, 0, -13},
      {"read", R, 0, 0},
      {"write append create sync", W | A | C | VARN_FILE_MODE_SYNC, 3, 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that a marker left by one row cannot turn the next result
    // into -10.
    VarnFile file = Zeroed();
    EXPECT_EQ(VarnFileOpen(&file, Path("f").c_str(), c.mode, c.lock), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(VarnFileClose(&file), 0) << c.name;
    } else {
      // A refused open leaves the record closed, so the caller may use it again at once and must
      // not close it.
      EXPECT_EQ(file.open_marker, 0u) << c.name;
    }
  }
  // Proves that the refused truncate never reached the file, and that opening for append and
  // create changes nothing until something is written.
  EXPECT_EQ(Get(Path("f")), "data");

  EXPECT_EQ(VarnFileOpen(nullptr, Path("f").c_str(), R, 0), -2);
  // One record serves all the failing opens that follow, which works because none of them marks it
  // open.
  VarnFile file = Zeroed();
  EXPECT_EQ(VarnFileOpen(&file, nullptr, R, 0), -12);
  std::string long_path = "/" + std::string(256, 'a');  // 257 characters
  EXPECT_EQ(VarnFileOpen(&file, long_path.c_str(), R | C, 0), -12);
  EXPECT_EQ(VarnFileOpen(&file, Path("missing").c_str(), R, 0), -2);
  // Without the create flag a failed open leaves no new file behind.
  EXPECT_FALSE(Exists(Path("missing")));
  EXPECT_EQ(VarnFileOpen(&file, dir_.c_str(), R, 0), -1) << "a directory is not a file";
}

TEST_F(FileTest, OpenTwiceAndCloseTwiceAreRefused) {
  Put("f", "0123456789");
  VarnFile file = Zeroed();
  ASSERT_EQ(VarnFileOpen(&file, Path("f").c_str(), R, 0), 0);
  EXPECT_EQ(file.open_marker, VARN_FILE_OPEN_MARKER);
  // The second open asks for truncation on purpose: if the record were checked only after opening
  // the path, the ten digits would be gone and the last check of this test would fail.
  EXPECT_EQ(VarnFileOpen(&file, Path("f").c_str(), W | T, 0), -10);
  char buffer[16] = {};
  uint64_t got = 0;
  EXPECT_EQ(VarnFileRead(buffer, &got, &file, 4), 0) << "the first open still works";
  EXPECT_EQ(std::string(buffer, got), "0123");
  EXPECT_EQ(VarnFileClose(&file), 0);
  // The first close clears the marker, so the second is refused with the same -10 as an open of a
  // record already in use.
  EXPECT_EQ(VarnFileClose(&file), -10);
  EXPECT_EQ(VarnFileClose(nullptr), -2);
  EXPECT_EQ(Get(Path("f")), "0123456789");
}

TEST_F(FileTest, CreateTruncateAppendAndExists) {
  VarnFile file = Zeroed();
  EXPECT_EQ(VarnFileOpen(&file, Path("new").c_str(), VARN_FILE_MODE_EXISTS, 0), -2);
  ASSERT_EQ(VarnFileOpen(&file, Path("new").c_str(), R | C, 0), 0);
  // Starts at 99 so that the 0 expected below can only have been stored by the call.
  uint64_t length = 99;
  EXPECT_EQ(VarnFileLength(&length, &file), 0);
  EXPECT_EQ(length, 0u) << "created empty";
  VarnFileClose(&file);
  EXPECT_EQ(VarnFileOpen(&file, Path("new").c_str(), VARN_FILE_MODE_EXISTS, 0), 0);
  // Since a successful existence test leaves the record closed, it needs no close, and the same
  // record can go straight into the append below.
  EXPECT_NE(file.open_marker, VARN_FILE_OPEN_MARKER) << "an existence test opens nothing";

  Put("log", "first;");
  uint64_t written = 0;
  // The append flag is enough to write, without the write flag. The 7 new bytes land behind the 6
  // already there.
  ASSERT_EQ(VarnFileOpen(&file, Path("log").c_str(), A, 0), 0);
  EXPECT_EQ(VarnFileWrite(&file, &written, "second;", 7), 0);
  EXPECT_EQ(written, 7u);
  VarnFileClose(&file);
  EXPECT_EQ(Get(Path("log")), "first;second;");

  ASSERT_EQ(VarnFileOpen(&file, Path("log").c_str(), W | T, 0), 0);
  EXPECT_EQ(VarnFileWrite(&file, &written, "x", 1), 0);
  VarnFileClose(&file);
  EXPECT_EQ(Get(Path("log")), "x");

  // "|" markers vanish before the system sees the path.
  EXPECT_EQ(VarnFileOpen(&file, (dir_ + "|/lo|g").c_str(), R, 0), 0);
  VarnFileClose(&file);
}

TEST_F(FileTest, ReadReportsShortCountAtEndAndMinusSevenPastIt) {
  Put("sixty", std::string(60, 'q'));
  VarnFile file = Zeroed();
  ASSERT_EQ(VarnFileOpen(&file, Path("sixty").c_str(), R, 0), 0);
  std::vector<char> buffer(100, 0);
  uint64_t got = 0;
  // A short read is a success: 60 of the 100 bytes asked for arrive with result 0. Only the next
  // read, which finds nothing at all, gives -7 and a count of 0.
  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 100), 0);
  EXPECT_EQ(got, 60u);
  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 100), -7);
  EXPECT_EQ(got, 0u);
  // Having met the end does not stick to the record: after seeking back to 50, a request for 20
  // returns the 10 bytes that remain.
  EXPECT_EQ(VarnFileSeek(&file, 50), 0);
  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 0), 0) << "nothing asked, nothing lacking";
  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 20), 0);
  EXPECT_EQ(got, 10u);
  // Starts at 5 to show that a failed write resets the count to 0, so a caller cannot take an old
  // count for progress.
  uint64_t written = 5;
  EXPECT_EQ(VarnFileWrite(&file, &written, "zz", 2), -1) << "opened for reading only";
  EXPECT_EQ(written, 0u);
  VarnFileClose(&file);

  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 1), -10);
  EXPECT_EQ(VarnFileWrite(&file, &written, "zz", 2), -10);
  // The record is closed here, yet the result is -18 and not -10: the pointers are checked before
  // the open state.
  EXPECT_EQ(VarnFileWrite(&file, nullptr, "zz", 2), -18);
  EXPECT_EQ(VarnFileWrite(nullptr, &written, "zz", 2), -18);
  EXPECT_EQ(VarnFileSeek(&file, 0), -10);
  EXPECT_EQ(VarnFileSeek(nullptr, 0), -2);
  uint64_t length;
  EXPECT_EQ(VarnFileLength(&length, &file), -10);
  EXPECT_EQ(VarnFileLength(&length, nullptr), -2);

  ASSERT_EQ(VarnFileOpen(&file, Path("sixty").c_str(), W, 0), 0);
  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 10), -1) << "opened for writing only";
  VarnFileClose(&file);
}

// A pipe hands over what has been written so far: the first piece comes back short although
// more follows. The read must continue right behind it and fill the buffer without a gap.
TEST_F(FileTest, ReadContinuesAfterAShortPieceInTheMiddle) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // On Linux this path opens the pipe's read end a second time, so the layer can be given a pipe
  // by name. The descriptor in pipe_fds[0] stays separate; the writer polls it and the test closes
  // it itself.
  std::string path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
  VarnFile file = Zeroed();
  ASSERT_EQ(VarnFileOpen(&file, path.c_str(), R, 0), 0);

  // The writer needs its own thread because both halves must arrive during a single VarnFileRead
  // call.
  std::thread writer([&] {
    ssize_t n = write(pipe_fds[1], "first half,", 11);
    (void)n;
    // Wait until the reader has taken the first half, so its first piece is surely short.
    int pending = 1;
    while (ioctl(pipe_fds[0], FIONREAD, &pending) == 0 && pending > 0) usleep(1000);
    n = write(pipe_fds[1], "second half", 11);
    // Closing the only write end is what ends the read: it asks for 64 bytes but just 22 come, and
    // without an end of file it would wait for the rest.
    close(pipe_fds[1]);
  });
  // Filled with '#' so that a gap between the halves, or a second half put in the wrong place,
  // shows in the comparison.
  std::vector<char> buffer(64, '#');
  uint64_t got = 0;
  int rc = VarnFileRead(buffer.data(), &got, &file, 64);
  // Joined before the results are checked, since destroying a thread that is still joinable ends
  // the whole program.
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, 22u);
  EXPECT_EQ(std::string(buffer.data(), 22), "first half,second half");
  EXPECT_EQ(VarnFileRead(buffer.data(), &got, &file, 64), -7);
  VarnFileClose(&file);
  close(pipe_fds[0]);
}

TEST_F(FileTest, SeekWriteLengthAndTruncate) {
  VarnFile file = Zeroed();
  ASSERT_EQ(VarnFileOpen(&file, Path("f").c_str(), R | W | C, 0), 0);
  uint64_t written = 0, length = 0, got = 0;
  ASSERT_EQ(VarnFileWrite(&file, &written, "abcdefghij", 10), 0);
  ASSERT_EQ(VarnFileSeek(&file, 2), 0);
  // Overwrites in place: "abcdefghij" becomes "abXYefghij" and the length stays 10.
  ASSERT_EQ(VarnFileWrite(&file, &written, "XY", 2), 0);
  EXPECT_EQ(VarnFileLength(&length, &file), 0);
  EXPECT_EQ(length, 10u);

  ASSERT_EQ(VarnFileTruncate(&file, 6), 0);
  EXPECT_EQ(VarnFileLength(&length, &file), 0);
  EXPECT_EQ(length, 6u);
  // Truncating to 6 leaves "abXYef", and the write lands at offset 6. Had the position stayed at
  // 4, behind "XY", the result would be "abXY!f" instead of "abXYef!".
  ASSERT_EQ(VarnFileWrite(&file, &written, "!", 1), 0) << "the position is the new end";
  char buffer[16] = {};
  ASSERT_EQ(VarnFileSeek(&file, 0), 0);
  ASSERT_EQ(VarnFileRead(buffer, &got, &file, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer, got), "abXYef!");

  ASSERT_EQ(VarnFileTruncate(&file, 20), 0) << "a longer length extends the file";
  EXPECT_EQ(VarnFileLength(&length, &file), 0);
  EXPECT_EQ(length, 20u);
  VarnFileClose(&file);
  // The 7 bytes written are followed by 13 zeros, which fill the extension to 20.
  EXPECT_EQ(Get(Path("f")), std::string("abXYef!") + std::string(13, '\0'));

  // Truncating through a record that may not write fails and leaves the data alone.
  ASSERT_EQ(VarnFileOpen(&file, Path("f").c_str(), R, 0), 0);
  EXPECT_EQ(VarnFileTruncate(&file, 2), -1);
  VarnFileClose(&file);
  EXPECT_EQ(Get(Path("f")).size(), 20u);
  EXPECT_EQ(VarnFileTruncate(&file, 0), -10);
}

// The bytes of a file are overwritten with zeros before its name goes away: a second name of
// the same file (a hard link) shows what the delete wrote.
TEST_F(FileTest, DeleteWipesWithZerosBeforeRemoving) {
  // One piece of zeros, and several with a short last one.
  for (size_t size : {size_t{10000}, size_t{3 * 1048576 + 5}}) {
    SCOPED_TRACE(size);
    // Every byte starts as 0xAB, so any stretch the wipe missed stands out against the zeros
    // expected below.
    Put("unit", std::string(size, '\xAB'));
    ASSERT_EQ(link(Path("unit").c_str(), Path("witness").c_str()), 0);
    EXPECT_EQ(VarnFileDelete(Path("unit").c_str()), 0);
    EXPECT_FALSE(Exists(Path("unit")));
    EXPECT_EQ(Get(Path("witness")), std::string(size, '\0'));
    // The second name has to go before the next size, because link fails when its new name already
    // exists.
    ASSERT_EQ(unlink(Path("witness").c_str()), 0);
  }

  // Deleting what is not there counts as success, even when the parent directories are missing. A
  // path that is too long is still an error.
  EXPECT_EQ(VarnFileDelete(Path("missing").c_str()), 0);
  EXPECT_EQ(VarnFileDelete(Path("no/such/dir/file").c_str()), 0);
  EXPECT_EQ(VarnFileDelete(("/" + std::string(256, 'a')).c_str()), -12);
  // With no bytes to overwrite, the name must be removed all the same.
  Put("empty", "");
  EXPECT_EQ(VarnFileDelete(Path("empty").c_str()), 0);
  EXPECT_FALSE(Exists(Path("empty")));
}

TEST_F(FileTest, DeleteOfALinkRemovesTheLinkAndKeepsTheTarget) {
  Put("target", "precious");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(VarnFileDelete(Path("link").c_str()), 0);
  EXPECT_FALSE(Exists(Path("link")));
  // The wipe must not follow the link either: otherwise the target would keep its name but hold
  // eight zeros.
  EXPECT_EQ(Get(Path("target")), "precious");
}

TEST_F(FileTest, DeleteIsRefusedWhileAWriterHoldsTheFile) {
  Put("busy", "keep me");
  VarnFile writer = Zeroed();
  // This writer denies nothing to others, and a second plain writer would be let in, but a delete
  // asks for more than that and gets -6.
  ASSERT_EQ(VarnFileOpen(&writer, Path("busy").c_str(), W, 0), 0);
  EXPECT_EQ(VarnFileDelete(Path("busy").c_str()), -6);
  // The refusal comes before the wipe, so the contents are whole and not just the name.
  EXPECT_EQ(Get(Path("busy")), "keep me");
  VarnFileClose(&writer);
  EXPECT_EQ(VarnFileDelete(Path("busy").c_str()), 0);
  EXPECT_FALSE(Exists(Path("busy")));
}

// Each row is one pair of opens of the same file. The same table is run within one process and
// across two, so both must give the same results.
struct ShareCase {
  const char* name;
  uint32_t first_mode, first_lock, second_mode, second_lock;
  int expected;  // result of the second open while the first is held
};

// Order matters in these rows. A reader followed by one that denies readers gives -5, while the
// reverse order gives -6. An open's denial does not count against itself: a reader may deny
// readers and still open.
const ShareCase kShareCases[] = {
    {"two plain readers", R, 0, R, 0, 0},
    {"reader denying writers, then a reader", R, VARN_FILE_DENY_WRITE, R, 0, 0},
    {"reader denying writers, then a writer", R, VARN_FILE_DENY_WRITE, W, 0, -6},
    {"writer, then a reader denying writers", W, 0, R, VARN_FILE_DENY_WRITE, -6},
    {"reader denying readers, then a reader", R, VARN_FILE_DENY_READ, R, 0, -6},
    {"reader, then a reader denying readers", R, 0, R, VARN_FILE_DENY_READ, -5},
    {"writer denying readers, then a writer", W, VARN_FILE_DENY_READ, W, 0, 0},
    {"appender denying writers, then a writer", A, VARN_FILE_DENY_WRITE, W, 0, -6},
    {"no access denying both, then a reader", 0, 3, R, 0, -6},
    {"reader, then a writer denying both", R, 0, W, 3, -5},
    {"two writers", W, 0, W | C, 0, 0},
};

// Both records belong to one process, where classic fcntl record locks would not conflict with
// each other, so a layer resting on those alone would fail the refused rows.
TEST_F(FileTest, ConflictingSharingModesRefuseEachOtherInOneProcess) {
  Put("shared", "contents");
  for (const ShareCase& c : kShareCases) {
    VarnFile first = Zeroed(), second = Zeroed();
    ASSERT_EQ(VarnFileOpen(&first, Path("shared").c_str(), c.first_mode, c.first_lock), 0)
        << c.name;
    EXPECT_EQ(VarnFileOpen(&second, Path("shared").c_str(), c.second_mode, c.second_lock),
              c.expected)
        << c.name;
    if (c.expected == 0) VarnFileClose(&second);
    VarnFileClose(&first);
    // Expected to succeed for the refused rows too, which shows that neither the refused open nor
    // the closed one left a hold on the file.
    EXPECT_EQ(VarnFileOpen(&second, Path("shared").c_str(), c.second_mode, c.second_lock), 0)
        << c.name << ": free again once the first is closed";
    VarnFileClose(&second);
  }
  EXPECT_EQ(Get(Path("shared")), "contents");
}

// An open made by a child process, held until Finish.
struct ChildOpen {
  pid_t pid = -1;
  // Stays 1 when no result arrives from the child, a value that no row expects.
  int result = 1;  // the child's VarnFileOpen result
  // The child sends its result through report and then waits on release. In each pair, index 0 is
  // the end to read and index 1 the end to write.
  int report[2] = {-1, -1};
  int release[2] = {-1, -1};

  void Start(const std::string& path, uint32_t mode, uint32_t lock) {
    if (pipe(report) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Ends the child after 20 seconds if Finish is not reached, for example because an assertion
      // left the test early. The child holds its own copy of the release pipe's write end, so the
      // parent's exit alone would not wake it.
      alarm(20);
      VarnFile file = Zeroed();
      // The result travels as one byte. It is explicitly signed because plain char is unsigned on
      // some platforms, where -6 would arrive as 250.
      signed char rc = static_cast<signed char>(VarnFileOpen(&file, path.c_str(), mode, lock));
      // Sent only after the open has been tried, so once Start has read it the parent knows that
      // the file is held or refused.
      ssize_t n = write(report[1], &rc, 1);
      char go;
      n = read(release[0], &go, 1);  // keeps the open until the parent is done
      (void)n;
      // Leaves without returning into the test and without flushing stdio buffers copied from the
      // parent, which could print their text twice.
      _exit(0);
    }
    signed char rc = 1;
    if (pid > 0 && read(report[0], &rc, 1) == 1) result = rc;
  }
  void Finish() {
    ssize_t n = write(release[1], "x", 1);
    (void)n;
    // Waits until the child is gone, and with it its hold on the file, before the next open of the
    // same file is tried.
    if (pid > 0) waitpid(pid, nullptr, 0);
    for (int fd : {report[0], report[1], release[0], release[1]}) close(fd);
  }
};

TEST_F(FileTest, ConflictingSharingModesRefuseEachOtherAcrossProcesses) {
  Put("shared", "contents");
  for (const ShareCase& c : kShareCases) {
    // Another process holds the first open; this one makes the second.
    ChildOpen holder;
    holder.Start(Path("shared"), c.first_mode, c.first_lock);
    ASSERT_GT(holder.pid, 0) << c.name;
    EXPECT_EQ(holder.result, 0) << c.name;
    VarnFile second = Zeroed();
    EXPECT_EQ(VarnFileOpen(&second, Path("shared").c_str(), c.second_mode, c.second_lock),
              c.expected)
        << c.name << " (first open in another process)";
    if (c.expected == 0) VarnFileClose(&second);
    holder.Finish();

    // This process holds the first open; another makes the second.
    VarnFile first = Zeroed();
    ASSERT_EQ(VarnFileOpen(&first, Path("shared").c_str(), c.first_mode, c.first_lock), 0);
    ChildOpen opener;
    opener.Start(Path("shared"), c.second_mode, c.second_lock);
    ASSERT_GT(opener.pid, 0) << c.name;
    EXPECT_EQ(opener.result, c.expected) << c.name << " (second open in another process)";
    // fork gives the child copies of the parent's open descriptors, so it must have ended before
    // the first open is closed; a child still running could keep the file held into the next row.
    opener.Finish();
    VarnFileClose(&first);
  }
}

TEST_F(FileTest, GetInfoReportsTypeRightsLengthAndTimes) {
  Put("plain", std::string(1234, 'x'));
  // Set explicitly because the rights of a newly created file depend on the umask.
  ASSERT_EQ(chmod(Path("plain").c_str(), 0644), 0);
  Put("tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(Path("tool").c_str(), 0755), 0);
  // 2009-01-01 00:00:00 UTC.
  struct timespec times[2] = {{1230768000, 0}, {1230768000, 0}};
  // Sets access and modification time together, after the last write, since another write would
  // move the modification time again.
  ASSERT_EQ(utimensat(AT_FDCWD, Path("plain").c_str(), times, 0), 0);

  VarnFileInfo info;
  ASSERT_EQ(VarnFileGetInfo(&info, Path("plain").c_str()), 0);
  EXPECT_EQ(info.length, 1234);
  EXPECT_EQ(info.type, VARN_FILE_TYPE_REGULAR);
  EXPECT_EQ(info.rights, VARN_FILE_RIGHT_READ | VARN_FILE_RIGHT_WRITE | VARN_FILE_RIGHT_APPEND);
  // Times count from the start of 2000 in UTC, not from 1970: 1230768000 - 946684800 gives
  // 284083200 seconds, which is nine years.
  EXPECT_EQ(info.modified.seconds, 1230768000 - 946684800);
  EXPECT_EQ(info.modified.fraction, 0u);
  EXPECT_EQ(info.accessed.seconds, 1230768000 - 946684800);
  EXPECT_GT(info.created.seconds, 0) << "created in this century";

  ASSERT_EQ(VarnFileGetInfo(&info, Path("tool").c_str()), 0);
  EXPECT_TRUE(info.rights & VARN_FILE_RIGHT_EXECUTE);

  struct TypeCase {
    std::string path;
    int expected;
    uint32_t type;
  } cases[] = {
      {dir_, 0, VARN_FILE_TYPE_DIRECTORY},
      {"/dev/null", 0, VARN_FILE_TYPE_CHARDEV},
      {Path("missing"), -2, 0},
      {Path("plain/below"), -2, 0},
      {"/" + std::string(256, 'a'), -12, 0},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(VarnFileGetInfo(&info, c.path.c_str()), c.expected) << c.path;
    // The type is compared only after success; in the failing rows the 0 is just a filler.
    if (c.expected == 0) {
      EXPECT_EQ(info.type, c.type) << c.path;
    }
  }
  EXPECT_EQ(VarnFileGetInfo(nullptr, Path("plain").c_str()), -1);
  EXPECT_EQ(VarnFileGetInfo(&info, nullptr), -1);
}

TEST_F(FileTest, DirectoryTestOpenAndClose) {
  Put("file", "x");
  VarnDir dir;
  memset(&dir, 0, sizeof dir);
  struct Case {
    std::string path;
    uint32_t mode;
    int expected;
  } cases[] = {
      {dir_, VARN_DIR_MODE_EXISTS, 0},
      {dir_ + "|/", VARN_DIR_MODE_EXISTS, 0},
      {Path("file"), VARN_DIR_MODE_EXISTS, -2},
      {Path("missing"), VARN_DIR_MODE_EXISTS, -2},
      {dir_, 1, -7},
      {dir_, 12, -7},
      {"/" + std::string(253, 'a'), VARN_DIR_MODE_EXISTS, -9},  // 254: no room for a search
      {"/" + std::string(256, 'a'), VARN_DIR_MODE_CREATE, -9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VarnDirOpen(&dir, c.path.c_str(), c.mode), c.expected) << c.path;
    // The record is shared by all rows, and a test or a refusal that left it open would make the
    // following row fail with -8.
    EXPECT_EQ(dir.open, 0u) << "tests leave the record closed";
  }
  EXPECT_EQ(VarnDirOpen(nullptr, dir_.c_str(), 0), -2);
  // This mode, unlike the existence test, does open the record, so a second open is refused until
  // it is closed.
  ASSERT_EQ(VarnDirOpen(&dir, dir_.c_str(), VARN_DIR_MODE_OPEN), 0);
  EXPECT_EQ(VarnDirOpen(&dir, dir_.c_str(), VARN_DIR_MODE_OPEN), -8);
  EXPECT_EQ(VarnDirClose(&dir), 0);
  EXPECT_EQ(VarnDirClose(&dir), -8);
  EXPECT_EQ(VarnDirClose(nullptr), -2);
}

TEST_F(FileTest, DirectoryCreationMakesParentsButNeverTheFixedRoot) {
  // The part before the "|" is the fixed root and has to exist beforehand; only levels behind the
  // marker may be created.
  ASSERT_EQ(mkdir(Path("x").c_str(), 0755), 0);
  VarnDir dir;
  memset(&dir, 0, sizeof dir);
  // x exists, x/y does not: both levels below the root are made.
  EXPECT_EQ(VarnDirOpen(&dir, (Path("x") + "|/y/z").c_str(), VARN_DIR_MODE_CREATE), 0);
  EXPECT_EQ(VarnDirOpen(&dir, Path("x/y/z").c_str(), VARN_DIR_MODE_EXISTS), 0);
  EXPECT_EQ(VarnDirOpen(&dir, (Path("x") + "|/y/z/").c_str(), VARN_DIR_MODE_CREATE), 0)
      << "an existing directory, trailing slash dropped";

  // The root "x2" is missing: nothing is created, not even the root.
  EXPECT_EQ(VarnDirOpen(&dir, (Path("x2") + "|/y/z").c_str(), VARN_DIR_MODE_CREATE), -5);
  EXPECT_FALSE(Exists(Path("x2")));

  // Without a marker every missing level is made.
  EXPECT_EQ(VarnDirOpen(&dir, Path("a/b/c/d").c_str(), VARN_DIR_MODE_CREATE), 0);
  EXPECT_EQ(VarnDirOpen(&dir, Path("a/b/c/d").c_str(), VARN_DIR_MODE_EXISTS), 0);

  // A file in the way is no directory.
  Put("plain", "x");
  EXPECT_EQ(VarnDirOpen(&dir, Path("plain").c_str(), VARN_DIR_MODE_CREATE), -5);
  EXPECT_EQ(VarnDirOpen(&dir, Path("plain/sub").c_str(), VARN_DIR_MODE_CREATE), -5);
  // Neither attempt replaced or emptied the file that stood in the way.
  EXPECT_EQ(Get(Path("plain")), "x");
}

TEST_F(FileTest, CurrentDirectoryIsTheProcessWorkingDirectory) {
  // The call takes no size, so the caller has to provide VARN_PATH_MAX bytes.
  char buffer[VARN_PATH_MAX];
  char expected[4096];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  EXPECT_EQ(VarnCurrentDirectory(buffer), 0);
  EXPECT_STREQ(buffer, expected);
  EXPECT_EQ(VarnCurrentDirectory(nullptr), -10);
}

TEST_F(FileTest, WholeFilesAreWrittenAndReadBack) {
  std::string payload(5000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, zeros included, so code
  // that treated the data as text would be caught.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
  ASSERT_EQ(WriteWholeFile(payload.data(), payload.size(), Path("unit").c_str()), 0);
  EXPECT_EQ(Get(Path("unit")), payload);
  // Two bytes replace 5000, so the old tail has to disappear and not remain behind "ab".
  ASSERT_EQ(WriteWholeFile("ab", 2, Path("unit").c_str()), 0) << "an existing file is replaced";
  EXPECT_EQ(Get(Path("unit")), "ab");

  std::vector<char> buffer(16, 0);
  uint64_t got = 99;
  EXPECT_EQ(ReadWholeFile(buffer.data(), buffer.size(), &got, Path("unit").c_str()), 0);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(buffer.data(), 2), "ab");
  ASSERT_EQ(WriteWholeFile(payload.data(), payload.size(), Path("unit").c_str()), 0);
  // A file larger than the buffer is no error: the first 10 of 5000 bytes come back with result 0,
  // so the caller cannot tell from the result that more follows.
  EXPECT_EQ(ReadWholeFile(buffer.data(), 10, &got, Path("unit").c_str()), 0);
  EXPECT_EQ(got, 10u) << "no more than the capacity";
  EXPECT_EQ(std::string(buffer.data(), 10), payload.substr(0, 10));

  Put("empty", "");
  // An empty file gives the same -1 as a missing one, so callers cannot tell them apart by the
  // result.
  EXPECT_EQ(ReadWholeFile(buffer.data(), buffer.size(), &got, Path("empty").c_str()), -1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ReadWholeFile(buffer.data(), buffer.size(), &got, Path("missing").c_str()), -1);
  EXPECT_EQ(WriteWholeFile("ab", 2, Path("no/dir/unit").c_str()), -1);
  // A device that takes nothing: the write falls short.
  if (Exists("/dev/full")) {
    // The device opens but accepts no data, giving -2, whereas -1 above means that the file could
    // not be opened.
    EXPECT_EQ(WriteWholeFile(payload.data(), payload.size(), "/dev/full"), -2);
  }
}

TEST(ByteOrder, ValuesAreStoredMostSignificantByteFirst) {
  uint8_t bytes[16];
  // 258 is 1 * 256 + 2, so the two bytes differ and a swapped order would show.
  VarnSaveU16(bytes, 258);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 2), (std::vector<uint8_t>{1, 2}));
  VarnSaveU32(bytes, 1);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  VarnSaveU64(bytes, 0x0102030405060708ull);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The high half comes first: its 1 ends up in byte 7 and the 2 of the low half in byte 15.
  VarnSaveU128(bytes, VarnU128{1, 2});
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}));

  // The first byte has its top bit set, so a load that extended the sign while joining bytes would
  // give wrong upper digits.
  const uint8_t high[16] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                            0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  VarnU128 v128;
  VarnLoadU16(&v16, high);
  VarnLoadU32(&v32, high);
  VarnLoadU64(&v64, high);
  VarnLoadU128(&v128, high);
  EXPECT_EQ(v16, 0xFEDCu);
  EXPECT_EQ(v32, 0xFEDCBA98u);
  EXPECT_EQ(v64, 0xFEDCBA9876543210ull);
  EXPECT_EQ(v128.hi, 0xFEDCBA9876543210ull);
  EXPECT_EQ(v128.lo, 0x0F1E2D3C4B5A6978ull);
  // Saving the loaded value must give back the same 16 bytes, which ties both directions to one
  // order.
  VarnSaveU128(bytes, v128);
  EXPECT_EQ(memcmp(bytes, high, 16), 0);
}

}  // namespace
