// The packets of the server protocol: the field tables of the layouts, the one writer and reader
// over them, the text-field rules and the answer check.
#include "protocol/packet.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lib/os_file.h"

// Moves packets between records in memory and their byte images, driven by tables: a row gives a
// field's place in the image, its place in the record, its width and its byte-order flags.
// PacketWrite and PacketRead walk the same table, so a layout is stated once and both directions
// follow it. For a number, FieldOrder picks the order from the flags and the image's form, and
// SaveNumber or LoadNumber converts it. The functions named for a record bind it to its table.
// Small helpers for text fields and carried numbers follow, and no state is kept between calls.
const char* const CLIENT_VERSION_TEXT = "6.10";

// The width is taken from the record's member, so changing a member's type also changes how many
// image bytes its row covers. The image offset is written by hand and must then be adjusted, along
// with those after it.
#define FIELD(Record, name, offset, kind, flags) \
  { #name, offset, sizeof(Record::name), offsetof(Record, name), kind, flags }
#define NUMBER(Record, name, offset) FIELD(Record, name, offset, PACKET_NUMBER, 0)
#define BYTES(Record, name, offset) FIELD(Record, name, offset, PACKET_BYTES, 0)

// Each row starts where the one before it ends: type takes 4 bytes at 0x000, so reserved004 starts
// at 0x004, and its 12 bytes lead to userId at 0x010. The last row ends at 0x14C + 100 = 432, the
// packet size. Reserved bytes have rows too, so a write fills the whole image and the caller need
// not clear it first.
static const PacketField ASSIGNMENT_REQUEST_FIELDS[] = {
    NUMBER(AssignmentServerRequest, type, 0x000),
    BYTES(AssignmentServerRequest, reserved004, 0x004),
    NUMBER(AssignmentServerRequest, userId, 0x010),
    BYTES(AssignmentServerRequest, versionText, 0x018),
    NUMBER(AssignmentServerRequest, marker1, 0x020),
    NUMBER(AssignmentServerRequest, cpuType, 0x024),
    NUMBER(AssignmentServerRequest, marker2, 0x028),
    NUMBER(AssignmentServerRequest, osType, 0x02C),
    BYTES(AssignmentServerRequest, userName, 0x030),
    BYTES(AssignmentServerRequest, team, 0x070),
    NUMBER(AssignmentServerRequest, memoryBytes, 0x0B0),
    NUMBER(AssignmentServerRequest, clientType, 0x0B8),
    NUMBER(AssignmentServerRequest, clientSubtype, 0x0BA),
    NUMBER(AssignmentServerRequest, performance, 0x0BC),
    NUMBER(AssignmentServerRequest, uploadRate, 0x0C0),
    NUMBER(AssignmentServerRequest, downloadRate, 0x0C4),
    NUMBER(AssignmentServerRequest, marker3, 0x0C8),
    NUMBER(AssignmentServerRequest, challenge, 0x0CC),
    NUMBER(AssignmentServerRequest, packetLimitMB, 0x0D0),
    BYTES(AssignmentServerRequest, reserved0D4, 0x0D4),
    BYTES(AssignmentServerRequest, machineUuid, 0x0D8),
    NUMBER(AssignmentServerRequest, processes, 0x0E0),
    BYTES(AssignmentServerRequest, reserved0E4, 0x0E4),
    BYTES(AssignmentServerRequest, cpuVendor, 0x0E8),
    NUMBER(AssignmentServerRequest, cpuFeatures, 0x0F4),
    NUMBER(AssignmentServerRequest, cpuSignature, 0x0F8),
    BYTES(AssignmentServerRequest, reserved0FC, 0x0FC),
    BYTES(AssignmentServerRequest, passkey, 0x12C),
    BYTES(AssignmentServerRequest, reserved14C, 0x14C),
};

static const PacketField ASSIGNMENT_REPLY_FIELDS[] = {
    NUMBER(AssignmentReply, workServer, 0x000),
    BYTES(AssignmentReply, coreLocation, 0x004),
    BYTES(AssignmentReply, news, 0x084),
    NUMBER(AssignmentReply, answer, 0x104),
    NUMBER(AssignmentReply, assignmentData1, 0x108),
    NUMBER(AssignmentReply, assignmentData2, 0x10C),
};

static const PacketField USERID_REPLY_FIELDS[] = {
    NUMBER(UserIdReply, userId, 0x000),
};

// The flag matters in a stored image alone; sent and received images hold these fields big-endian.
#define HOST_STORED(name, offset) \
  FIELD(WorkPacketHeader, name, offset, PACKET_NUMBER, PACKET_HOST_STORED)
// Applies to received and stored images alike, because storing a header leaves these fields as
// they arrived.
#define LE_RECEIVED(name, offset) \
  FIELD(WorkPacketHeader, name, offset, PACKET_NUMBER, PACKET_LE_RECEIVED)

static const PacketField WORK_HEADER_FIELDS[] = {
    HOST_STORED(type, 0x000),
    HOST_STORED(coreType, 0x004),
    HOST_STORED(clientVersion, 0x008),
    HOST_STORED(payloadLength, 0x00C),
    BYTES(WorkPacketHeader, reserved010, 0x010),
    NUMBER(WorkPacketHeader, machineId, 0x054),
    LE_RECEIVED(workServer, 0x058),
    LE_RECEIVED(workServerPort, 0x05C),
    BYTES(WorkPacketHeader, coreName, 0x060),
    BYTES(WorkPacketHeader, userName, 0x0A0),
    BYTES(WorkPacketHeader, team, 0x0E0),
    NUMBER(WorkPacketHeader, clientId, 0x120),
    BYTES(WorkPacketHeader, reserved128, 0x128),
    NUMBER(WorkPacketHeader, marker1, 0x130),
    NUMBER(WorkPacketHeader, marker2, 0x134),
    NUMBER(WorkPacketHeader, cpuType, 0x138),
    NUMBER(WorkPacketHeader, osType, 0x13C),
    HOST_STORED(deadlineSeconds, 0x140),
    NUMBER(WorkPacketHeader, pendingResults, 0x144),
    NUMBER(WorkPacketHeader, clientType, 0x148),
    NUMBER(WorkPacketHeader, marker3, 0x14C),
    NUMBER(WorkPacketHeader, assignmentData1, 0x150),
    NUMBER(WorkPacketHeader, assignmentData2, 0x154),
    LE_RECEIVED(collectionServer, 0x158),
    NUMBER(WorkPacketHeader, sinceCollectionUpload, 0x15C),
    NUMBER(WorkPacketHeader, packetLimitMB, 0x160),
    NUMBER(WorkPacketHeader, clientSubtype, 0x164),
    BYTES(WorkPacketHeader, reserved168, 0x168),
    NUMBER(WorkPacketHeader, processes, 0x170),
    BYTES(WorkPacketHeader, tag, 0x174),
    BYTES(WorkPacketHeader, passkey, 0x194),
    NUMBER(WorkPacketHeader, performance, 0x1B4),
    NUMBER(WorkPacketHeader, memoryMB, 0x1B8),
    BYTES(WorkPacketHeader, reserved1BC, 0x1BC),
};

// The count comes from sizeof on the array itself, so `fields` must name an array and not a
// pointer.
#define LAYOUT(name, fields, size) \
  { name, fields, sizeof(fields) / sizeof(fields[0]), size }

const PacketLayout ASSIGNMENT_REQUEST_LAYOUT =
    LAYOUT("AssignmentServerRequest", ASSIGNMENT_REQUEST_FIELDS, ASSIGNMENT_REQUEST_SIZE);
const PacketLayout ASSIGNMENT_REPLY_LAYOUT =
    LAYOUT("AssignmentReply", ASSIGNMENT_REPLY_FIELDS, ASSIGNMENT_REPLY_SIZE);
const PacketLayout USERID_REPLY_LAYOUT =
    LAYOUT("UserIdReply", USERID_REPLY_FIELDS, USERID_REPLY_SIZE);
const PacketLayout WORK_HEADER_LAYOUT =
    LAYOUT("WorkPacketHeader", WORK_HEADER_FIELDS, WORK_HEADER_SIZE);

// A float goes through the same 4-byte path as a uint32_t. 1.0f has the bits 0x3F800000 and is
// sent as 3F 80 00 00.
static_assert(sizeof(float) == 4, "float fields are 32-bit patterns");

// Byte orders a number can take in an image.
enum ByteOrder { ORDER_BIG, ORDER_LITTLE, ORDER_HOST };

// The order of the tests matters: a sent image ignores both flags, so it has to be ruled out
// first. In a stored header workServer is thus little-endian, type is in host order and machineId
// is big-endian.
static ByteOrder FieldOrder(const PacketField& field, PacketForm form) {
  if (form == PACKET_SENT) return ORDER_BIG;
  if (field.flags & PACKET_LE_RECEIVED) return ORDER_LITTLE;
  if (form == PACKET_STORED && (field.flags & PACKET_HOST_STORED)) return ORDER_HOST;
  return ORDER_BIG;
}

// The member's bytes as an unsigned number of the field's width.
static uint64_t MemberNumber(const uint8_t* member, uint16_t width) {
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  // memcpy reads the bytes without needing alignment and without viewing a float through an
  // integer type. LoadNumber also uses this on image bytes in host order. A width other than 2 or
  // 4 is taken as 8.
  switch (width) {
    case 2:
      memcpy(&v16, member, 2);
      return v16;
    case 4:
      memcpy(&v32, member, 4);
      return v32;
    default:
      memcpy(&v64, member, 8);
      return v64;
  }
}

// The inverse of MemberNumber: keeps the low `width` bytes of the value and stores them in host
// order.
static void SetMemberNumber(uint8_t* member, uint16_t width, uint64_t value) {
  uint16_t v16 = static_cast<uint16_t>(value);
  uint32_t v32 = static_cast<uint32_t>(value);
  switch (width) {
    case 2:
      memcpy(member, &v16, 2);
      break;
    case 4:
      memcpy(member, &v32, 4);
      break;
    default:
      memcpy(member, &value, 8);
      break;
  }
}

static void SaveNumber(uint8_t* place, uint16_t width, uint64_t value, ByteOrder order) {
  if (order == ORDER_HOST) {
    SetMemberNumber(place, width, value);
  } else if (order == ORDER_LITTLE) {
    // The lowest byte goes first whatever the host's own order: 0x0A000001 becomes 01 00 00 0A.
    for (uint16_t i = 0; i < width; i++) place[i] = static_cast<uint8_t>(value >> (8 * i));
  } else if (width == 2) {
    VarnSaveU16(place, static_cast<uint16_t>(value));
  } else if (width == 4) {
    VarnSaveU32(place, static_cast<uint32_t>(value));
  } else {
    VarnSaveU64(place, value);
  }
}

static uint64_t LoadNumber(const uint8_t* place, uint16_t width, ByteOrder order) {
  if (order == ORDER_HOST) return MemberNumber(place, width);
  if (order == ORDER_LITTLE) {
    uint64_t value = 0;
    // Starts at the last byte, the most significant one: 01 00 00 0A builds up as 0x0A, 0x0A00,
    // 0x0A0000, 0x0A000001.
    for (uint16_t i = width; i > 0; i--) value = (value << 8) | place[i - 1];
    return value;
  }
  if (width == 2) {
    uint16_t v;
    VarnLoadU16(&v, place);
    return v;
  }
  if (width == 4) {
    uint32_t v;
    VarnLoadU32(&v, place);
    return v;
  }
  uint64_t v;
  VarnLoadU64(&v, place);
  return v;
}

// The record's type is erased here, so `record` must be the very type the table was built from;
// the wrappers below ensure that. Neither buffer's length is checked.
void PacketWrite(const PacketLayout& layout, const void* record, uint8_t* image, PacketForm form) {
  const uint8_t* base = static_cast<const uint8_t*>(record);
  for (uint32_t i = 0; i < layout.count; i++) {
    const PacketField& field = layout.fields[i];
    if (field.kind == PACKET_BYTES)
      memcpy(image + field.offset, base + field.member, field.width);
    else
      SaveNumber(image + field.offset, field.width, MemberNumber(base + field.member, field.width),
                 FieldOrder(field, form));
  }
}

// Fills the members named in the table and checks no values. Text arrives as raw bytes and may
// lack a NUL, so readers must bound it by the field's width.
void PacketRead(const PacketLayout& layout, void* record, const uint8_t* image, PacketForm form) {
  uint8_t* base = static_cast<uint8_t*>(record);
  for (uint32_t i = 0; i < layout.count; i++) {
    const PacketField& field = layout.fields[i];
    if (field.kind == PACKET_BYTES)
      memcpy(base + field.member, image + field.offset, field.width);
    else
      SetMemberNumber(base + field.member, field.width,
                      LoadNumber(image + field.offset, field.width, FieldOrder(field, form)));
  }
}

void WriteWorkHeader(const WorkPacketHeader& header, uint8_t* image, PacketForm form) {
  PacketWrite(WORK_HEADER_LAYOUT, &header, image, form);
}

void ReadWorkHeader(WorkPacketHeader* header, const uint8_t* image, PacketForm form) {
  PacketRead(WORK_HEADER_LAYOUT, header, image, form);
}

// Assignment-server packets use the sent form in both directions, since their tables carry no
// order flags.
void WriteAssignmentRequest(const AssignmentServerRequest& request, uint8_t* image) {
  PacketWrite(ASSIGNMENT_REQUEST_LAYOUT, &request, image, PACKET_SENT);
}

void ReadAssignmentRequest(AssignmentServerRequest* request, const uint8_t* image) {
  PacketRead(ASSIGNMENT_REQUEST_LAYOUT, request, image, PACKET_SENT);
}

void WriteAssignmentReply(const AssignmentReply& reply, uint8_t* image) {
  PacketWrite(ASSIGNMENT_REPLY_LAYOUT, &reply, image, PACKET_SENT);
}

void ReadAssignmentReply(AssignmentReply* reply, const uint8_t* image) {
  PacketRead(ASSIGNMENT_REPLY_LAYOUT, reply, image, PACKET_SENT);
}

void WriteUserIdReply(const UserIdReply& reply, uint8_t* image) {
  PacketWrite(USERID_REPLY_LAYOUT, &reply, image, PACKET_SENT);
}

void ReadUserIdReply(UserIdReply* reply, const uint8_t* image) {
  PacketRead(USERID_REPLY_LAYOUT, reply, image, PACKET_SENT);
}

int PacketCopyText(char* field, size_t width, const char* text) {
  if (text == nullptr) return -1;
  // strnlen stops at `width`, so an overlong text is not scanned to its end. A result equal to
  // `width` means that no NUL was found in time.
  size_t length = strnlen(text, width);
  if (length >= width) return -1;
  // Clearing the whole field first keeps leftovers of a longer earlier text out of the packet.
  memset(field, 0, width);
  memcpy(field, text, length);
  return 0;
}

int PacketCopyPasskey(char* field, const char* passkey) {
  const size_t width = 32;
  // Fewer than 32 characters before the NUL is refused, as the copy below would read past the end
  // of the text. Characters after the 32nd are ignored.
  if (passkey == nullptr || strnlen(passkey, width) < width) return -1;
  memcpy(field, passkey, width);
  return 0;
}

void FormatIPv4(char* text, size_t size, uint32_t address) {
  // 0x0A000005 prints as 10.0.0.5. The longest address needs 16 bytes with its NUL; snprintf cuts
  // the text to fit a smaller buffer.
  snprintf(text, size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
           address & 0xFF);
}

// A limit of 5,242,880 gives 5 + 1 = 6, and 0 gives 1. The largest input gives 4096, so the sum
// cannot overflow.
uint32_t PacketLimitMB(uint32_t packetLimit) { return packetLimit / 1048576 + 1; }

uint32_t AssignmentAnswer(uint32_t challenge) {
  // Unsigned addition wraps modulo 2^32, so every challenge has an answer. Challenge 0 gives
  // 0x3C6EF372 ^ 0x9E3779B9 = 0xA2598ACB.
  return (challenge + ASSIGNMENT_ANSWER_ADDEND) ^ ASSIGNMENT_ANSWER_MASK;
}

int CheckAssignmentAnswer(uint32_t challenge, uint32_t answer) {
  return answer == ASSIGNMENT_FIXED_ANSWER || answer == AssignmentAnswer(challenge) ? 1 : 0;
}
