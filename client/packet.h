// The packets of the server protocol and their exchange: the fixed layouts of the requests and
// replies of assignment, work and collection servers as records of named fields, one table per
// layout that moves those fields between a record and its byte image, one POST-and-reply
// conversation over HTTP, and the builder of the common work-server header.
//
// A record holds every field as a host-order number or as raw bytes. The byte image of a packet
// takes one of three forms: as the client sends it (every number big-endian), as a work
// assignment arrives (big-endian except workServer, workServerPort and collectionServer, which
// come little-endian), and as a unit record stores a received header (the image as received,
// except that type, coreType, clientVersion, payloadLength and deadlineSeconds are in host order).
#pragma once
#include <cstddef>
#include <cstdint>

struct VarnHTTP;

// The protocol version, as a number and as the text "%.2f" makes of 6.1.
constexpr uint32_t CLIENT_VERSION = 610;
extern const char *const CLIENT_VERSION_TEXT;  // "6.10"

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

// Packet sizes in bytes.
constexpr uint32_t ASSIGNMENT_REQUEST_SIZE = 432;
constexpr uint32_t ASSIGNMENT_REPLY_SIZE = 272;
constexpr uint32_t USERID_REPLY_SIZE = 8;
constexpr uint32_t WORK_HEADER_SIZE = 512;

// Core type of a work request.
constexpr uint32_t WORK_REQUEST_CORE_TYPE = 101;

// Time-out of every receive of a server conversation: 20 minutes.
constexpr uint32_t NETWORK_TIMEOUT_MS = 1200000;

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
    uint32_t workServer;      // IPv4 address, a.b.c.d with a most significant; 0 = none available
    char coreLocation[128];   // where cores are fetched; its last byte is the download flags
    char news[128];           // NUL-terminated news text
    uint32_t answer;          // the answer to the challenge
    uint32_t assignmentData1; // passed on in the work request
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
    uint64_t clientId;        // user ID + machine ID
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
    const char *name;
    uint16_t offset;
    uint16_t width;
    uint16_t member;  // offsetof the record's field
    uint8_t kind;     // PACKET_NUMBER or PACKET_BYTES
    uint8_t flags;    // PACKET_LE_RECEIVED, PACKET_HOST_STORED
};

// A packet layout: its fields in image order, covering every byte of the image.
struct PacketLayout {
    const char *name;
    const PacketField *fields;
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
void PacketWrite(const PacketLayout &layout, const void *record, uint8_t *image, PacketForm form);
// Reads every field of `image` (layout.size bytes) in the given form into `record`.
void PacketRead(const PacketLayout &layout, void *record, const uint8_t *image, PacketForm form);

// The same for each record type.
void WriteWorkHeader(const WorkPacketHeader &header, uint8_t *image, PacketForm form);
void ReadWorkHeader(WorkPacketHeader *header, const uint8_t *image, PacketForm form);
void WriteAssignmentRequest(const AssignmentServerRequest &request, uint8_t *image);
void ReadAssignmentRequest(AssignmentServerRequest *request, const uint8_t *image);
void WriteAssignmentReply(const AssignmentReply &reply, uint8_t *image);
void ReadAssignmentReply(AssignmentReply *reply, const uint8_t *image);
void WriteUserIdReply(const UserIdReply &reply, uint8_t *image);
void ReadUserIdReply(UserIdReply *reply, const uint8_t *image);

// Copies `text` into a fixed text field of `width` bytes when it fits with its NUL (at most
// width - 1 characters), padding with NULs: 0. A null or longer text leaves the field as it
// was: -1.
int PacketCopyText(char *field, size_t width, const char *text);
// Copies the first 32 characters of `passkey`, without NUL, into a 32-byte field when it has at
// least 32 characters: 0. Otherwise the field stays as it was: -1.
int PacketCopyPasskey(char *field, const char *passkey);
// Prints an IPv4 address (host order) as "%u.%u.%u.%u", most significant byte first, into
// `text` of `size` bytes.
void FormatIPv4(char *text, size_t size, uint32_t address);

// Packet size limit ÷ 1,048,576, truncated, plus 1: what packets carry as packetLimitMB.
uint32_t PacketLimitMB(uint32_t packetLimit);

// The port of a work server whose assignment names none: 8080 at start, then the port of the
// assignment server that answered last (the primary's or the secondary's).
extern uint16_t defaultWorkServerPort;

// ExchangePacket with the primary (`secondary` 0) or secondary (1) assignment server of the
// `servers` settings: its result.
int ExchangeWithAssignmentServer(int secondary, const void *request, uint32_t requestLength,
                                 void *reply, uint32_t replyLength);
// Records that the primary (0) or secondary (1) assignment server has answered: the default
// work-server port becomes its port.
void AssignmentServerAnswered(int secondary);

// A kept connection, handed from ExchangePacket to doReadBytes.
constexpr uint32_t SERVER_CONNECTION_HTTP = 0;
struct ServerConnection {
    uint32_t kind;     // SERVER_CONNECTION_HTTP; no other kind exists
    VarnHTTP *handle;  // the open connection, owned until doReadBytes closes it; null when none
};

// VarnHTTPOpen of `url` on a zeroed `http`, through the configured proxy and with its user name
// and password when they are set: the open's result.
int OpenServerHandle(VarnHTTP *http, const char *url);
// POSTs `request` (`requestLength` bytes) to "http://host:port/" and reads exactly `replyLength`
// bytes of the reply into `reply`. With `keepOpen` 1 the open connection passes to `connection`
// (which must then not be null) for doReadBytes; with 0 it is closed. 0, or -1 on any failure.
int ExchangePacket(const char *host, uint16_t port, const void *request, uint32_t requestLength,
                   void *reply, uint32_t replyLength, int keepOpen, ServerConnection *connection);
// VarnHTTPPost with the same arguments; its result, and the HTTP status in `status`.
int CliHTTPPost(VarnHTTP *handle, uint32_t *status, const char *path, const void *body,
                uint32_t length, uint32_t timeoutMs);
// Receives up to `length` body bytes into `buffer`, dropping one CR LF in front of them:
// 0, or -1 when the first read was refused; `*received` is the count placed in the buffer.
int CliHTTPRecv(void *buffer, uint32_t *received, VarnHTTP *handle, uint32_t length,
                uint32_t timeoutMs);
// Reads exactly `length` bytes over a kept connection: 0, or -1. With `keepOpen` 0 the
// connection is closed and freed afterwards; a null buffer with length 0 only closes it.
int doReadBytes(ServerConnection *connection, void *buffer, uint32_t length, int keepOpen);

// Fills the fields of a work-server header that come from the settings and the machine, and for
// a work request (type 100) those of the request; the caller has zeroed it and set the fields
// only it knows. `value` is the payload length for types 300 and 600. 0, or -1 for another type.
int BuildWorkPacketHeader(uint32_t type, uint32_t value, WorkPacketHeader *header);
