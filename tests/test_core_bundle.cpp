// Core bundles made by clx-bundle with the build's signing key: installation round trips,
// every rejection with its message (the existing core untouched), the download of a bundle from
// a loopback web server, and random damage that never installs.
#include <bzlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/core_bundle.h"
#include "client/core_download.h"
#include "client/core_key.h"
#include "client/log.h"
#include "tests/net_loopback.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::string;

const std::string kTool = std::string(CLX_BINARY_DIR) + "/tools/clx-bundle";
const std::string kKey = std::string(CLX_BINARY_DIR) + "/keys/core-signing.key";
// Some expected log lines and remote paths below spell these two names out in full, so a change
// here has to be carried over to them and to the core number 0xa3.
const char kProgram[] = "ClxCore_a3.exe";
const char kBundle[] = "Core_a3.clx";
// The existing core that every rejected bundle must leave alone.
const char kOldCore[] = "#!/bin/sh\necho old core\n";

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives the exit code of the command, or -1 when it did not end by exiting, for instance by a
// signal. The callers expect 0, 1 or 2, so such an end cannot pass for an answer of the tool.
int Shell(const std::string& command) {
  int status = std::system((command + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The sequence of mt19937 is fixed by the C++ standard, so the same length and seed give the same
// bytes in every run. Tests rely on this when they pack one program twice with different options.
// Random bytes hardly compress, which keeps the size of a stream close to the size of its input.
Bytes RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(length, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

Bytes Compress(const Bytes& input) {
  // bzip2 asks for room of one percent over the input plus 600 bytes to guarantee that the output
  // fits: 300000 bytes of input get 303600.
  std::vector<char> out(input.size() + input.size() / 100 + 600);
  unsigned int length = static_cast<unsigned int>(out.size());
  // The bzip2 call takes a pointer to non-const data, hence the copy. An empty string is fine too,
  // since &source[0] then points at its terminator.
  Bytes source = input;
  EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(out.data(), &length, &source[0],
                                            static_cast<unsigned int>(source.size()), 9, 0, 0));
  return Bytes(out.data(), length);
}

// A payload of exactly `length` bytes: a bzip2 stream, then filler bytes that the decoder
// ignores because they arrive in the same unpacking read as the end of the stream.
bool PayloadOfLength(size_t length, Bytes* payload, Bytes* data) {
  const size_t read = 131072;
  // Subtracting one first keeps a payload that ends exactly on a boundary in the read before it:
  // 131072 gives 0, while 131172 gives 131072.
  size_t lastRead = (length - 1) / read * read;  // where the read holding the end begins
  // The stream has to end inside the last read and at most 100 bytes before the wanted length. For
  // 131172 the first condition decides, with 131073; for 262094 the second does, with 261994.
  size_t low = std::max(lastRead + 1, length > 100 ? length - 100 : 1);
  // The 4096 spare bytes leave the guess room to grow beyond the wanted length.
  Bytes random = RandomBytes(length + 4096, 7);
  size_t guess = length - 50;
  for (int round = 0; round < 40; round++) {
    Bytes stream = Compress(random.substr(0, guess));
    if (stream.size() >= low && stream.size() <= length) {
      *payload = stream + Bytes(length - stream.size(), '\x5a');
      *data = random.substr(0, guess);
      return true;
    }
    // Aims at the middle of the accepted range and shifts the input length by the amount the
    // stream missed it. This closes in quickly because a byte more of random input costs about a
    // byte more of output. For a length of 131172 the target is 131122.
    size_t target = (low + length) / 2;
    guess = guess + target - stream.size();
  }
  // Reached when 40 rounds found no fitting stream. The outputs are then unset, so the caller has
  // to check the result before it uses them.
  return false;
}

// The temporary files of replacements (a name, a dot and six characters) in the working
// directory, each followed by a blank.
std::string ReplacementLeftovers() {
  std::string found;
  DIR* dir = opendir(".");
  // A directory that cannot be opened ends the loop at once and yields an empty result, the same
  // as a directory without leftovers.
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    // The length check keeps the index in range. In ClxCore_a3.exe.Ab12Cd, 21 characters long, the
    // dot before the suffix is at index 14, and the search for ".exe." confirms that a program was
    // being replaced.
    if (name.size() > 7 && name[name.size() - 7] == '.' && name.find(".exe.") != std::string::npos)
      found += name + " ";
    // A match at position 0 means the name starts with this text. The finished file named.bin has
    // no second dot and is not reported, so the tests look for it separately.
    if (name.rfind("named.bin.", 0) == 0) found += name + " ";
  }
  if (dir != nullptr) closedir(dir);
  return found;
}

// Gives every test a fresh directory with an open log, helpers that pack bundles through the real
// tool, and a view of the log that shows what was added since the last look.
class CoreBundleTest : public testsupport::TempDirTest {
 protected:
  CoreBundleTest() : TempDirTest("clx-bundle", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    // A failed ASSERT in the base class returns from the base method but not from this one, so the
    // failure has to be asked for before going on.
    if (HasFatalFailure()) return;
    OpenLog();
  }

  // Undoes SetUp in reverse order: the log is closed before the base class tears down what it
  // prepared.
  void TearDown() override {
    CloseLog();
    TempDirTest::TearDown();
  }

  // Packs `program` with the build's key; extra options go to the tool as they are.
  void Pack(const Bytes& program, const std::string& options = "", const char* out = kBundle) {
    // The input file stays behind, and the rejection test packs it again with another key.
    WriteFile("program.in", program);
    // A failure here leaves Pack but not the test that called it; the test runs on with whatever
    // bundle file is there.
    ASSERT_EQ(
        0, Shell(kTool + " pack --key " + kKey + " --in program.in --out " + out + " " + options));
  }

  // Puts the given bytes into the bundle as they are, without compressing them, so that a test can
  // sign a payload that is empty, padded or no bzip2 stream at all.
  void PackPayload(const Bytes& payload, const std::string& options = "") {
    WriteFile("payload.in", payload);
    ASSERT_EQ(0, Shell(kTool + " pack --key " + kKey + " --payload payload.in --out " + kBundle +
                       " " + options));
  }

  // What the log has received since the last call.
  std::string NewLog() {
    // The log is closed for the reading so that everything written so far is in the file, and
    // opened again for the code under test.
    CloseLog();
    Bytes all = ReadFile(LOG_FILE_NAME);
    OpenLog();
    // substr throws when its start lies past the end, so the start is capped at the current size;
    // a log that has become shorter gives an empty result.
    Bytes fresh = all.substr(std::min(all.size(), logSeen_));
    // The size is taken after the log was opened again, so anything the opening itself writes
    // counts as seen and does not show up in the next result.
    logSeen_ = ReadFile(LOG_FILE_NAME).size();
    return fresh;
  }

  // Offset in bytes into the log file up to which NewLog has already accounted for the text.
  size_t logSeen_ = 0;
};

// The bundle digest against an independent MD5 and SHA-1, whole and fed in uneven pieces.
TEST(BundleFormat, DigestIsMd5ThenTheFirstHalfOfSha1) {
  // Both hashes work on 64-byte blocks. 55 is the longest input whose padding still fits into one
  // block, 64 fills a block exactly and pushes the padding into a second one, and 4097 runs over
  // many blocks and ends one byte into the last.
  for (size_t length : {size_t(0), size_t(1), size_t(55), size_t(64), size_t(4097)}) {
    SCOPED_TRACE(length);
    Bytes data = RandomBytes(length, 11);
    uint8_t md5[EVP_MAX_MD_SIZE], sha1[EVP_MAX_MD_SIZE];
    ASSERT_EQ(1, EVP_Digest(data.data(), length, md5, nullptr, EVP_md5(), nullptr));
    ASSERT_EQ(1, EVP_Digest(data.data(), length, sha1, nullptr, EVP_sha1(), nullptr));
    // MD5 yields 16 bytes and SHA-1 yields 20. The digest keeps the first 16 of the SHA-1 and
    // drops the last four, which makes 32 bytes in all.
    Bytes expected =
        Bytes(reinterpret_cast<char*>(md5), 16) + Bytes(reinterpret_cast<char*>(sha1), 16);

    uint8_t whole[CORE_BUNDLE_DIGEST_SIZE] = {};
    ASSERT_EQ(0, CoreBundleDigest(data.data(), length, whole));
    EXPECT_EQ(expected, Bytes(reinterpret_cast<char*>(whole), sizeof whole));

    uint8_t pieces[CORE_BUNDLE_DIGEST_SIZE] = {};
    VarnTransform hash = {};
    // The output buffer is handed over at the start, and the digest is read from it after the End
    // call.
    ASSERT_EQ(0, VarnTransformInit(&hash, CORE_BUNDLE_HASH, nullptr, pieces));
    // The steps run 1, 4, 13, 40, 24, 73 and so on, so the pieces straddle the block borders at
    // changing offsets. The added one keeps a step from being zero, and the last piece is trimmed
    // to what is left. With a length of zero no data call is made.
    for (size_t at = 0, step = 1; at < length; at += step, step = step * 3 % 97 + 1)
      ASSERT_EQ(0, VarnTransformData(&hash, data.data() + at, std::min(step, length - at)));
    ASSERT_EQ(0, VarnTransformEnd(&hash));
    EXPECT_EQ(expected, Bytes(reinterpret_cast<char*>(pieces), sizeof pieces));
  }
}

// A header image holds its four fields big-endian at their offsets and zeros elsewhere.
TEST(BundleFormat, HeaderImageRoundTripsWithZerosBetweenTheFields) {
  const CoreBundleHeader header = {CORE_BUNDLE_MAGIC, 0x0102030405060708ull, 0x1122334455667788ull,
                                   1};
  uint8_t image[CORE_BUNDLE_HEADER_SIZE];
  // Filled with a value other than zero first, so that a gap the encoder fails to clear shows up
  // in the comparison.
  std::memset(image, 0xEE, sizeof image);
  CoreBundleHeaderEncode(header, image);
  Bytes expected(CORE_BUNDLE_HEADER_SIZE, '\0');
  const char fields[] = "\xDE\xAF\x0F\xAD";
  expected.replace(0, 4, fields, 4);
  // Every byte of the two lengths is different within its field, so a swapped or shifted byte
  // cannot go unnoticed.
  expected.replace(16, 8, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  expected.replace(24, 8, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  // The last field takes the four bytes from 32 to 35, and being big-endian it holds the value 1
  // in byte 35. Other tests set the flag through that same byte.
  expected[35] = 1;
  EXPECT_EQ(expected, Bytes(reinterpret_cast<char*>(image), sizeof image));
  CoreBundleHeader decoded = {};
  CoreBundleHeaderDecode(&decoded, image);
  EXPECT_EQ(header.magic, decoded.magic);
  EXPECT_EQ(header.payloadLength, decoded.payloadLength);
  EXPECT_EQ(header.signatureLength, decoded.signatureLength);
  EXPECT_EQ(header.namedPayload, decoded.namedPayload);
}

TEST_F(CoreBundleTest, PackedProgramInstallsByteForByteAndExecutable) {
  Bytes program = RandomBytes(300000, 1);
  Pack(program);
  // Called for its side effect: it marks the log so far as seen, and the next call returns the
  // lines of the installation alone.
  NewLog();
  ASSERT_EQ(0, InstallCore(kBundle, kProgram));
  EXPECT_EQ(program, ReadFile(kProgram));
  struct stat info;
  ASSERT_EQ(0, stat(kProgram, &info));
  EXPECT_EQ(0755u, info.st_mode & 0777);
  std::string log = NewLog();
  EXPECT_NE(std::string::npos, log.find("Signature is VALID"));
  EXPECT_NE(std::string::npos, log.find("Decompressed ClxCore_a3.exe (300000 bytes) successfully"));
  EXPECT_TRUE(FileExists(kBundle)) << "installation never deletes the bundle";
}

TEST_F(CoreBundleTest, NamedPayloadWritesTheNamedFileOnly) {
  WriteFile(kProgram, kOldCore);
  Bytes data = RandomBytes(5000, 2);
  // With a name in the bundle the content goes to that name and not to the path given to
  // InstallCore, which is why the old core must still be there afterwards.
  Pack(data, "--name core-data.bin");
  ASSERT_EQ(0, InstallCore(kBundle, kProgram));
  EXPECT_EQ(data, ReadFile("core-data.bin"));
  EXPECT_EQ(kOldCore, ReadFile(kProgram));
  // T counts the 64-byte name and the 8-byte length too.
  EXPECT_NE(std::string::npos, NewLog().find("(5072 bytes) successfully"));
}

TEST_F(CoreBundleTest, NamedPayloadOutsideTheWorkingDirectoryIsRefused) {
  // Covers a step upwards, an absolute path, a subdirectory, and a bare ".." that contains no
  // slash.
  for (const char* name : {"../escape.bin", "/tmp/escape.bin", "sub/file.bin", ".."}) {
    SCOPED_TRACE(name);
    Pack("payload", std::string("--name ") + name);
    NewLog();
    EXPECT_EQ(-1, InstallCore(kBundle, kProgram));
    // The blank after the name makes sure that the whole name was logged and not merely the start
    // of a longer one.
    EXPECT_NE(std::string::npos, NewLog().find(std::string("- Couldn't open file ") + name + " "));
  }
  EXPECT_FALSE(FileExists("../escape.bin"));
  // This path lies outside the test's own directory, so a file of that name left there by
  // something else makes the test fail as well.
  EXPECT_FALSE(FileExists("/tmp/escape.bin"));
}

// Payloads that end just before, at and after the boundaries of the unpacking reads; with the
// 162-byte signature of a 1024-bit key several of these share a read with only part of it.
TEST_F(CoreBundleTest, PayloadLengthsAroundReadBoundariesInstall) {
  // With 162 bytes of signature behind it, a payload of 130910 bytes fills the first read of
  // 131072 exactly. One byte more pushes the last signature byte into the next read, and at 131071
  // one signature byte remains in the first.
  for (size_t length : {131072u - 200, 131072u - 162, 131072u - 161, 131072u - 100, 131072u - 1,
                        131072u, 131072u + 100, 262144u - 50}) {
    SCOPED_TRACE(length);
    Bytes payload, data;
    ASSERT_TRUE(PayloadOfLength(length, &payload, &data));
    PackPayload(payload);
    ASSERT_EQ(0, InstallCore(kBundle, kProgram));
    EXPECT_EQ(data, ReadFile(kProgram));
  }
}

TEST_F(CoreBundleTest, EmptyPayloadVerifiesAndInstallsAnEmptyProgram) {
  // The payload has no bytes at all, not even the header and trailer that bzip2 writes for empty
  // input, so the unpacking has to accept a stream that never starts.
  PackPayload("");
  ASSERT_EQ(0, VerifyCoreBundle(kBundle));
  ASSERT_EQ(0, InstallCore(kBundle, kProgram));
  EXPECT_EQ("", ReadFile(kProgram));
}

// Each damaged bundle is refused with its message, and the old core stays as it was.
TEST_F(CoreBundleTest, RejectionsLeaveTheExistingCoreUntouched) {
  Pack(RandomBytes(4000, 3));
  const Bytes good = ReadFile(kBundle);
  const size_t payload = good.size() - 512 - 162;
  const size_t signature = 512 + payload;

  WriteFile("other.key", "");
  ASSERT_EQ(0, Shell(kTool + " keygen --private other.key --public other.pub"));
  ASSERT_EQ(0, Shell(kTool + " pack --key other.key --in program.in --out other.clx"));
  Pack(RandomBytes(4000, 3), "--kind 6", "kind6.clx");
  Pack(RandomBytes(4000, 3), "--mark 0x33", "mark33.clx");

  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bundle;
    const char* message;
  } cases[] = {
      {"short file", good.substr(0, 511), "Could not read compressed core for verification.\n"},
      {"magic reversed", Bytes("\xAD\x0F\xAF\xDE", 4) + good.substr(4),
       "Bad file format for downloaded core bundle.\n"},
      {"payload byte changed", flipped(512 + payload / 2),
       "Signature is _NOT_ valid on given file.\n"},
      {"kind 6", ReadFile("kind6.clx"), "Signature is _NOT_ valid on given file.\n"},
      {"mark 0x33", ReadFile("mark33.clx"), "Signature is _NOT_ valid on given file.\n"},
      {"another key", ReadFile("other.clx"),
       "Unable to decode signature from downloaded core file.\n"},
      {"another key id", flipped(signature + 23),
       "Unable to decode signature from downloaded core file.\n"},
      {"another created time", flipped(signature + 15),
       "Unable to decode signature from downloaded core file.\n"},
      {"ends inside the payload", good.substr(0, 512 + payload - 10),
       "Error reading signature from downloaded core file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kProgram, kOldCore);
    WriteFile(kBundle, c.bundle);
    NewLog();
    EXPECT_EQ(-1, InstallCore(kBundle, kProgram));
    std::string log = NewLog();
    EXPECT_NE(std::string::npos, log.find(std::string(c.message, strlen(c.message) - 1))) << log;
    EXPECT_NE(std::string::npos, log.find("Failed to verify core"));
    // A signature that does not verify names the key the client trusts, so a wrong key shows.
    char fingerprint[CORE_KEY_FINGERPRINT_SIZE];
    CoreKeyFingerprint(fingerprint, sizeof fingerprint);
    bool refused = strstr(c.message, "Signature is") != nullptr ||
                   strstr(c.message, "Unable to decode") != nullptr;
    EXPECT_EQ(refused, log.find("trusts only the core signing key " + std::string(fingerprint) +
                                ":") != std::string::npos)
        << log;
    EXPECT_EQ(kOldCore, ReadFile(kProgram));
    EXPECT_EQ("", ReplacementLeftovers());
  }
}

// A bundle whose signature is good but whose payload cannot be unpacked into a whole file is
// refused after the unpacking began: the old core stays, no named file appears, and the
// temporary file the unpacking wrote to is gone.
TEST_F(CoreBundleTest, SignedPayloadsThatCannotBeUnpackedLeaveNoTrace) {
  // Builds the inside of a named payload: the name padded with zeros to 64 bytes, the content
  // length as eight big-endian bytes, then the content. 300000 becomes 00 00 00 00 00 04 93 E0. A
  // name longer than 64 characters would make the padding length wrap.
  auto named = [](const Bytes& name, uint64_t length, const Bytes& content) {
    Bytes prefix = name + Bytes(64 - name.size(), '\0');
    for (int i = 0; i < 8; i++) prefix += static_cast<char>(length >> (56 - 8 * i));
    return prefix + content;
  };
  // Longer than one unpacking read of 131072 bytes, and 100000 bytes short of the length that the
  // named case below claims for it.
  const Bytes program = RandomBytes(200000, 5);
  const struct Case {
    const char* name;
    Bytes payload;  // compressed by the test unless `raw`
    bool raw;
    bool namedFlag;
    const char* target;
    const char* message;
  } cases[] = {
      {"not a bzip2 stream", "this is no bzip2 stream", true, false, kProgram,
       "UnzipCore: Deompression failure\n"},
      {"stream damaged after its first block",
       Compress(program).substr(0, 1000) + Bytes(40000, '\x33'), true, false, kProgram,
       "UnzipCore: Deompression failure\n"},
      {"named content shorter than its length", named("named.bin", 300000, program), false, true,
       kProgram, "- Not enough data in core Core_a3.clx \n"},
      {"named payload ending inside its name", Bytes("named.bin\0\0\0", 12), false, true, kProgram,
       "- Couldn't open file named.bin \n"},
      {"program into a missing directory", program, false, false, "nowhere/ClxCore_a3.exe",
       "- Couldn't open file nowhere/ClxCore_a3.exe \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool signs whatever it is given here, so a broken payload still carries a good signature
    // and the refusal has to come from the unpacking.
    PackPayload(c.raw ? c.payload : Compress(c.payload));
    if (c.namedFlag) {
      Bytes bundle = ReadFile(kBundle);
      bundle[35] = 1;  // the named-payload field is no part of what is signed
      WriteFile(kBundle, bundle);
    }
    WriteFile(kProgram, kOldCore);
    NewLog();
    EXPECT_EQ(-1, InstallCore(kBundle, c.target));
    std::string log = NewLog();
    // Shows that the bundle got past the signature check; without this line a refusal at an
    // earlier stage would satisfy most of the checks that follow.
    EXPECT_NE(std::string::npos, log.find("Signature is VALID")) << log;
    EXPECT_NE(std::string::npos, log.find(std::string(c.message, strlen(c.message) - 1))) << log;
    EXPECT_EQ(std::string::npos, log.find("successfully")) << log;
    EXPECT_EQ(kOldCore, ReadFile(kProgram));
    EXPECT_FALSE(FileExists("named.bin"));
    EXPECT_EQ("", ReplacementLeftovers());
  }
}

// A bundle in memory, checked against the key it is handed: another key's bundle installs under
// that key without any bundle file, and is refused under the built-in one.
TEST_F(CoreBundleTest, BundleInMemoryIsCheckedAgainstTheGivenKey) {
  ASSERT_EQ(0, Shell(kTool + " keygen --private other.key --public other.pub"));
  const Bytes otherKey = ReadFile("other.pub");
  // This pointer and the one to the bundle below refer to memory owned by the two strings, which
  // therefore have to stay alive and unchanged through all the calls.
  const auto* key = reinterpret_cast<const uint8_t*>(otherKey.data());
  Bytes program = RandomBytes(3000, 9);
  WriteFile("program.in", program);
  ASSERT_EQ(0, Shell(kTool + " pack --key other.key --in program.in --out other.clx"));
  const Bytes bundle = ReadFile("other.clx");
  // With the file gone a later success can come from memory alone. The name other.clx passed to
  // InstallCoreBytes serves as the label in the log.
  ASSERT_EQ(0, std::remove("other.clx"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(bundle.data());

  EXPECT_EQ(0, VerifyCoreBundleBytes(bytes, bundle.size(), key, otherKey.size()));
  EXPECT_EQ(-1, VerifyCoreBundleBytes(bytes, bundle.size(), kCoreSigningKey, kCoreSigningKeySize));
  // One byte less cuts into the signature, and 100 bytes do not even hold the header.
  EXPECT_EQ(-1, VerifyCoreBundleBytes(bytes, bundle.size() - 1, key, otherKey.size()));
  EXPECT_EQ(-1, VerifyCoreBundleBytes(bytes, 100, key, otherKey.size()));

  WriteFile(kProgram, kOldCore);
  // The refusal is tried before the successful installation, while the old core is still there to
  // show that nothing was replaced.
  EXPECT_EQ(-1, InstallCoreBytes(bytes, bundle.size(), "other.clx", kProgram, kCoreSigningKey,
                                 kCoreSigningKeySize));
  EXPECT_EQ(kOldCore, ReadFile(kProgram));
  NewLog();
  ASSERT_EQ(0, InstallCoreBytes(bytes, bundle.size(), "other.clx", kProgram, key, otherKey.size()));
  EXPECT_EQ(program, ReadFile(kProgram));
  std::string log = NewLog();
  EXPECT_NE(std::string::npos, log.find("Verifying core other.clx..."));
  EXPECT_NE(std::string::npos, log.find("Decompressed ClxCore_a3.exe (3000 bytes) successfully"));
}

// A signature length that the file cannot hold is refused before it sizes any memory: the
// check runs in a child held to 1 GiB of address space, where a block of that length would
// not even be granted.
TEST_F(CoreBundleTest, SignatureLengthIsBoundedByTheFileBeforeAnyAllocation) {
  Pack(RandomBytes(4000, 3));
  const Bytes good = ReadFile(kBundle);
  auto withLength = [&](uint64_t length, size_t padding) {
    Bytes b = good + Bytes(padding, '\0');
    for (int i = 0; i < 8; i++) b[24 + i] = static_cast<char>(length >> (56 - 8 * i));
    return b;
  };
  const struct {
    const char* name;
    Bytes bundle;
  } cases[] = {
      {"3.4 GB in a small file", withLength(0xC8000000ull, 0)},
      {"length wraps the allocation", withLength(~0ull - 100, 0)},
      {"one byte past the end of the file", withLength(162 + 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kBundle, c.bundle);
    WriteFile(kProgram, kOldCore);
    NewLog();
    pid_t child = fork();
    if (child == 0) {
      rlimit limit = {1ull << 30, 1ull << 30};
      if (testsupport::kAddressSpaceLimits) setrlimit(RLIMIT_AS, &limit);
      _exit(InstallCore(kBundle, kProgram) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = NewLog();
    EXPECT_NE(std::string::npos, log.find("Error reading signature from downloaded core file."))
        << log;
    EXPECT_EQ(std::string::npos, log.find("Memory problems.")) << log;
    EXPECT_EQ(kOldCore, ReadFile(kProgram));
  }
}

TEST_F(CoreBundleTest, RandomDamageNeverInstalls) {
  // A program whose first bytes cannot pass as a file name, so that even a flipped
  // named-payload flag has nothing to write.
  Bytes program = "#!/bin/sh\n" + RandomBytes(1500, 4);
  Pack(program);
  const Bytes good = ReadFile(kBundle);
  // The fixed seed repeats the same damage in each run, so a round number in a failure message is
  // enough to find the case again.
  std::mt19937 random(12345);
  // Every byte the client examines: the header fields, the payload, and the signature blob but
  // its key expiry copy, which is carried along unread.
  const size_t expiry = good.size() - 162 + 24;
  // Bytes 4 to 15 and 36 to 511 are left out along with the expiry copy. Damage there goes
  // unnoticed by the client, and such a bundle would install and fail the test.
  std::vector<size_t> examined;
  for (size_t at = 0; at < good.size(); at++)
    if (at < 4 || (at >= 16 && at < 36) || (at >= 512 && (at < expiry || at >= expiry + 8)))
      examined.push_back(at);
  int installed = 0;
  for (int round = 0; round < 1000; round++) {
    Bytes damaged = good;
    int flips = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < flips; f++) {
      size_t at = examined[random() % examined.size()];
      // The mask lies between 1 and 255; a mask of zero would leave the byte as it was.
      damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
    }
    WriteFile(kBundle, damaged);
    WriteFile(kProgram, kOldCore);
    if (InstallCore(kBundle, kProgram) == 0) installed++;
    ASSERT_TRUE(ReadFile(kProgram) == kOldCore) << "round " << round;
    ASSERT_EQ("", ReplacementLeftovers()) << "round " << round;
  }
  EXPECT_EQ(0, installed);
}

TEST(CoreLocation, ServerAndRemotePathRules) {
  std::string long128(128, 'a');
  // The server ends at the first slash after the first character, or after 128 characters, and the
  // rest starts the path. Without the flag a slash and the bundle name are appended. With 0x10 the
  // name replaces what follows the last slash, but a slash at the very start of the path does not
  // count, so "/pub" becomes "/pubCore_a3.clx".
  struct Case {
    std::string location;
    uint8_t flags;
    std::string server, remotePath;
  } cases[] = {
      {"srv/pub/cores", 0, "srv", "/pub/cores/Core_a3.clx"},
      {"srv/pub/Core_old.clx", 0x10, "srv", "/pub/Core_a3.clx"},
      {"srv/pub", 0x10, "srv", "/pubCore_a3.clx"},
      {"srv", 0, "srv", "/Core_a3.clx"},
      {"srv", 0x10, "srv", "Core_a3.clx"},
      {long128 + "bc/x", 0, long128, "bc/x/Core_a3.clx"},
      {"/srv/pub", 0, "/srv", "/pub/Core_a3.clx"},
      {"", 0, "", "/Core_a3.clx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    CoreLocation names;
    SplitCoreLocation(&names, 0xa3, c.location.c_str(), c.flags);
    EXPECT_EQ(c.server, names.server);
    EXPECT_EQ(c.remotePath, names.remotePath);
    EXPECT_STREQ("Core_a3.clx", names.bundleName);
  }
}

// A web server that answers one GET with `status` and `body`, recording the request line.
loopback::Handler Answer(const std::string& status, const Bytes& body, std::string* request) {
  // The handler keeps its own copies of the status and the body but writes the request line
  // through the caller's pointer. The string behind it has to outlive the server, so the tests
  // declare it first.
  return [=](loopback::Conn& conn) {
    std::string head = conn.ReadRequest();
    *request = head.substr(0, head.find("\r\n"));
    conn.Send("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
  };
}

TEST_F(CoreBundleTest, DownloadCoreInstallsAndDeletesTheBundle) {
  Bytes program = RandomBytes(20000, 5);
  // Packed under a different name, so a Core_a3.clx in the directory can have come from the
  // download and nowhere else.
  Pack(program, "", "served.clx");
  std::string request;
  loopback::Server server({Answer("200 OK", ReadFile("served.clx"), &request)});
  std::string location = "127.0.0.1:" + std::to_string(server.port()) + "/pub/cores";
  NewLog();
  ASSERT_EQ(0, DownloadCore(0xa3, kProgram, location.c_str(), 0));
  EXPECT_NE(std::string::npos, request.find("/pub/cores/Core_a3.clx"));
  EXPECT_EQ(program, ReadFile(kProgram));
  // The download removes its bundle after a successful installation, whereas InstallCore called
  // directly leaves it in place.
  EXPECT_FALSE(FileExists(kBundle));
  std::string log = NewLog();
  EXPECT_NE(std::string::npos, log.find("+ Downloading new core: ClxCore_a3.exe"));
  EXPECT_NE(std::string::npos, log.find("+ Core successfully engaged"));
}

TEST_F(CoreBundleTest, DownloadCoreKeepsABundleThatFailsToInstall) {
  Pack(RandomBytes(20000, 6), "", "served.clx");
  Bytes bad = ReadFile("served.clx");
  // Byte 600 lies behind the 512-byte header, so the header still reads well and the signature
  // check is what fails.
  bad[600] = static_cast<char>(bad[600] ^ 0x40);
  std::string request;
  loopback::Server server({Answer("200 OK", bad, &request)});
  std::string location = "127.0.0.1:" + std::to_string(server.port()) + "/pub/Core_old.clx";
  WriteFile(kProgram, kOldCore);
  NewLog();
  EXPECT_EQ(-1, DownloadCore(0xa3, kProgram, location.c_str(), CORE_LOCATION_NAMES_BUNDLE));
  // The flag marks the last part of the location as a bundle name, and Core_old.clx is replaced by
  // the name for core 0xa3 before the request is sent.
  EXPECT_NE(std::string::npos, request.find("/pub/Core_a3.clx"));
  EXPECT_EQ(bad, ReadFile(kBundle));
  EXPECT_EQ(kOldCore, ReadFile(kProgram));
  std::string log = NewLog();
  EXPECT_NE(std::string::npos, log.find("Signature is _NOT_ valid on given file."));
  EXPECT_NE(std::string::npos, log.find("+ Error: Could not extract core"));
}

TEST_F(CoreBundleTest, DownloadCoreReportsAMissingBundle) {
  std::string request;
  // The answer has a body of its own, which must not be taken for a bundle.
  loopback::Server server({Answer("404 Not Found", "no such core", &request)});
  std::string location = "127.0.0.1:" + std::to_string(server.port()) + "/pub";
  NewLog();
  EXPECT_EQ(-1, DownloadCore(0xa3, kProgram, location.c_str(), 0));
  EXPECT_FALSE(FileExists(kProgram));
  EXPECT_NE(std::string::npos, NewLog().find("+ Error: Could not download core"));
}

}  // namespace

namespace {

TEST(BuildKey, BuiltInKeyIsTheBuildsPublicBlobAndThePrivateHalfIsOwnerOnly) {
  const std::string keys = std::string(CLX_BINARY_DIR) + "/keys/";
  Bytes blob = ReadFile(keys + "core-signing.pub");
  ASSERT_EQ(176u, kCoreSigningKeySize);
  // Compares the key compiled into the client with the file the tool signs against, so a key pair
  // replaced without rebuilding the client shows up here.
  EXPECT_EQ(blob, Bytes(reinterpret_cast<const char*>(kCoreSigningKey), kCoreSigningKeySize));
  struct stat info;
  ASSERT_EQ(0, stat((keys + "core-signing.key").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
}

// The client and clx-bundle verify with the same code: every mutation of a signed bundle that
// one accepts, the other accepts. The signature field may be longer than its blob (the rest is
// present but unread); it may not be shorter, nor reach past the file.
TEST_F(CoreBundleTest, ToolAndClientAgreeOnEveryMutation) {
  Pack(RandomBytes(1000, 8));
  const Bytes good = ReadFile(kBundle);
  Pack(RandomBytes(1000, 8), "--kind 6", "kind6.clx");
  Pack(RandomBytes(1000, 8), "--mark 0x33", "mark33.clx");
  const std::string pub = std::string(CLX_BINARY_DIR) + "/keys/core-signing.pub";
  auto withSignatureLength = [&](uint64_t length, size_t padding) {
    Bytes b = good + Bytes(padding, '\0');
    for (int i = 0; i < 8; i++) b[24 + i] = static_cast<char>(length >> (56 - 8 * i));
    return b;
  };
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] = static_cast<char>(b[at] ^ 1);
    return b;
  };
  const struct {
    const char* name;
    Bytes bundle;
    bool valid;
  } cases[] = {
      {"as signed", good, true},
      {"16 zero bytes more in the signature field", withSignatureLength(162 + 16, 16), true},
      {"a signature field above 64 KiB", withSignatureLength(70000, 70000 - 162), true},
      {"bytes after the signature", good + "trailing", true},
      {"a signature field one byte short", withSignatureLength(161, 0), false},
      {"a signature field past the file", withSignatureLength(163, 0), false},
      {"a payload byte changed", flipped(520), false},
      {"the magic changed", flipped(0), false},
      {"the payload length one more", flipped(23), false},
      {"the signature value changed", flipped(good.size() - 1), false},
      {"the key id changed", flipped(good.size() - 162 + 16), false},
      {"cut inside the payload", good.substr(0, 600), false},
      {"cut inside the header", good.substr(0, 100), false},
      {"kind 6", ReadFile("kind6.clx"), false},
      {"mark 0x33", ReadFile("mark33.clx"), false},
  };
  auto agree = [&](const std::string& name, const Bytes& bundle, int expected) {
    WriteFile(kBundle, bundle);
    int client = VerifyCoreBundleBytes(reinterpret_cast<const uint8_t*>(bundle.data()),
                                       bundle.size(), kCoreSigningKey, kCoreSigningKeySize);
    int tool = Shell(kTool + " verify --public " + pub + " " + kBundle);
    EXPECT_EQ(client == 0, tool == 0) << name << ": client " << client << ", tool " << tool;
    if (expected >= 0) {
      EXPECT_EQ(client == 0, expected == 1) << name;
    }
  };
  for (const auto& c : cases) agree(c.name, c.bundle, c.valid ? 1 : 0);
  std::mt19937 random(2024);
  for (int round = 0; round < 60; round++) {
    Bytes damaged = good;
    size_t at = random() % damaged.size();
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
    agree("random change at " + std::to_string(at), damaged, -1);
  }
  EXPECT_EQ(2, Shell(kTool + " frobnicate"));
}

}  // namespace
