// The operator's commands that make and judge units of a configured kind: a program and its
// arguments from the configuration, run without a shell in a private directory of its own, with
// its standard output read back and a time limit.
#pragma once
#include <cstdint>
#include <string>

// How a command ended.
struct CommandOutcome {
  int started;          // 0, or the errno value of a command that could not be started
  int exitStatus;       // its exit status, or -1 when a signal or the time limit ended it
  bool timedOut;        // the time limit ended it
  bool outputTooLarge;  // it wrote more than the limit, and was ended
};

// A private directory for one command (mode 0700, under TMPDIR or /tmp), removed again with
// everything in it when the value goes.
class CommandDirectory {
 public:
  CommandDirectory();
  ~CommandDirectory();
  CommandDirectory(const CommandDirectory&) = delete;
  CommandDirectory& operator=(const CommandDirectory&) = delete;
  // The directory, empty when none could be made.
  const std::string& path() const { return path_; }
  // Writes `bytes` to the file `name` in it: 0, or -1.
  int Write(const char* name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Runs `commandLine` (split at blanks; the program is looked up in PATH unless it holds a "/")
// in `directory`, with standard input from /dev/null and the environment variable `variable`
// set to `value` (none when `variable` is null). Standard output, up to `outputLimit` bytes,
// goes to `output`; the command and whatever it started are ended after `timeoutSeconds`.
CommandOutcome RunCommand(const char* commandLine, const std::string& directory,
                          const char* variable, const char* value, uint32_t timeoutSeconds,
                          size_t outputLimit, std::string* output);
