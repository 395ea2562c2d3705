// What the server answers to GET: core bundles from the bundle directory, and the project's web
// pages: the user, team and ranking pages a client's status page links to, the project page
// with its charts and science, the operator page, downloads, and the one stylesheet.
#pragma once
#include <cstdint>
#include <string>

#include "server/conversations.h"

// A GET's answer: a status with a body in memory, or a file to send (fd >= 0, size bytes).
struct PageAnswer {
  int status;
  std::string body;
  const char* contentType;
  int fd;
  uint64_t size;
};

// Looks up a query argument of the request: its value, or null.
typedef const char* (*PageArgument)(void* request, const char* name);

// Answers GET `path` (without scheme, host and query) from client address `peer` (text) on a
// listener of `roles`.
void AnswerGet(ServerContext* context, uint32_t roles, const char* peer, const char* path,
               PageArgument argument, void* request, PageAnswer* answer);

// Opens bundle `name` of `directory` for sending: its descriptor with *size set, or -1 when
// the name is no plain file name of that directory.
int OpenBundle(const char* directory, const char* name, uint64_t* size);

// The counts of users, machines, units, copies, results and credit by state, as text lines.
int StatusReport(Store* store, std::string* text);
