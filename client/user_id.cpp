// Obtaining the client's user ID from an assignment server (the request of type 11).
#include "client/user_id.h"

// No conversation yet: behaves as a client whose assignment servers cannot be reached.
int RequestUserId(uint64_t *userId)
{
    (void)userId;
    return -1;
}

int GetUserId(char *text)
{
    (void)text;
    return RequestUserId(nullptr);
}
