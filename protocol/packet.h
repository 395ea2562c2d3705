// The packets of the server protocol: the fixed layouts of the requests and replies of
// assignment, work and collection servers as records of named fields, one table per layout that
// moves those fields between a record and its byte image in either direction (the client writes
// requests and reads replies, a server reads requests and writes replies), the numbers both
// sides share, and the text-field rules.
//
// A record holds every field as a host-order number or as raw bytes. The byte image of a packet
// takes one of three forms: as the client sends it (every number big-endian), as a work
// assignment arrives (big-endian except workServer, workServerPort and collectionServer, which
// come little-endian), and as a unit record stores a received header (the image as received,
// except that type, coreType, clientVersion, payloadLength and deadlineSeconds are in host order).
#pragma once
#include <cstddef>
#include <cstdint>

// The protocol version, as a number and as the text "%.2f" makes of 6.1.
constexpr uint32_t CLIENT_VERSION = 610;
extern const char* const CLIENT_VERSION_TEXT;  // "6.10"

// Packet types.
constexpr uint32_t PKT_ASSIGN_REQUEST = 10;
constexpr uint32_t PKT_USERID_REQUEST = 11;
constexpr uint32_t PKT_WORK_REQUEST = 100;
constexpr uint32_t PKT_WORK_ASSIGNMENT = 200;
constexpr uint32_t PKT_RESULT_WS = 300;
constexpr uint32_t PKT_RESULT_ACK = 400;
constexpr uint32_t PKT_AUTH_FAILED = 460;
constexpr uint32_t PKT_STORED_ASSIGNMENT = 500;
constexpr uint32_t PKT_RESULT_CS = 600;

// A server's answers to results other than PKT_RESULT_ACK. The first five refuse the unit for
// good; the others may pass on a later upload.
constexpr uint32_t PKT_RESULT_UNIT_PROBLEM = 404;   // the server has a problem with the unit
constexpr uint32_t PKT_RESULT_CORE_VERSION = 420;   // the core version is below what it demands
constexpr uint32_t PKT_RESULT_CORE_TYPE = 430;      // the core type is not what it demands
constexpr uint32_t PKT_RESULT_DUPLICATE = 434;      // the server has already received the unit
constexpr uint32_t PKT_RESULT_LATE = 440;           // the unit's deadline has passed
constexpr uint32_t PKT_RESULT_BAD_SIGNATURE = 444;  // the digital signature does not match
constexpr uint32_t PKT_RESULT_EMPTY = 450;          // the packet gave a data size of 0
constexpr uint32_t PKT_RESULT_INCOMPLETE = 454;     // the payload was incomplete
constexpr uint32_t PKT_RESULT_UNKNOWN_UNIT = 464;   // the server has no record of the unit

// Packet sizes in bytes.
constexpr uint32_t ASSIGNMENT_REQUEST_SIZE = 432;
constexpr uint32_t ASSIGNMENT_REPLY_SIZE = 272;
constexpr uint32_t USERID_REPLY_SIZE = 8;
constexpr uint32_t WORK_HEADER_SIZE = 512;

// Core type of a work request.
constexpr uint32_t WORK_REQUEST_CORE_TYPE = 101;

// The default ports of the primary and secondary assignment servers, and of a work server
// before any assignment server has answered.
constexpr uint16_t PRIMARY_ASSIGNMENT_PORT = 8080;
constexpr uint16_t SECONDARY_ASSIGNMENT_PORT = 80;

// The numbers of the assignment servers' answer check.
constexpr uint32_t ASSIGNMENT_FIXED_ANSWER = 0x0DEFACED;  // accepted whatever the challenge
constexpr uint32_t ASSIGNMENT_ANSWER_ADDEND = 0x3C6EF372;
constexpr uint32_t ASSIGNMENT_ANSWER_MASK = 0x9E3779B9;

// The request of both assignment-server conversations (user ID, type 11; assignment, type 10).
struct AssignmentServerRequest {
  uint32_t type;
  uint8_t reserved004[12];
  uint64_t userId;
  char versionText[8];
  uint32_t marker1;
  uint32_t cpuType;
  uint32_t marker2;
  uint32_t osType;
  char userName[64];
  char team[64];
  uint64_t memoryBytes;
  uint16_t clientType;
  uint16_t clientSubtype;
  float performance;
  uint32_t uploadRate;    // KiB/s
  uint32_t downloadRate;  // KiB/s
  uint32_t marker3;
  uint32_t challenge;
  uint32_t packetLimitMB;
  uint8_t reserved0D4[4];
  uint8_t machineUuid[8];  // the first bytes of a UUID record as it lies in memory
  uint32_t processes;
  uint8_t reserved0E4[4];
  char cpuVendor[12];  // no NUL
  uint32_t cpuFeatures;
  uint32_t cpuSignature;
  uint8_t reserved0FC[48];
  char passkey[32];  // no NUL
  uint8_t reserved14C[100];
};

// An assignment server's answer to a type-10 request.
struct AssignmentReply {
  uint32_t workServer;       // IPv4 address, a.b.c.d with a most significant; 0 = none available
  char coreLocation[128];    // where cores are fetched; its last byte is the download flags
  char news[128];            // NUL-terminated news text
  uint32_t answer;           // the answer to the challenge
  uint32_t assignmentData1;  // passed on in the work request
  uint32_t assignmentData2;
};

// An assignment server's answer to a type-11 request.
struct UserIdReply {
  uint64_t userId;
};

// The header of every packet to and from work and collection servers.
struct WorkPacketHeader {
  uint32_t type;
  uint32_t coreType;
  uint32_t clientVersion;
  uint32_t payloadLength;
  uint8_t reserved010[68];
  uint32_t machineId;
  uint32_t workServer;      // IPv4 address
  uint32_t workServerPort;  // 0 = the default work-server port
  char coreName[64];
  char userName[64];
  char team[64];
  uint64_t clientId;  // user ID + machine ID
  uint8_t reserved128[8];
  uint32_t marker1;
  uint32_t marker2;
  uint32_t cpuType;
  uint32_t osType;
  int32_t deadlineSeconds;  // from the download; 0 or less = no deadline
  uint32_t pendingResults;
  uint32_t clientType;
  uint32_t marker3;
  uint32_t assignmentData1;
  uint32_t assignmentData2;
  uint32_t collectionServer;  // IPv4 address; 0 = none
  uint32_t sinceCollectionUpload;
  uint32_t packetLimitMB;
  uint32_t clientSubtype;
  uint8_t reserved168[8];
  uint32_t processes;
  char tag[32];
  char passkey[32];  // no NUL
  float performance;
  uint32_t memoryMB;
  uint8_t reserved1BC[68];
};

// How a field's bytes are read and written.
constexpr uint8_t PACKET_NUMBER = 0;  // an unsigned integer (or float bits) of 2, 4 or 8 bytes
constexpr uint8_t PACKET_BYTES = 1;   // text or raw bytes, copied as they stand

// Field flags: where a number leaves big-endian order.
constexpr uint8_t PACKET_LE_RECEIVED = 1;  // little-endian as received and as stored
constexpr uint8_t PACKET_HOST_STORED = 2;  // host order in a stored header

// One field of a layout: its name, place and width in the image, place in the record.
struct PacketField {
  const char* name;
  uint16_t offset;
  uint16_t width;
  uint16_t member;  // offsetof the record's field
  uint8_t kind;     // PACKET_NUMBER or PACKET_BYTES
  uint8_t flags;    // PACKET_LE_RECEIVED, PACKET_HOST_STORED
};

// A packet layout: its fields in image order, covering every byte of the image.
struct PacketLayout {
  const char* name;
  const PacketField* fields;
  uint32_t count;
  uint32_t size;  // bytes of the image
};

extern const PacketLayout ASSIGNMENT_REQUEST_LAYOUT;
extern const PacketLayout ASSIGNMENT_REPLY_LAYOUT;
extern const PacketLayout USERID_REPLY_LAYOUT;
extern const PacketLayout WORK_HEADER_LAYOUT;

// The form of a byte image.
enum PacketForm {
  PACKET_SENT,      // as the client sends it: every number big-endian
  PACKET_RECEIVED,  // as a work assignment arrives: three fields little-endian
  PACKET_STORED,    // as a unit record keeps a received header
};

// Writes every field of `record` into `image` (layout.size bytes) in the given form.
void PacketWrite(const PacketLayout& layout, const void* record, uint8_t* image, PacketForm form);
// Reads every field of `image` (layout.size bytes) in the given form into `record`.
void PacketRead(const PacketLayout& layout, void* record, const uint8_t* image, PacketForm form);

// The same for each record type.
void WriteWorkHeader(const WorkPacketHeader& header, uint8_t* image, PacketForm form);
void ReadWorkHeader(WorkPacketHeader* header, const uint8_t* image, PacketForm form);
void WriteAssignmentRequest(const AssignmentServerRequest& request, uint8_t* image);
void ReadAssignmentRequest(AssignmentServerRequest* request, const uint8_t* image);
void WriteAssignmentReply(const AssignmentReply& reply, uint8_t* image);
void ReadAssignmentReply(AssignmentReply* reply, const uint8_t* image);
void WriteUserIdReply(const UserIdReply& reply, uint8_t* image);
void ReadUserIdReply(UserIdReply* reply, const uint8_t* image);

// Copies `text` into a fixed text field of `width` bytes when it fits with its NUL (at most
// width - 1 characters), padding with NULs: 0. A null or longer text leaves the field as it
// was: -1.
int PacketCopyText(char* field, size_t width, const char* text);
// Copies the first 32 characters of `passkey`, without NUL, into a 32-byte field when it has at
// least 32 characters: 0. Otherwise the field stays as it was: -1.
int PacketCopyPasskey(char* field, const char* passkey);
// Prints an IPv4 address (host order) as "%u.%u.%u.%u", most significant byte first, into
// `text` of `size` bytes.
void FormatIPv4(char* text, size_t size, uint32_t address);

// Packet size limit ÷ 1,048,576, truncated, plus 1: what packets carry as packetLimitMB.
uint32_t PacketLimitMB(uint32_t packetLimit);

// The answer an assignment server gives to `challenge`: (challenge + addend) XOR mask.
uint32_t AssignmentAnswer(uint32_t challenge);
// 1 when `answer` is the fixed answer or AssignmentAnswer(challenge), else 0.
int CheckAssignmentAnswer(uint32_t challenge, uint32_t answer);
