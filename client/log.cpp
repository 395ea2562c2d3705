// The client's log: one process-wide lock serialises every message, so that formatting, stamping
// and writing of one message never interleave with another thread's.
#include "client/log.h"

#include <cstdio>
#include <cstring>

#include "lib/os_file.h"
#include "lib/os_thread.h"
#include "lib/os_time.h"
#include "lib/print.h"

// Formats messages and writes them to the console, the log file or both, under one lock. A message
// is first held against the verbosity, then formatted into a stack buffer and written in one
// piece. LogMessage stamps the beginning of a line and remembers in at_line_start whether the next
// call continues it; PrintMessage writes without stamps and leaves that state alone. OpenLog
// chooses the file, and until it has run, or after CloseLog, messages can reach the console alone.
uint32_t verbosity = 3;
bool console_output = false;

const char* const LOG_FILE_NAME = "CLXlog.txt";
const char* const LOG_PREVIOUS_NAME = "CLXlog-Prev.txt";
const char* const LOG_REPLACEMENT_NAME = "CLXlog2.txt";

namespace {

constexpr size_t MESSAGE_SIZE = 4096;
constexpr size_t STAMP_SIZE = 32;

// The log's state: its file (open when its open_marker is set) and whether the next message
// begins a line.
struct LogState {
  VarnFile file = {};
  bool atLineStart = true;
};
LogState state;
// One buffer per thread, so a pointer from FormatStamp holds until the same thread calls it again.
thread_local char stamp[STAMP_SIZE];

// The process-wide lock, created on first use (before any other thread can log, or safely
// alongside one: the initialisation of a function's static is serialised).
VarnMutex* LogLock() {
  static VarnMutex lock;
  static int created = VarnMutexInit(&lock);
  (void)created;
  return &lock;
}

// OpenLog logs while it holds this lock, so the mutex must let its owner lock it again; a plain
// one would deadlock there.
void Lock() { VarnMutexLock(LogLock(), VARN_MUTEX_BLOCKING); }
void Unlock() { VarnMutexUnlock(LogLock()); }

bool HaveLogFile() { return state.file.open_marker == VARN_FILE_OPEN_MARKER; }

// Writes to the log file, ignoring failures as the log does.
void WriteLog(const char* data, size_t size) {
  uint64_t written = 0;
  if (size > 0) VarnFileWrite(&state.file, &written, data, size);
}

void WriteConsole(const char* data, size_t size) {
  fwrite(data, 1, size, stdout);
  fflush(stdout);
}

// Opens `name` for writing only, others may still read it: emptied, or positioned at its end.
bool OpenForLog(const char* name, bool empty) {
  memset(&state.file, 0, sizeof state.file);
  uint32_t mode = VARN_FILE_MODE_CREATE |
                  (empty ? VARN_FILE_MODE_WRITE | VARN_FILE_MODE_TRUNCATE : VARN_FILE_MODE_APPEND);
  return VarnFileOpen(&state.file, name, mode, VARN_FILE_DENY_WRITE) == 0;
}

// The formatted text cut to MESSAGE_SIZE - 1 bytes: its length.
size_t FormatCut(char* message, const char* format, va_list args) {
  int n = vsnprintf(message, MESSAGE_SIZE, format, args);
  if (n < 0) {
    message[0] = 0;
    return 0;
  }
  // vsnprintf returns the length the whole text needs, not what it stored: 5000 characters give
  // 5000 here, which becomes 4095.
  return static_cast<size_t>(n) < MESSAGE_SIZE ? static_cast<size_t>(n) : MESSAGE_SIZE - 1;
}

}  // namespace

void FormatStampInto(bool long_form, char* out, size_t size) {
  VarnTime now;
  VarnSystemClock(&now);
  VarnTimePrint(out, size, now, long_form ? VARN_TIME_FORM_LOG_LONG : VARN_TIME_FORM_LOG_SHORT);
}

const char* FormatStamp(bool long_form) {
  FormatStampInto(long_form, stamp, sizeof stamp);
  return stamp;
}

int LogMessageV(unsigned level, const char* format, va_list args) {
  if (level > verbosity) return 0;
  Lock();
  char message[MESSAGE_SIZE];
  size_t length = FormatCut(message, format, args);
  char text[STAMP_SIZE + 1 + MESSAGE_SIZE + 1];
  size_t used = 0;
  if (state.atLineStart) {
    FormatStampInto(false, text, STAMP_SIZE);
    used = strlen(text);
    text[used++] = ' ';
  }
  memcpy(text + used, message, length);
  used += length;
  bool ends_line = used > 0 && text[used - 1] == '\n';
  if (console_output) WriteConsole(text, used);
  if (HaveLogFile()) {
    if (ends_line) {
      // Only the final line feed becomes CR LF; the text buffer has room for the extra byte.
      text[used - 1] = '\r';
      text[used] = '\n';
      WriteLog(text, used + 1);
    } else {
      WriteLog(text, used);
    }
  }
  state.atLineStart = ends_line;
  Unlock();
  return ends_line ? 1 : 0;
}

int LogMessage(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = LogMessageV(level, format, args);
  va_end(args);
  return result;
}

void LogLineBegin() { Lock(); }

void LogLineEnd() { Unlock(); }

void PrintMessageV(unsigned level, const char* format, va_list args) {
  if (level > verbosity) return;
  Lock();
  if (console_output) {
    va_list copy;
    // vfprintf uses up the list it is given, and FormatCut below still needs args. The console
    // text is not cut to MESSAGE_SIZE.
    va_copy(copy, args);
    vfprintf(stdout, format, copy);
    va_end(copy);
    fflush(stdout);
  }
  if (HaveLogFile()) {
    char message[MESSAGE_SIZE];
    size_t length = FormatCut(message, format, args);
    char text[MESSAGE_SIZE];
    size_t used = 0;
    // Each line feed takes two bytes, so "a\nb" becomes four. The text can outgrow the buffer
    // although the message fitted; both checks on used then drop the rest.
    for (size_t i = 0; i < length && used < sizeof text; i++) {
      if (message[i] == '\n') {
        text[used++] = '\r';
        if (used == sizeof text) break;
      }
      text[used++] = message[i];
    }
    WriteLog(text, used);
  }
  Unlock();
}

void PrintMessage(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessageV(level, format, args);
  va_end(args);
}

int OpenLog() {
  Lock();
  if (HaveLogFile()) VarnFileClose(&state.file);
  VarnFileInfo info;
  if (VarnFileGetInfo(&info, LOG_FILE_NAME) != 0 ||
      static_cast<uint64_t>(info.length) >= LOG_ROTATE_SIZE) {
    VarnFileDelete(LOG_PREVIOUS_NAME);
    // A log that could not be moved aside is kept and written on, not emptied.
    int moved = VarnFileRename(LOG_FILE_NAME, LOG_PREVIOUS_NAME);
    OpenForLog(LOG_FILE_NAME, moved == VARN_FILE_OK || moved == VARN_FILE_E_NOT_FOUND);
  } else {
    OpenForLog(LOG_FILE_NAME, false);
  }
  if (!HaveLogFile() && VarnFileDelete(LOG_FILE_NAME) == 0 && OpenForLog(LOG_FILE_NAME, true))
    LogMessage(3,
               "\nCalyxa was originally unable to open %s, so it was deleted and a new copy "
               "started.\n",
               LOG_FILE_NAME);
  if (!HaveLogFile() && OpenForLog(LOG_REPLACEMENT_NAME, true)) {
    PrintMessage(LOG_ALWAYS,
                 "\nThe file %s has been locked by the operating system and cannot be\n opened "
                 "for writing (possibly because it is open in another application).\n",
                 LOG_FILE_NAME);
    PrintMessage(LOG_ALWAYS,
                 "Before you next run Calyxa, please ensure %s is not open anywhere,\n or "
                 "simply delete it. For now, %s will be used.\n",
                 LOG_FILE_NAME, LOG_REPLACEMENT_NAME);
  }
  char opened[STAMP_SIZE];
  FormatStampInto(true, opened, sizeof opened);
  PrintMessage(LOG_ALWAYS, "\n\n--- Opening Log file %s \n\n", opened);
  Unlock();
  return 0;
}

void CloseLog() {
  Lock();
  if (HaveLogFile()) {
    VarnFileFlush(&state.file);
    VarnFileClose(&state.file);
  }
  Unlock();
}

bool LogIsOpen() {
  Lock();
  bool open = HaveLogFile();
  Unlock();
  return open;
}

void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Takes no lock and heeds neither verbosity nor console_output, so this text can fall between
  // two parts of a logged line.
  vfprintf(stdout, format, args);
  va_end(args);
  fflush(stdout);
}

void ResetLog() {
  CloseLog();
  Lock();
  state = {};
  verbosity = 3;
  console_output = false;
  Unlock();
}
