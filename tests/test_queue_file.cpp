// The queue file: the exact byte image, loading and converting older files, saving by
// replacement (also when the process dies mid-save), the clean-up at start and the listing.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <random>

#include "tests/queue_support.h"

namespace queuetest {
namespace {

// Little-endian writers into an image built by hand from the offset table.
struct Image {
  std::string bytes;
  explicit Image(size_t size) : bytes(size, '\0') {}
  // Stores the low `width` bytes of the value, lowest first, so Put(0, 600, 4) gives 58 02 00 00.
  // Signed fields come in as unsigned, which keeps their two's complement bytes. The range is not
  // checked: offset + width must stay within the image.
  void Put(size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  }
  void PutText(size_t offset, const std::string& text) { bytes.replace(offset, text.size(), text); }
};

const size_t kSlot = 8;  // offset of slot 0
// Ten slots from offset 8 end at 8 + 10 * 712 = 7128, where the performance fields start; the 40
// bytes of that tail bring the file to 7168.
const size_t kSlotSize = 712;

TEST_F(QueueTest, SavedImageMatchesTheOffsetTable) {
  Image image(7168);
  queue->version = 600;
  queue->current = 7;
  image.Put(0, 600, 4);
  image.Put(4, 7, 4);
  for (uint32_t k = 0; k < QUEUE_SLOTS; k++) {
    WorkUnitRecord& u = queue->slots[k];
    const size_t s = kSlot + kSlotSize * k;
    u.state = k % 3;  // EMPTY, READY and DONE: states a save keeps
    // Runs from -2 to -11, so the sign has to survive: slot 0 is stored as FE FF FF FF.
    u.processors = -(int32_t)k - 2;
    u.downloadTime = VarnTime{0x0102030405060700LL + k, 0x1112131415161718ULL + k};
    u.finishTime = VarnTime{-5 - (int64_t)k, 0x2122232425262728ULL};
    u.hasDeadline = 1;
    u.finishedNormally = k & 1;
    snprintf(u.coreLocation, sizeof(u.coreLocation), "cores.example/dir%u", k);
    u.downloadFlags = static_cast<uint8_t>(0x10 | k);
    for (uint32_t i = 0; i < 512; i++) u.assignment[i] = static_cast<uint8_t>(i * 7 + k);
    u.deadline = VarnTime{0x3132333435363738LL, 0};
    u.packetLimit = 10484736 + k;
    u.failedUploads = 40 + k;

    image.Put(s + 0, k % 3, 4);
    image.Put(s + 4, static_cast<uint32_t>(-(int32_t)k - 2), 4);
    image.Put(s + 8, 0x0102030405060700ULL + k, 8);
    image.Put(s + 16, 0x1112131415161718ULL + k, 8);
    image.Put(s + 24, static_cast<uint64_t>(-5 - (int64_t)k), 8);
    image.Put(s + 32, 0x2122232425262728ULL, 8);
    image.Put(s + 40, 1, 4);
    image.Put(s + 44, k & 1, 4);
    image.PutText(s + 48, "cores.example/dir" + std::to_string(k));
    image.Put(s + 175, 0x10 | k, 1);
    for (uint32_t i = 0; i < 512; i++) image.Put(s + 176 + i, (i * 7 + k) & 255, 1);
    image.Put(s + 688, 0x3132333435363738ULL, 8);
    image.Put(s + 704, 10484736 + k, 4);
    image.Put(s + 708, 40 + k, 4);
  }
  queue->performanceFraction = 0.75f;
  queue->performanceSamples = 3;
  queue->downloadSpeed = 123456;
  queue->downloadSamples = 2;
  queue->uploadSpeed = 654321;
  queue->uploadSamples = 4;
  queue->lastCollectionUpload = VarnTime{0x4142434445464748LL, 0};
  image.Put(7128, 0x3F400000, 4);  // 0.75f
  image.Put(7132, 3, 4);
  image.Put(7136, 123456, 4);
  image.Put(7140, 2, 4);
  image.Put(7144, 654321, 4);
  image.Put(7148, 4, 4);
  image.Put(7152, 0x4142434445464748ULL, 8);

  ASSERT_EQ(SaveQueue(queue), 0);
  EXPECT_EQ(QueueFile(), image.bytes);

  // Loading gives the same image back.
  WorkQueue* loaded = LoadQueue();
  ASSERT_NE(loaded, nullptr);
  // The struct is compared as raw memory, so this holds only where its layout is that of the file:
  // little-endian numbers and no padding beyond the offsets above.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded), sizeof(WorkQueue)), image.bytes);
  FreeQueue(loaded);
}

// The state is changed in the queue passed in, not in a copy, so a caller that goes on with an
// ACTIVE unit finds it READY after the save. DONE and FETCHING pass through unchanged.
TEST_F(QueueTest, SavingAnActiveUnitStoresReadyInFileAndMemory) {
  Put(2, UnitSpec{UNIT_ACTIVE});
  Put(3, UnitSpec{UNIT_DONE});
  Put(4, UnitSpec{UNIT_FETCHING});
  ASSERT_EQ(SaveQueue(queue), 0);
  EXPECT_EQ(queue->slots[2].state, UNIT_READY);
  EXPECT_EQ(queue->slots[3].state, UNIT_DONE);
  EXPECT_EQ(queue->slots[4].state, UNIT_FETCHING);
  EXPECT_EQ(QueueFile(), std::string(reinterpret_cast<char*>(queue), sizeof(WorkQueue)));
}

TEST_F(QueueTest, CurrentAndLaterVersionsLoadAsTheyAre) {
  // 501 is the lowest version taken as it is. 0xFFFFFFFF would be -1, thus below 500, if the
  // version were compared as a signed number.
  for (uint32_t version : {600u, 501u, 601u, 0xFFFFFFFFu}) {
    Image image(7168);
    for (size_t i = 0; i < image.bytes.size(); i++) image.bytes[i] = static_cast<char>(i * 31);
    image.Put(0, version, 4);
    WriteFile(QUEUE_FILE_NAME, image.bytes.data(), image.bytes.size());
    WorkQueue* loaded = LoadQueue();
    ASSERT_NE(loaded, nullptr) << version;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded), sizeof(WorkQueue)), image.bytes)
        << version;
    FreeQueue(loaded);
    EXPECT_EQ(QueueFile(), image.bytes) << "loading rewrote the file, version " << version;
  }
  EXPECT_EQ(Log().find("converting"), std::string::npos);
  EXPECT_NE(Log().find("Loaded queue successfully.\n"), std::string::npos);
}

TEST_F(QueueTest, ShortOrMissingFiles) {
  EXPECT_EQ(LoadQueue(), nullptr);  // no queue.dat

  WriteFile(QUEUE_FILE_NAME, "", 0);
  EXPECT_EQ(LoadQueue(), nullptr);  // not even a version

  // A current file cut short anywhere is damaged, not a queue with fewer units; the file stays.
  for (size_t length : {4u, 100u, 2144u, 7167u}) {
    // 2144 is 8 + 3 * 712, a cut exactly after the third slot, where no record is torn; 7167 lacks
    // a single byte. Four bytes hold the version alone.
    Image image(length);
    for (size_t i = 4; i < length; i++) image.bytes[i] = static_cast<char>(i);
    image.Put(0, 600, 4);
    WriteFile(QUEUE_FILE_NAME, image.bytes.data(), image.bytes.size());
    EXPECT_EQ(LoadQueue(), nullptr) << length;
    const std::string damaged =
        "- Work queue file damaged: " + std::to_string(length) + " of 7168 bytes\n";
    EXPECT_NE(Log().find(damaged), std::string::npos) << length;
    EXPECT_EQ(QueueFile(), image.bytes);
  }
  EXPECT_EQ(Log().find("Loaded queue successfully."), std::string::npos);
}

// An old file (version below 500): 704-byte slots and a tail of 8 bytes (324 to 399) or 24.
struct OldCase {
  uint32_t version;
  bool speeds;  // the tail carries the four speed fields
  const char* logged;
};

TEST_F(QueueTest, OldFilesAreConverted) {
  // 324 and 399 are the two ends of the range with the short tail. 300 and 0 lie below it and have
  // the long one, so a lower version does not mean a shorter file.
  const OldCase cases[] = {
      {350, false, "Queue v3.50 detected... converting\n"},
      {324, false, "Queue v3.24 detected... converting\n"},
      {399, false, "Queue v3.99 detected... converting\n"},
      {450, true, "Queue v4.50 detected... converting\n"},
      {300, true, "Queue v3.00 detected... converting\n"},
      {0, true, "Queue v0.00 detected... converting\n"},
  };
  for (const OldCase& c : cases) {
    const size_t tail = c.speeds ? 24 : 8;
    Image old(8 + 10 * 704 + tail);
    for (size_t i = 0; i < old.bytes.size(); i++) old.bytes[i] = static_cast<char>(i * 13 + 1);
    old.Put(0, c.version, 4);
    WriteFile(QUEUE_FILE_NAME, old.bytes.data(), old.bytes.size());

    Image expected(7168);
    expected.bytes.replace(0, 8, old.bytes.substr(0, 8));
    expected.Put(0, 600, 4);
    for (size_t k = 0; k < 10; k++) {
      const size_t s = kSlot + kSlotSize * k;
      // The new slot is the old one with 8 bytes appended, so slot k moves up by 8 * k bytes: slot
      // 9 goes from 6344 to 6416.
      expected.bytes.replace(s, 704, old.bytes.substr(8 + 704 * k, 704));
      if (!c.speeds) expected.Put(s + 4, 0, 4);  // processors
      expected.Put(s + 704, 10484736, 4);        // packetLimit
      expected.Put(s + 708, 0, 4);               // failedUploads
    }
    // The old tail starts at 8 + 7040 = 7048. What it does not carry stays zero: from 7136 on
    // after a short tail, from 7152 on after a long one.
    expected.bytes.replace(7128, tail, old.bytes.substr(8 + 7040, tail));

    WorkQueue* loaded = LoadQueue();
    ASSERT_NE(loaded, nullptr) << c.version;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded), sizeof(WorkQueue)), expected.bytes)
        << c.version;
    // Conversion also writes the new image back, so the next load finds version 600 and converts
    // nothing.
    EXPECT_EQ(QueueFile(), expected.bytes) << "converted file, version " << c.version;
    FreeQueue(loaded);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.version;
  }
  EXPECT_NE(Log().find("Old queue version detected... converting\n"), std::string::npos);
}

// A queue file elsewhere than queue.dat: saved, converted and loaded there, queue.dat untouched.
TEST_F(QueueTest, NamedQueueFileIsTheOnlyOneRead) {
  ASSERT_EQ(mkdir("elsewhere", 0700), 0);
  const char* path = "elsewhere/saved.dat";
  queue->current = 7;
  queue->slots[3].state = UNIT_DONE;
  ASSERT_EQ(SaveQueueTo(queue, path), 0);
  EXPECT_FALSE(FileExists(QUEUE_FILE_NAME));
  WorkQueue* loaded = LoadQueueFrom(path);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(memcmp(loaded, queue, sizeof(WorkQueue)), 0);
  FreeQueue(loaded);

  // An old file is converted in its own place.
  Image old(8 + 10 * 704 + 24);
  old.Put(0, 450, 4);
  WriteFile(path, old.bytes.data(), old.bytes.size());
  loaded = LoadQueueFrom(path);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->version, 600u);
  FreeQueue(loaded);
  EXPECT_EQ(ReadFile(path).size(), sizeof(WorkQueue));
  EXPECT_FALSE(FileExists(QUEUE_FILE_NAME));
  EXPECT_EQ(LoadQueueFrom("elsewhere/missing.dat"), nullptr);
}

TEST_F(QueueTest, Version500KeepsItsImageWithSpeedsInKilobytes) {
  Image old(7168);
  for (size_t i = 0; i < old.bytes.size(); i++) old.bytes[i] = static_cast<char>(i * 7 + 3);
  old.Put(0, 500, 4);
  // The conversion divides by 1024 and drops the remainder: 3146751 becomes 3072 and 5000 becomes
  // 4. An excess of 1023 is the largest that must not round up.
  old.Put(7136, 3 * 1024 * 1024 + 1023, 4);  // download speed
  old.Put(7144, 5000, 4);                    // upload speed
  WriteFile(QUEUE_FILE_NAME, old.bytes.data(), old.bytes.size());

  Image expected = old;
  expected.Put(0, 600, 4);
  expected.Put(7136, 3 * 1024, 4);
  expected.Put(7144, 4, 4);
  WorkQueue* loaded = LoadQueue();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded), sizeof(WorkQueue)), expected.bytes);
  EXPECT_EQ(QueueFile(), expected.bytes);
  FreeQueue(loaded);
  EXPECT_NE(Log().find("Queue v5.00 detected... converting\n"), std::string::npos);
}

TEST_F(QueueTest, CleanQueueDeletesFetchingAndUnknownSlots) {
  // 1 to 4 are READY, DONE, ACTIVE and FETCHING; 5, directly above them, and 7 are unknown states.
  // In the log the number in brackets is this value and the one after # is the slot.
  const uint32_t states[] = {0, 1, 2, 3, 4, 7, 5, 1, 4, 2};
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) Put(p, UnitSpec{states[p]});
  CleanQueue(queue);
  EXPECT_EQ(fakes().deleted, (std::vector<uint32_t>{4, 5, 6, 8}));
  // The first deletion saves the queue, which turns the ACTIVE unit at 3 into READY.
  const uint32_t after[] = {0, 1, 2, 1, 0, 0, 0, 1, 0, 2};
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) EXPECT_EQ(queue->slots[p].state, after[p]) << p;
  const std::string log = Log();
  EXPECT_NE(log.find("Deleting incompletely fetched item (4) from queue position #4\n"),
            std::string::npos);
  EXPECT_NE(log.find("Deleting unknown item (7) from queue position #5\n"), std::string::npos);
  EXPECT_NE(log.find("Deleting unknown item (5) from queue position #6\n"), std::string::npos);
  EXPECT_NE(log.find("Deleting incompletely fetched item (4) from queue position #8\n"),
            std::string::npos);
  EXPECT_EQ(log.find("position #3"), std::string::npos);  // ACTIVE is kept
}

// 2000-02-01 05:07, 2000-02-29 23:59 and 2000-03-01 00:01 in seconds since 2000.
const int64_t kFeb1 = 31 * 86400 + 5 * 3600 + 7 * 60;
// 2000 is a leap year: day 59, counted from zero, is February 29 and day 60 is March 1. Without
// the leap day they would come out as March 1 and 2.
const int64_t kFeb29 = 59 * 86400 + 23 * 3600 + 59 * 60;
const int64_t kMar1 = 60 * 86400 + 60;

TEST_F(QueueTest, QueueInfoListing) {
  queue->current = 2;
  // The address is printed from its highest byte down: AB 40 7A 46 is 171.64.122.70. 3 * 86400
  // puts the deadline three days after the download, on February 4 at 05:07.
  Put(1, UnitSpec{UNIT_READY, kFeb1, 0xa2, 0xAB407A46, 8080, 0, 3 * 86400, "p1234_r5_c10"});
  Put(2, UnitSpec{UNIT_ACTIVE, 0, 0x11, 0x0A000001, 80});
  Put(3, UnitSpec{UNIT_DONE, kFeb29, 0xa3, 0x01020304, 8080, 0, 86400, "t"});
  queue->slots[3].finishTime.seconds = kMar1;
  Put(4, UnitSpec{UNIT_FETCHING, kFeb29});
  Put(5, UnitSpec{7, 0, 0xa2, 0, 0, 0, 86400});
  Put(6, UnitSpec{UNIT_READY, kMar1, 0xff, 0xFFFFFFFF, 65535});
  // A tag that fills its whole field without a NUL is printed bounded.
  memcpy(queue->slots[6].assignment + (548 - 176), "0123456789abcdefghijklmnopqrstuv", 32);
  // ACTIVE but not current, so it is listed without the star that slot 2 gets. The deadline is
  // then replaced by an absolute time, and the listing must show March 1 rather than February 2.
  Put(8, UnitSpec{UNIT_ACTIVE, kFeb1, 0xa2, 0x0A000001, 8080, 0, 86400});
  queue->slots[8].deadline.seconds = kMar1;

  const char* expected =
      "CURRENT QUEUE: \n"
      "00  EMPTY    \n"
      "01  READY     a2 171.64.122.70:8080  February 1 05:07 | February 4 05:07\n"
      "[     p1234_r5_c10 ]\n"
      "02 *ACTIVE    11 10.0.0.1:80  January 1 00:00\n"
      "03  DONE      a3 1.2.3.4:8080  February 29 23:59->March 1 00:01\n"
      "[                t ]\n"
      "04  FETCHING \n"
      "05  UNKNOWN:07 a2 0.0.0.0:0  January 1 00:00\n"
      "06  READY     ff 255.255.255.255:65535  March 1 00:01\n"
      "[ 0123456789abcdefghijklmnopqrstuv ]\n"
      "07  EMPTY    \n"
      "08  ACTIVE    a2 10.0.0.1:8080  February 1 05:07 | March 1 00:01\n"
      "09  EMPTY    \n";
  char text[QUEUE_LISTING_SIZE];
  FormatQueue(queue, text, sizeof(text));
  EXPECT_EQ(std::string(text), expected);

  // -queueinfo writes it whole, without time stamps, after its announcement.
  EXPECT_EQ(PrintQueue(queue), 0);
  const std::string log = Log();
  const size_t announced = log.find("Printing Queue Information\n");
  ASSERT_NE(announced, std::string::npos);
  EXPECT_EQ(log.substr(announced + strlen("Printing Queue Information\n")), expected);
}

// A fork that cannot write more than a few bytes per file: the save fails.
TEST_F(QueueTest, FailedSaveLeavesTheOldFile) {
  Put(0, UnitSpec{UNIT_DONE});
  ASSERT_EQ(SaveQueue(queue), 0);
  const std::string before = QueueFile();
  Put(1, UnitSpec{UNIT_READY});
  // Output still buffered at the fork would exist in both processes and could come out twice.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Crossing the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // leaves the write failing with an error that SaveQueue can report. The image needs 7168
    // bytes, so 1000 stops it partway, and the limit binds the child alone.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(SaveQueue(queue) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(QueueFile(), before);
  DIR* dir = opendir(".");
  ASSERT_NE(dir, nullptr);
  // rfind from position 0 tests for a prefix. With its final dot it matches a leftover beside the
  // queue file but not queue.dat itself.
  while (dirent* entry = readdir(dir))
    EXPECT_EQ(std::string(entry->d_name).rfind("queue.dat.", 0), std::string::npos)
        << "left behind: " << entry->d_name;
  closedir(dir);
}

// The image the saving child writes in round `round`: every slot byte depends on the round.
void FillRound(WorkQueue* q, uint32_t round) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(q);
  // Starts at 8 because version and current are set below. The pattern repeats after 256 rounds,
  // so these bytes alone do not identify the round; downloadSpeed holds the full number.
  for (size_t i = 8; i < sizeof(WorkQueue); i++) bytes[i] = static_cast<uint8_t>(i + round * 7);
  // DONE is a state that a save leaves alone. An ACTIVE unit would be stored as READY and differ
  // from the image rebuilt later.
  for (uint32_t p = 0; p < QUEUE_SLOTS; p++) q->slots[p].state = UNIT_DONE;
  q->version = 600;
  q->current = round % 10;
  q->downloadSpeed = round;
}

TEST_F(QueueTest, KilledDuringSavesLeavesOneWholeImage) {
  // A complete file must exist before the first kill, which may strike before the child has saved
  // anything.
  FillRound(queue, 0);
  ASSERT_EQ(SaveQueue(queue), 0);
  std::mt19937 random(12345);
  uint32_t startRound = 1;
  for (int kill_no = 0; kill_no < 300; kill_no++) {
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No end condition: the child is stopped by the signal and so does not run on into the
      // parent's part of the test.
      for (uint32_t round = startRound;; round++) {
        FillRound(queue, round);
        SaveQueue(queue);
      }
    }
    usleep(random() % 3000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string file = QueueFile();
    ASSERT_EQ(file.size(), sizeof(WorkQueue)) << "after kill " << kill_no;
    uint32_t round;
    // 7136 is downloadSpeed, the round number. The file may still be an earlier child's if this
    // one was killed before its first save took effect, so the round is read from the file and not
    // derived from startRound.
    memcpy(&round, file.data() + 7136, 4);
    WorkQueue* expected = CreateQueue();
    FillRound(expected, round);
    EXPECT_EQ(file, std::string(reinterpret_cast<char*>(expected), sizeof(WorkQueue)))
        << "after kill " << kill_no << ", round " << round;
    FreeQueue(expected);
    startRound += 100000;  // every child writes rounds of its own
  }
}

}  // namespace
}  // namespace queuetest
