// The client's log and console output: CLXlog.txt in the working directory, opened once at
// start-up with a simple rotation, every message filtered by its level against the verbosity.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Level of a message that is written whatever the verbosity.
constexpr unsigned LOG_ALWAYS = 0;

// The verbosity, 1 to 9 (the -verbosity option); a message of level L is written when it is >= L.
extern uint32_t verbosity;
// Whether messages also go to standard output; switched on early at start-up, never off again.
extern bool console_output;

// Names of the log, the previous log kept by rotation, and the replacement log.
extern const char* const LOG_FILE_NAME;         // "CLXlog.txt"
extern const char* const LOG_PREVIOUS_NAME;     // "CLXlog-Prev.txt"
extern const char* const LOG_REPLACEMENT_NAME;  // "CLXlog2.txt"

// A log file of this many bytes or more is rotated by OpenLog.
constexpr uint64_t LOG_ROTATE_SIZE = 50000;

// Writes a printf-style message of `level`, starting each line it begins with "[hh:mm:ss] "; the
// final line feed goes to the log as CR LF. Returns 1 if the text ended with a line feed, else 0
// (and 0 when the level filtered it out).
int LogMessage(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// LogMessage with a va_list.
int LogMessageV(unsigned level, const char* format, va_list args);

// Hold the log's lock from LogLineBegin to LogLineEnd, so that a line written in several pieces
// reaches the log whole, with no other thread's message inside it. Pairs may nest.
void LogLineBegin();
void LogLineEnd();

// Writes a printf-style text of `level` without a time stamp; every line feed goes to the log as
// CR LF. Leaves the line-start state of LogMessage alone.
void PrintMessage(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// PrintMessage with a va_list.
void PrintMessageV(unsigned level, const char* format, va_list args);

// Formatted text to the console only (standard output, flushed).
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Opens the log in the working directory, rotating it when it holds 50,000 bytes or more or is
// missing, with the two fallbacks (delete and recreate, then CLXlog2.txt). Returns 0.
int OpenLog();
// Flushes the log file to disk and closes it; later messages reach the console only.
void CloseLog();
// Closes the log and returns its state, the verbosity and the console switch to their start
// values (for tests).
void ResetLog();
// Whether a log file is open.
bool LogIsOpen();

// Formats the current UTC time as the short stamp "[hh:mm:ss]" or, with `long_form`, the long
// stamp "[March 7 14:05:09]" into this thread's stamp buffer and returns it.
const char* FormatStamp(bool long_form);
// The same into a caller's buffer (at least 32 bytes make room for either form).
void FormatStampInto(bool long_form, char* out, size_t size);
