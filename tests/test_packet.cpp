// The packet layouts and the request builders, byte by byte against the protocol's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/assignment.h"
#include "client/exchange.h"
#include "client/machine.h"
#include "client/queue_file.h"
#include "client/settings.h"
#include "tests/proto_support.h"

using proto::Be16;
using proto::Be32;
using proto::Be64;
using proto::Text;

namespace {

// The two lengths sit on either side of a limit: 63 characters plus the terminator fill a 64-byte
// team field exactly, while 64 characters no longer fit and are not sent.
const std::string kTeam63(63, 't');
const std::string kTeam64(64, 't');
// Longer than the 32 characters a packet carries, so the tables below expect at most its first 32.
// The next constant is one short of 32, and for that the passkey field is expected to stay empty.
const std::string kPasskey40 = "0123456789abcdef0123456789ABCDEFxyzxyzxy";
const std::string kPasskey31 = "0123456789abcdef0123456789ABCDE";

std::string Hex(const std::vector<uint8_t>& bytes, size_t at) {
  char text[8];
  snprintf(text, sizeof text, "%02X", bytes[at]);
  return text;
}

// Compares two images and names the first differing offset.
void ExpectSameImage(const std::vector<uint8_t>& expected, const uint8_t* actual) {
  // The length comes from the expected image alone, so the caller must pass at least that many
  // readable bytes in actual.
  for (size_t i = 0; i < expected.size(); i++) {
    if (expected[i] != actual[i]) {
      std::vector<uint8_t> got(actual, actual + expected.size());
      ADD_FAILURE() << "first difference at offset 0x" << std::hex << i << ": expected "
                    << Hex(expected, i) << ", got " << Hex(got, i);
      return;
    }
  }
}

// Repeats the set-up before each TEST_F, because those tests build packets from the global client
// settings and some overwrite them. Tests written with plain TEST do not get it.
class PacketTest : public testing::Test {
 protected:
  void SetUp() override {
    proto::UseStandardMachine();
    proto::UseSettings(8080, 80);
  }
};

TEST(PacketLayout, EveryTableCoversItsImageWithoutGapsOrOverlaps) {
  // Both arrays are indexed by n and must stay in the same order; a new layout needs an entry in
  // each and a higher loop bound.
  const PacketLayout* layouts[] = {&ASSIGNMENT_REQUEST_LAYOUT, &ASSIGNMENT_REPLY_LAYOUT,
                                   &USERID_REPLY_LAYOUT, &WORK_HEADER_LAYOUT};
  const size_t records[] = {sizeof(AssignmentServerRequest), sizeof(AssignmentReply),
                            sizeof(UserIdReply), sizeof(WorkPacketHeader)};
  for (int n = 0; n < 4; n++) {
    const PacketLayout& layout = *layouts[n];
    uint32_t next = 0;
    for (uint32_t i = 0; i < layout.count; i++) {
      const PacketField& field = layout.fields[i];
      // next is the offset just after the previous field, so a larger offset means a gap and a
      // smaller one an overlap. This also obliges a table to list its fields in ascending offset
      // order.
      EXPECT_EQ(field.offset, next) << layout.name << "." << field.name;
      // member is the field's place in the record, unlike offset, which is its place in the image;
      // the sum must stay inside the struct or a read would write past its end.
      EXPECT_LE(field.member + field.width, records[n]) << layout.name << "." << field.name;
      if (field.kind == PACKET_NUMBER) {
        EXPECT_TRUE(field.width == 2 || field.width == 4 || field.width == 8)
            << layout.name << "." << field.name;
      }
      next = field.offset + field.width;
    }
    // A table that ends early passes the checks in the loop; this one catches the missing tail.
    EXPECT_EQ(next, layout.size) << layout.name;
  }
}

// A server reads what the client writes and the client reads what a server writes: reading an
// image into its record and writing the record back gives the image, for every layout and form.
TEST(PacketLayout, ReadingAndWritingAnImageAreInverseInEveryForm) {
  const PacketLayout* layouts[] = {&ASSIGNMENT_REQUEST_LAYOUT, &ASSIGNMENT_REPLY_LAYOUT,
                                   &USERID_REPLY_LAYOUT, &WORK_HEADER_LAYOUT};
  const PacketForm forms[] = {PACKET_SENT, PACKET_RECEIVED, PACKET_STORED};
  for (const PacketLayout* layout : layouts) {
    std::vector<uint8_t> image(layout->size), again(layout->size);
    // Since 13 is odd, any 256 consecutive bytes are all different (5, 18, 31, ...), so a swapped
    // or shifted byte inside a field changes the image.
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 13 + 5);
    for (PacketForm form : forms) {
      alignas(8) uint8_t record[sizeof(WorkPacketHeader)];  // room for the largest record
      PacketRead(*layout, record, image.data(), form);
      PacketWrite(*layout, record, again.data(), form);
      EXPECT_EQ(again, image) << layout->name << " in form " << form;
    }
  }

  // The named readers of the assignment-server packets take the images their writers make.
  uint8_t wire[ASSIGNMENT_REQUEST_SIZE];
  AssignmentServerRequest request = {};
  request.type = PKT_ASSIGN_REQUEST;
  request.userId = 0x0102030405060708ull;
  request.challenge = 0xFEEDBEEF;
  WriteAssignmentRequest(request, wire);
  AssignmentServerRequest read;
  ReadAssignmentRequest(&read, wire);
  EXPECT_EQ(read.type, PKT_ASSIGN_REQUEST);
  EXPECT_EQ(read.userId, 0x0102030405060708ull);
  EXPECT_EQ(read.challenge, 0xFEEDBEEFu);

  AssignmentReply reply = {};
  reply.workServer = 0x7F000001;
  reply.answer = AssignmentAnswer(0xFEEDBEEF);
  // The request's buffer is reused, which works only while the reply image is no longer than
  // ASSIGNMENT_REQUEST_SIZE.
  WriteAssignmentReply(reply, wire);
  AssignmentReply replyRead;
  ReadAssignmentReply(&replyRead, wire);
  EXPECT_EQ(replyRead.workServer, 0x7F000001u);
  // The answer is derived from the challenge, so the check has to be given the same challenge that
  // produced it; 1 means they match.
  EXPECT_EQ(CheckAssignmentAnswer(0xFEEDBEEF, replyRead.answer), 1);
}

TEST(PacketLayout, ReceivedHeaderIsStoredAsReceivedExceptFiveHostOrderFields) {
  uint8_t wire[WORK_HEADER_SIZE];
  for (size_t i = 0; i < sizeof wire; i++) wire[i] = static_cast<uint8_t>(i * 7 + 3);
  WorkPacketHeader header;
  ReadWorkHeader(&header, wire, PACKET_RECEIVED);
  uint8_t stored[WORK_HEADER_SIZE];
  WriteWorkHeader(header, stored, PACKET_STORED);

  const size_t hostFields[] = {0x000, 0x004, 0x008, 0x00C, 0x140};
  for (size_t offset = 0; offset < WORK_HEADER_SIZE; offset += 4) {
    bool host = false;
    for (size_t h : hostFields) host = host || h == offset;
    for (size_t i = 0; i < 4; i++) {
      // A host-order field comes out with its four bytes reversed: at 0x004 the wire holds 31, 38,
      // 45, 52 and the stored image 52, 45, 38, 31. Other offsets keep the wire order.
      uint8_t expected = host ? wire[offset + 3 - i] : wire[offset + i];
      ASSERT_EQ(stored[offset + i], expected) << "offset 0x" << std::hex << offset + i;
    }
  }

  WorkPacketHeader again;
  ReadWorkHeader(&again, stored, PACKET_STORED);
  // memcmp compares the whole structs and neither was cleared first, so the layout has to fill
  // every byte of WorkPacketHeader; a member added without a table entry would break this.
  EXPECT_EQ(memcmp(&again, &header, sizeof header), 0);
}

// Follows the addresses through a whole cycle: received with an assignment, stored, read back,
// then sent in a result header. The record holds plain numbers in between, and the form passed to
// the reader or writer decides the byte order.
TEST_F(PacketTest, LittleEndianAddressAndPortOfAnAssignmentGoBackBigEndian) {
  uint8_t wire[WORK_HEADER_SIZE] = {};
  const uint8_t address[4] = {0x03, 0x02, 0x01, 0x0A};
  // Lowest byte first, 0x90 and 0x1F make 0x1F90, which is 8080.
  const uint8_t port[4] = {0x90, 0x1F, 0x00, 0x00};
  const uint8_t collection[4] = {0x04, 0x03, 0x02, 0x0B};
  memcpy(wire + 0x058, address, 4);
  memcpy(wire + 0x05C, port, 4);
  memcpy(wire + 0x158, collection, 4);
  WorkPacketHeader received;
  ReadWorkHeader(&received, wire, PACKET_RECEIVED);
  EXPECT_EQ(received.workServer, 0x0A010203u);
  EXPECT_EQ(received.workServerPort, 8080u);
  EXPECT_EQ(received.collectionServer, 0x0B020304u);

  uint8_t stored[WORK_HEADER_SIZE];
  WriteWorkHeader(received, stored, PACKET_STORED);
  EXPECT_EQ(memcmp(stored + 0x058, address, 4), 0);
  EXPECT_EQ(memcmp(stored + 0x05C, port, 4), 0);

  WorkPacketHeader fromUnit;
  ReadWorkHeader(&fromUnit, stored, PACKET_STORED);
  WorkPacketHeader result;
  // Only the two addresses are copied over, so the port stays zero from this clearing, and the
  // last check expects zero at 0x05C in the sent header.
  memset(&result, 0, sizeof result);
  result.workServer = fromUnit.workServer;
  result.collectionServer = fromUnit.collectionServer;
  ASSERT_EQ(BuildWorkPacketHeader(PKT_RESULT_WS, 10, &result), 0);
  uint8_t sent[WORK_HEADER_SIZE];
  WriteWorkHeader(result, sent, PACKET_SENT);
  const uint8_t addressOut[4] = {0x0A, 0x01, 0x02, 0x03};
  const uint8_t collectionOut[4] = {0x0B, 0x02, 0x03, 0x04};
  EXPECT_EQ(memcmp(sent + 0x058, addressOut, 4), 0);
  EXPECT_EQ(memcmp(sent + 0x158, collectionOut, 4), 0);
  EXPECT_EQ(proto::ReadBe32(std::string(sent, sent + 512), 0x05C), 0u);
}

// One setting combination and what a work-server header must carry for it.
struct WorkHeaderCase {
  const char* name;
  uint32_t type;
  std::string team;     // the team setting ("" = unset)
  std::string passkey;  // the passkey setting
  uint32_t packetLimit;
  std::string teamField;     // what `team` must hold
  std::string passkeyField;  // what `passkey` must hold
  uint32_t packetLimitMB;    // what a work request carries
};

TEST_F(PacketTest, WorkServerHeadersCarryTheSettingsAsTheTableSays) {
  // A team that is unset or too long becomes "0" here. The passkey goes out only with results, cut
  // to 32 characters, so the request with a 40-character passkey still expects an empty field.
  const WorkHeaderCase cases[] = {
      {"request, team of 63", PKT_WORK_REQUEST, kTeam63, kPasskey40, PACKET_LIMIT_NORMAL, kTeam63,
       "", 10},
      {"request, team of 64", PKT_WORK_REQUEST, kTeam64, "", PACKET_LIMIT_BIG, "0", "", 500},
      {"request, no team", PKT_WORK_REQUEST, "", "", PACKET_LIMIT_SMALL, "0", "", 5},
      {"results, passkey of 40", PKT_RESULT_WS, "42", kPasskey40, PACKET_LIMIT_NORMAL, "42",
       kPasskey40.substr(0, 32), 0},
      {"results, passkey of 31", PKT_RESULT_CS, "", kPasskey31, PACKET_LIMIT_NORMAL, "0", "", 0},
  };
  for (const WorkHeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings& s = clientSettings;
    // User id 0x100000000 and machine id 2 together give the client id 0x0000000100000002, whose
    // bytes are expected at 0x120.
    s.userId = 1ull << 32;
    s.machineId = 2;
    strcpy(s.team, c.team.c_str());
    strcpy(s.passkey, c.passkey.c_str());
    s.packetLimit = c.packetLimit;
    s.memoryMB = 768;

    WorkPacketHeader header;
    memset(&header, 0, sizeof header);
    header.coreType = c.type == PKT_WORK_REQUEST ? 101 : 0xA3;
    header.workServer = 0xC0A80105;
    header.collectionServer = c.type == PKT_WORK_REQUEST ? 0 : 0x0A000001;
    if (c.type == PKT_WORK_REQUEST) {
      header.pendingResults = 3;
      header.assignmentData1 = 0xAABBCCDD;
      header.assignmentData2 = 0x01020304;
      header.sinceCollectionUpload = 86400;
      header.performance = 0.75f;
    }
    // The 1234 passed here must appear at 0x00C for results but not for a request, where zero is
    // expected.
    ASSERT_EQ(BuildWorkPacketHeader(c.type, 1234, &header), 0);
    uint8_t image[WORK_HEADER_SIZE];
    WriteWorkHeader(header, image, PACKET_SENT);

    // Starts all zero, so a byte the builder sets without a matching line below is reported as a
    // difference.
    std::vector<uint8_t> expected(WORK_HEADER_SIZE, 0);
    Be32(expected, 0x000, c.type);
    Be32(expected, 0x004, header.coreType);
    Be32(expected, 0x008, 610);
    Be32(expected, 0x00C, c.type == PKT_WORK_REQUEST ? 0 : 1234);
    Be32(expected, 0x054, 2);
    Be32(expected, 0x058, 0xC0A80105);
    Text(expected, 0x0A0, "volunteer");
    Text(expected, 0x0E0, c.teamField);
    const uint8_t clientId[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    memcpy(expected.data() + 0x120, clientId, 8);
    Be32(expected, 0x130, 1);
    Be32(expected, 0x134, 1);
    Be32(expected, 0x138, 87);
    Be32(expected, 0x13C, 8);
    Be32(expected, 0x148, 3);
    Be32(expected, 0x164, 2);
    Be32(expected, 0x170, 4);
    Text(expected, 0x194, c.passkeyField);
    if (c.type == PKT_WORK_REQUEST) {
      Be32(expected, 0x144, 3);
      Be32(expected, 0x14C, 1);
      Be32(expected, 0x150, 0xAABBCCDD);
      Be32(expected, 0x154, 0x01020304);
      Be32(expected, 0x15C, 86400);
      Be32(expected, 0x160, c.packetLimitMB);
      Be32(expected, 0x1B4, proto::FloatBits(0.75f));
      Be32(expected, 0x1B8, 768);
    } else {
      Be32(expected, 0x158, 0x0A000001);
    }
    ExpectSameImage(expected, image);
  }
}

TEST_F(PacketTest, UnknownHeaderTypeFails) {
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  EXPECT_EQ(BuildWorkPacketHeader(200, 0, &header), -1);
}

// One setting combination and what an assignment request must carry for it.
struct AssignmentRequestCase {
  const char* name;
  std::string team;
  std::string passkey;
  uint32_t packetLimit;
  uint64_t memoryMB;
  std::string teamField;
  std::string passkeyField;
  uint32_t packetLimitMB;
};

TEST_F(PacketTest, AssignmentRequestCarriesUserMachineAndQueueFigures) {
  // Unlike in the work-server header, an unset or oversized team is sent as an empty field, not as
  // "0", and the passkey does accompany this request.
  const AssignmentRequestCase cases[] = {
      {"team of 63, passkey of 40", kTeam63, kPasskey40, PACKET_LIMIT_NORMAL, 2048, kTeam63,
       kPasskey40.substr(0, 32), 10},
      {"team of 64 is left empty", kTeam64, kPasskey31, PACKET_LIMIT_BIG, 1, "", "", 500},
      {"no team, memory 0", "", "", PACKET_LIMIT_SMALL, 0, "", "", 5},
  };
  WorkQueue* queue = CreateQueue();
  ASSERT_NE(queue, nullptr);
  queue->performanceFraction = 0.5f;
  // 4095 divided by 1024 and rounded down is 3, the figure expected at 0x0C0; rounding to the
  // nearest would give 4.
  queue->uploadSpeed = 3 * 1024 + 1023;
  queue->downloadSpeed = 100 * 1024;
  for (const AssignmentRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    strcpy(clientSettings.team, c.team.c_str());
    strcpy(clientSettings.passkey, c.passkey.c_str());
    clientSettings.packetLimit = c.packetLimit;
    clientSettings.memoryMB = c.memoryMB;
    clientSettings.userId = 0x0102030405060708ull;

    // Left uninitialised, unlike the work header above, so the builder itself has to set or clear
    // every field the layout writes.
    AssignmentServerRequest request;
    BuildAssignmentRequest(&request, queue, 0xFEEDBEEF);
    uint8_t image[ASSIGNMENT_REQUEST_SIZE];
    WriteAssignmentRequest(request, image);

    std::vector<uint8_t> expected(ASSIGNMENT_REQUEST_SIZE, 0);
    Be32(expected, 0x000, 10);
    Be64(expected, 0x010, 0x0102030405060708ull);
    Text(expected, 0x018, "6.10");
    Be32(expected, 0x020, 1);
    Be32(expected, 0x024, 87);
    Be32(expected, 0x028, 1);
    Be32(expected, 0x02C, 8);
    Text(expected, 0x030, "volunteer");
    Text(expected, 0x070, c.teamField);
    // Megabytes become bytes in a 64-bit field: 2048 gives 2147483648, one more than a signed
    // 32-bit number holds.
    Be64(expected, 0x0B0, c.memoryMB * 1048576);
    Be16(expected, 0x0B8, 3);
    Be16(expected, 0x0BA, 2);
    Be32(expected, 0x0BC, proto::FloatBits(0.5f));
    Be32(expected, 0x0C0, 3);
    Be32(expected, 0x0C4, 100);
    Be32(expected, 0x0C8, 1);
    Be32(expected, 0x0CC, 0xFEEDBEEF);
    Be32(expected, 0x0D0, c.packetLimitMB);
    Be32(expected, 0x0E0, 4);
    Text(expected, 0x0E8, "GenuineIntel");
    Be32(expected, 0x0F4, 1u << 23);
    Be32(expected, 0x0F8, 0x0F29);
    Text(expected, 0x12C, c.passkeyField);
    ExpectSameImage(expected, image);
  }
  FreeQueue(queue);
}

// The limit counts the terminator: in 8 bytes, 7 characters fit and 8 do not. A refused copy, a
// null text included, leaves the old contents in place, which is why the field starts as "keep".
TEST(PacketText, CopiesOnlyWhatFitsWithItsTerminator) {
  struct Case {
    const char* text;
    int result;
    const char* field;
  } cases[] = {
      {"abc", 0, "abc"},
      {"abcdefg", 0, "abcdefg"},
      {"abcdefgh", -1, "keep"},
      {nullptr, -1, "keep"},
  };
  for (const Case& c : cases) {
    char field[8] = "keep";
    EXPECT_EQ(PacketCopyText(field, sizeof field, c.text), c.result) << c.field;
    EXPECT_STREQ(field, c.field);
  }
}

TEST(PacketText, LimitsCountWholeMegabytesPlusOne) {
  EXPECT_EQ(PacketLimitMB(PACKET_LIMIT_NORMAL), 10u);
  EXPECT_EQ(PacketLimitMB(PACKET_LIMIT_BIG), 500u);
  EXPECT_EQ(PacketLimitMB(PACKET_LIMIT_SMALL), 5u);
}

}  // namespace
