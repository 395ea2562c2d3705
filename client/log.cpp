// The client's log: one process-wide lock serialises every message, so that formatting, stamping
// and writing of one message never interleave with another thread's.
#include "client/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

uint32_t verbosity = 3;
bool console_output = false;

const char *const LOG_FILE_NAME = "CLXlog.txt";
const char *const LOG_PREVIOUS_NAME = "CLXlog-Prev.txt";
const char *const LOG_REPLACEMENT_NAME = "CLXlog2.txt";

namespace {

constexpr size_t MESSAGE_SIZE = 4096;
constexpr size_t STAMP_SIZE = 32;

const char *const MONTH_NAMES[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

pthread_mutex_t log_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int log_file = -1;
bool at_line_start = true;
thread_local char stamp[STAMP_SIZE];

// Writes all of `size` bytes, ignoring failures as the log does.
void WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteConsole(const char *data, size_t size) {
  fwrite(data, 1, size, stdout);
  fflush(stdout);
}

int OpenForLog(const char *name, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  return open(name, flags, 0644);
}

}  // namespace

void FormatStampInto(bool long_form, char *out, size_t size) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm date;
  gmtime_r(&now.tv_sec, &date);
  if (long_form)
    snprintf(out, size, "[%s %u %02u:%02u:%02u]", MONTH_NAMES[date.tm_mon],
             static_cast<unsigned>(date.tm_mday), static_cast<unsigned>(date.tm_hour),
             static_cast<unsigned>(date.tm_min), static_cast<unsigned>(date.tm_sec));
  else
    snprintf(out, size, "[%02u:%02u:%02u]", static_cast<unsigned>(date.tm_hour),
             static_cast<unsigned>(date.tm_min), static_cast<unsigned>(date.tm_sec));
}

const char *FormatStamp(bool long_form) {
  FormatStampInto(long_form, stamp, sizeof stamp);
  return stamp;
}

int LogMessageV(unsigned level, const char *format, va_list args) {
  if (level > verbosity) return 0;
  pthread_mutex_lock(&log_lock);
  char message[MESSAGE_SIZE];
  int n = vsnprintf(message, sizeof message, format, args);
  size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof message ? n : sizeof message - 1);
  char text[STAMP_SIZE + 1 + MESSAGE_SIZE + 1];
  size_t used = 0;
  if (at_line_start) {
    FormatStampInto(false, text, STAMP_SIZE);
    used = strlen(text);
    text[used++] = ' ';
  }
  memcpy(text + used, message, length);
  used += length;
  bool ends_line = used > 0 && text[used - 1] == '\n';
  if (console_output) WriteConsole(text, used);
  if (log_file >= 0) {
    if (ends_line) {
      // Only the final line feed becomes CR LF; the text buffer has room for the extra byte.
      text[used - 1] = '\r';
      text[used] = '\n';
      WriteAll(log_file, text, used + 1);
    } else {
      WriteAll(log_file, text, used);
    }
  }
  at_line_start = ends_line;
  pthread_mutex_unlock(&log_lock);
  return ends_line ? 1 : 0;
}

int LogMessage(unsigned level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = LogMessageV(level, format, args);
  va_end(args);
  return result;
}

void PrintMessageV(unsigned level, const char *format, va_list args) {
  if (level > verbosity) return;
  pthread_mutex_lock(&log_lock);
  if (console_output) {
    va_list copy;
    va_copy(copy, args);
    vfprintf(stdout, format, copy);
    va_end(copy);
    fflush(stdout);
  }
  if (log_file >= 0) {
    char message[MESSAGE_SIZE];
    int n = vsnprintf(message, sizeof message, format, args);
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof message ? n : sizeof message - 1);
    char text[MESSAGE_SIZE];
    size_t used = 0;
    for (size_t i = 0; i < length && used < sizeof text; i++) {
      if (message[i] == '\n') {
        text[used++] = '\r';
        if (used == sizeof text) break;
      }
      text[used++] = message[i];
    }
    WriteAll(log_file, text, used);
  }
  pthread_mutex_unlock(&log_lock);
}

void PrintMessage(unsigned level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessageV(level, format, args);
  va_end(args);
}

int OpenLog() {
  pthread_mutex_lock(&log_lock);
  if (log_file >= 0) {
    close(log_file);
    log_file = -1;
  }
  struct stat info;
  if (stat(LOG_FILE_NAME, &info) != 0 || static_cast<uint64_t>(info.st_size) >= LOG_ROTATE_SIZE) {
    unlink(LOG_PREVIOUS_NAME);
    rename(LOG_FILE_NAME, LOG_PREVIOUS_NAME);
    log_file = OpenForLog(LOG_FILE_NAME, true);
  } else {
    log_file = OpenForLog(LOG_FILE_NAME, false);
  }
  if (log_file < 0 && unlink(LOG_FILE_NAME) == 0) {
    log_file = OpenForLog(LOG_FILE_NAME, true);
    if (log_file >= 0)
      LogMessage(3,
                 "\nCalyxa was originally unable to open %s, so it was deleted and a new copy "
                 "started.\n",
                 LOG_FILE_NAME);
  }
  if (log_file < 0) {
    log_file = OpenForLog(LOG_REPLACEMENT_NAME, true);
    if (log_file >= 0) {
      PrintMessage(LOG_ALWAYS,
                   "\nThe file %s has been locked by the operating system and cannot be\n opened "
                   "for writing (possibly because it is open in another application).\n",
                   LOG_FILE_NAME);
      PrintMessage(LOG_ALWAYS,
                   "Before you next run Calyxa, please ensure %s is not open anywhere,\n or "
                   "simply delete it. For now, %s will be used.\n",
                   LOG_FILE_NAME, LOG_REPLACEMENT_NAME);
    }
  }
  char opened[STAMP_SIZE];
  FormatStampInto(true, opened, sizeof opened);
  PrintMessage(LOG_ALWAYS, "\n\n--- Opening Log file %s \n\n", opened);
  pthread_mutex_unlock(&log_lock);
  return 0;
}

void CloseLog() {
  pthread_mutex_lock(&log_lock);
  if (log_file >= 0) {
    fsync(log_file);
    close(log_file);
    log_file = -1;
  }
  pthread_mutex_unlock(&log_lock);
}

bool LogIsOpen() {
  pthread_mutex_lock(&log_lock);
  bool open = log_file >= 0;
  pthread_mutex_unlock(&log_lock);
  return open;
}
