// The client's user ID: the stored one, or one obtained from an assignment server (the request
// of type 11).
#pragma once
#include <cstdint>

struct ClientSettings;

// Size of the text area that GetUserId fills with the new ID printed with "%Y".
constexpr int USER_ID_TEXT_SIZE = 100;

// Requests a user ID, retrying with the process-wide back-off (at most 11 requests).
// 0: the process-wide user ID holds the new number and `text` (USER_ID_TEXT_SIZE bytes) its
// upper-case hexadecimal form; -1: every request failed.
int GetUserId(char* text);

// One user ID request to the primary, then the secondary assignment server.
// 0 and the ID in `userId`; -1 when neither server could be reached.
int RequestUserId(uint64_t* userId);

// The user ID into `settings`: the stored one (logged), else one asked of the server (GetUserId)
// and stored. 0, or -1 when none can be had.
int ObtainUserId(ClientSettings* settings);
