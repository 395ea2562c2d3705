// Plain file downloads by HTTP GET, and asking the user before the network is used.
#include "client/file_download.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/exchange.h"
#include "client/log.h"
#include "client/settings.h"
#include "lib/http.h"
#include "lib/os_file.h"
#include "lib/socket.h"
#include "platform/services.h"

// Reads the body block by block into `file` until a block comes short: 0, or -1.
static int ReceiveBody(VarnHTTP* http, VarnFile* file) {
  static_assert(DOWNLOAD_BLOCK_SIZE <= 65536, "a download block lives on the stack");
  uint8_t block[DOWNLOAD_BLOCK_SIZE];
  uint64_t total = 0;
  for (bool first = true;; first = false) {
    uint32_t received = 0;
    int result = first ? CliHTTPRecv(block, &received, http, sizeof block, NetworkTimeoutMs())
                       : VarnHTTPRecv(block, &received, http, sizeof block, NetworkTimeoutMs());
    if (result != 0) {
      LogMessage(3, "Network Receive Timeout\n");
      return -1;
    }
    total += received;
    if (total > DOWNLOAD_SIZE_MAX) {
      LogMessage(3, "- Error: Download larger than %llu bytes\n",
                 static_cast<unsigned long long>(DOWNLOAD_SIZE_MAX));
      return -1;
    }
    if (received > 0) {
      uint64_t written = 0;
      if (VarnFileWrite(file, &written, block, received) != 0 || written != received) {
        LogMessage(3, "- Error: Could not write the download to disk\n");
        return -1;
      }
    }
    LogMessage(3, "+ %llu bytes downloaded\n", static_cast<unsigned long long>(total));
    if (received != sizeof block) return 0;
  }
}

int DownloadFile(const char* host, const char* path, const char* localFile) {
  VarnFile file;
  memset(&file, 0, sizeof file);
  // Opened before the prompt and the connection, so an unwritable path costs neither. A later
  // failure leaves the file empty or partial; callers must go by the return value.
  if (VarnFileOpen(&file, localFile,
                   VARN_FILE_MODE_WRITE | VARN_FILE_MODE_CREATE | VARN_FILE_MODE_TRUNCATE,
                   VARN_FILE_LOCK_NONE) != 0) {
    LogMessage(3, "- Could not open %s for writing", localFile);
    return -1;
  }
  AskBeforeNetworking("download");

  char url[128];
  // The cut at 100 characters keeps the URL whole: 7 + 100 + 1 and the NUL make 109 of 128 bytes.
  snprintf(url, sizeof url, "http://%.100s/", host);
  VarnHTTP http;
  memset(&http, 0, sizeof http);
  if (OpenServerHandle(&http, url) != 0) {
    LogMessage(3, "Could not download '%s'\n", host);
    VarnFileClose(&file);
    return -1;
  }

  uint32_t status = 0;
  int result = VarnHTTPGet(&http, &status, path, NetworkTimeoutMs());
  if (result != 0 || status != 200) {
    LogMessage(3, "- Error: HTTP GET returned error code %d\n", static_cast<int>(status));
    result = -1;
  } else {
    result = ReceiveBody(&http, &file);
  }
  VarnHTTPClose(&http);
  VarnFileClose(&file);
  return result;
}

void AskBeforeNetworking(const char* purpose) {
  if (clientSettings.askBeforeConnecting && !clientSettings.networkInUse) {
    LogMessage(3, "- Presenting message box asking to network.\n");
    char text[260];
    snprintf(text, sizeof text, "Ready to connect to network to %s", purpose);
    platformServices.messageBox("Calyxa", text);
  }
  clientSettings.networkInUse = true;
}

void ConnectionsClosed() {
  if (clientSettings.askBeforeConnecting) {
    LogMessage(2, "+ Connections closed: You may now disconnect\n");
    clientSettings.networkInUse = false;
  } else {
    LogMessage(3, "+ Closed connections\n");
  }
}
