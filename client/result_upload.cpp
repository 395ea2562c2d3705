// The result upload: header and result file in one packet, and the server's answer.
#include "client/result_upload.h"

#include <cstring>

#include "client/bandwidth.h"
#include "client/exchange.h"
#include "client/file_download.h"
#include "client/log.h"
#include "client/settings.h"
#include "lib/alloc.h"
#include "lib/os_file.h"
#include "lib/os_time.h"

// What a server's answer type means.
struct ResultAnswer {
    uint32_t type;
    const char *message;
    const char *detail;  // a second line, or null
    int result;
};

static const char *const CORRUPTION_NOTE =
    "  (May be due to corruption during network transmission or a corrupted file.)\n";

static const ResultAnswer RESULT_ANSWERS[] = {
    {PKT_RESULT_ACK, "+ Results successfully sent\n", "Thank you for your contribution to Calyxa.\n",
     SEND_ACCEPTED},
    {PKT_RESULT_UNIT_PROBLEM, "- Server reports problem with unit.\n", nullptr, SEND_REFUSED},
    {PKT_RESULT_CORE_VERSION, "- Core version used on unit below what server demands.\n", nullptr,
     SEND_REFUSED},
    {PKT_RESULT_CORE_TYPE, "- Core type used on unit not what server demands.\n", nullptr,
     SEND_REFUSED},
    {PKT_RESULT_DUPLICATE, "- Server has already received unit.\n", nullptr, SEND_REFUSED},
    {PKT_RESULT_LATE, "- Server reports deadline for unit has passed.\n", nullptr, SEND_REFUSED},
    {PKT_RESULT_BAD_SIGNATURE, "- Server reports digital signature does not match.\n",
     CORRUPTION_NOTE, SEND_FAILED},
    {PKT_RESULT_EMPTY, "- Server reports packet it received specified a data size of 0.\n",
     CORRUPTION_NOTE, SEND_FAILED},
    {PKT_RESULT_INCOMPLETE, "- Server reports packet it received an incomplete payload.\n",
     "  (May be due to packet loss during network transmission or a corrupted file.)\n",
     SEND_FAILED},
    {PKT_RESULT_UNKNOWN_UNIT, "- Server does not have record of this unit. Will try again later.\n",
     nullptr, SEND_FAILED},
};

static const ResultAnswer UNKNOWN_ANSWER = {
    0, "- Unknown packet returned from server, expected ACK for results\n", nullptr, SEND_FAILED};

uint32_t UploadLimit(uint32_t packetLimit, int *replaced)
{
    uint64_t sum = static_cast<uint64_t>(packetLimit < UPLOAD_LIMIT_MAX ? packetLimit
                                                                        : UPLOAD_LIMIT_MAX) +
                   UPLOAD_LIMIT_EXTRA;
    bool outside = sum < UPLOAD_LIMIT_MIN || sum > UPLOAD_LIMIT_MAX;
    if (replaced != nullptr)
        *replaced = outside ? 1 : 0;
    return outside ? UPLOAD_LIMIT_MAX : static_cast<uint32_t>(sum);
}

// Acts on the server's answer type: the table's messages, the result.
static int ActOnAnswer(uint32_t type)
{
    const ResultAnswer *answer = &UNKNOWN_ANSWER;
    for (const ResultAnswer &entry : RESULT_ANSWERS)
        if (entry.type == type)
            answer = &entry;
    LogMessage(3, "%s", answer->message);
    if (answer->detail != nullptr)
        LogMessage(3, "%s", answer->detail);
    return answer->result;
}

int SendResults(WorkUnitRecord *unit, const char *fileName, WorkQueue *queue, uint32_t server,
                uint32_t packetType)
{
    int replaced = 0;
    uint32_t limit = UploadLimit(unit->packetLimit, &replaced);
    if (replaced) {
        uint32_t smaller = unit->packetLimit < UPLOAD_LIMIT_MAX ? unit->packetLimit
                                                                 : UPLOAD_LIMIT_MAX;
        LogMessage(3, "- Read packet limit of %u... ", smaller + UPLOAD_LIMIT_EXTRA);
        LogMessage(3, "Set to %u.\n", limit);
    }

    VarnFileInfo info;
    memset(&info, 0, sizeof info);
    if (VarnFileGetInfo(&info, fileName) != 0 || info.length < 0) {
        LogMessage(3, "- Error: Could not get length of results file %s\n", fileName);
        return SEND_BAD_RESULT;
    }
    uint64_t size = static_cast<uint64_t>(info.length);
    if (size > limit) {
        LogMessage(3, "- Error: Length of %s (%u) exceeds packet limit set (%u)\n", fileName,
                   static_cast<uint32_t>(size), limit);
        return SEND_FAILED;
    }

    uint8_t *block = static_cast<uint8_t *>(VarnAlloc(size + WORK_HEADER_SIZE + 1));
    PrintMessage(LOG_ALWAYS, "\n\n");
    LogMessage(3, "+ Attempting to send results\n");
    if (block == nullptr) {
        LogMessage(LOG_ALWAYS, "- Could not allocate memory for packet.\n");
        return SEND_FAILED;
    }
    LogMessage(9, "- Reading file %s from core\n", fileName);
    uint64_t count = 0;
    if (ReadWholeFile(block + WORK_HEADER_SIZE, size, &count, fileName) != 0 || count == 0) {
        LogMessage(3, "- Error: Could not read results file %s from disk\n", fileName);
        VarnFree(block);
        return SEND_BAD_RESULT;
    }
    uint32_t length = static_cast<uint32_t>(count);
    LogMessage(6, "  (Read %u bytes from disk)\n", length);
    if (server == 0) {
        LogMessage(3, "- Error: Results file corrupt\n");
        VarnFree(block);
        return SEND_BAD_RESULT;
    }
    AskBeforeNetworking("upload results");

    WorkPacketHeader stored;
    ReadWorkHeader(&stored, unit->assignment, PACKET_STORED);
    WorkPacketHeader header;
    memset(&header, 0, sizeof header);
    header.coreType = stored.coreType;
    header.workServer = stored.workServer;
    header.collectionServer = stored.collectionServer;
    BuildWorkPacketHeader(packetType, length, &header);
    WriteWorkHeader(header, block, PACKET_SENT);

    char address[256];
    FormatIPv4(address, sizeof address, server);
    VarnTime start = {0, 0};
    VarnSystemClock(&start);
    if (ExchangePacket(address, static_cast<uint16_t>(stored.workServerPort), block,
                       WORK_HEADER_SIZE + length, block, WORK_HEADER_SIZE, 0, nullptr) != 0) {
        LogMessage(3, "+ Could not connect to Work Server (results)\n");
        LogMessage(3, "    (%s:%u)\n", address, stored.workServerPort);
        VarnFree(block);
        return SEND_FAILED;
    }
    UpdateBandwidth(start, length + 2 * WORK_HEADER_SIZE, BANDWIDTH_UPLOAD, queue);

    WorkPacketHeader answer;
    ReadWorkHeader(&answer, block, PACKET_RECEIVED);
    VarnFree(block);
    return ActOnAnswer(answer.type);
}

int SendResultsToWorkServer(WorkUnitRecord *unit, const char *fileName, WorkQueue *queue)
{
    WorkPacketHeader stored;
    ReadWorkHeader(&stored, unit->assignment, PACKET_STORED);
    return SendResults(unit, fileName, queue, stored.workServer, PKT_RESULT_WS);
}

int SendResultsToCollectionServer(WorkUnitRecord *unit, const char *fileName, WorkQueue *queue)
{
    WorkPacketHeader stored;
    ReadWorkHeader(&stored, unit->assignment, PACKET_STORED);
    if (stored.collectionServer == 0) {
        LogMessage(8, "No collection server specified for work unit.\n");
        return SEND_FAILED;
    }
    int result = SendResults(unit, fileName, queue, stored.collectionServer, PKT_RESULT_CS);
    if (result == SEND_ACCEPTED) {
        VarnTime now = {0, 0};
        VarnSystemClock(&now);
        QueueLockScope lock;
        queue->lastCollectionUpload.seconds = now.seconds;
    }
    return result;
}
