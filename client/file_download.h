// Plain file downloads by HTTP GET, and asking the user before the network is used (for
// dial-up lines): a message box before the first conversation of a series and a notice after.
#pragma once

#include <cstdint>

// Size of the blocks a download is read in.
constexpr unsigned DOWNLOAD_BLOCK_SIZE = 10240;
// Largest file a download may bring (a core bundle is a few megabytes); a longer body fails it.
constexpr uint64_t DOWNLOAD_SIZE_MAX = 268435456;

// GETs `path` (beginning with "/") from `host` ("name" or "name:port", at most 100 characters
// used) into `localFile`, created or truncated: 0 when the server answered 200 and the body was
// written; -1 otherwise (also for a body beyond DOWNLOAD_SIZE_MAX). The running total is logged
// after every block.
int DownloadFile(const char* host, const char* path, const char* localFile);
// When the client asks before connecting and the network is not in use, shows the message box
// "Ready to connect to network to <purpose>"; in every case the network is in use afterwards.
void AskBeforeNetworking(const char* purpose);
// Ends a series of network conversations: when asking, tells the user to disconnect and the
// next conversation asks again.
void ConnectionsClosed();

// The message box with one OK button that AskBeforeNetworking shows (caption, text); the
// console stand-in unless a test replaced it.
