// tests/browser_support.h: headless Chromium (found on PATH) driven over its DevTools pipe, for
// the tests that look at the server's pages as a browser renders them: open a page at a width,
// evaluate an expression in it, take a screenshot. Chromium is kept off the network (no
// background connections, no updates, no sync) and gets a fresh profile; it runs without its
// sandbox only as root, where it will not start otherwise. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace browser {

// The chromium program on PATH, or "".
inline std::string FindChromium() {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = dirs.substr(at, end - at) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return "";
}

// `text` as a JSON string literal.
inline std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The string value of `"key":"..."` in a JSON message (the first one), unescaped; "" when
// there is none. \u escapes below 0x80 are decoded, others kept as '?'.
inline std::string StringField(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + marker.size(); i < json.size(); i++) {
    char c = json[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= json.size()) {
      out.push_back(c);
      continue;
    }
    char e = json[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        unsigned value = static_cast<unsigned>(strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16));
        out.push_back(value < 0x80 ? static_cast<char>(value) : '?');
        i += 4;
        break;
      }
      default:
        out.push_back(e);
    }
  }
  return out;
}

inline std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
    if (digit < 0) continue;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// One Chromium with one page.
class Browser {
 public:
  static constexpr int kPatienceMs = 30000;

  // Starts Chromium with a fresh profile under `directory`: false (with why()) when it is not
  // on PATH or does not answer.
  bool Start(const std::string& directory) {
    std::string program = FindChromium();
    if (program.empty()) {
      why_ = "no chromium on PATH";
      return false;
    }
    int commands[2], events[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0) {
      why_ = "no pipes";
      return false;
    }
    std::string profile = directory + "/profile";
    mkdir(profile.c_str(), 0700);
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + profile,
                                     "--remote-debugging-pipe"};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string logPath = directory + "/chromium.log";
    pid_ = fork();
    if (pid_ == 0) {
      // Chromium reads commands on descriptor 3 and writes answers on 4.
      int in = fcntl(commands[0], F_DUPFD, 10), out = fcntl(events[1], F_DUPFD, 10);
      dup2(in, 3);
      dup2(out, 4);
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(commands[0]);
    close(events[1]);
    to_ = commands[1];
    from_ = events[0];
    std::string target =
        StringField(Call("Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
    if (!target.empty())
      session_ = StringField(
          Call("Target.attachToTarget", "{\"targetId\":" + Quote(target) + ",\"flatten\":true}"),
          "sessionId");
    if (session_.empty()) {
      why_ = "chromium did not answer over its pipe (see " + logPath + ")";
      return false;
    }
    return true;
  }

  ~Browser() {
    if (to_ >= 0) {
      std::string close = "{\"id\":999999,\"method\":\"Browser.close\"}";
      if (write(to_, close.c_str(), close.size() + 1) < 0) {
      }
    }
    if (pid_ > 0) {
      for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  const std::string& why() const { return why_; }

  // Sends a command (to the page unless `browserWide`) and returns its answer, skipping the
  // events between; "" after the patience.
  std::string Call(const std::string& method, const std::string& params = "{}",
                   bool browserWide = false) {
    int id = ++lastId_;
    std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) + ",\"params\":" + params;
    if (!browserWide && !session_.empty()) message += ",\"sessionId\":" + Quote(session_);
    message += "}";
    if (write(to_, message.c_str(), message.size() + 1) != static_cast<ssize_t>(message.size() + 1))
      return "";
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (int waited = 0; waited < kPatienceMs;) {
      size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (answer.compare(0, prefix.size(), prefix) == 0) return answer;
        continue;
      }
      pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return "";
  }

  // The value of a JavaScript expression in the page, as text ("" when it failed).
  std::string Evaluate(const std::string& expression) {
    return StringField(
        Call("Runtime.evaluate",
             "{\"expression\":" + Quote("String(" + expression + ")") + ",\"returnByValue\":true}"),
        "value");
  }

  // Opens `url` in a viewport `width` CSS pixels wide (a phone's when `mobile`), and waits until
  // it has loaded: true, or false after the patience.
  bool Open(const std::string& url, int width, bool mobile) {
    width_ = width;
    mobile_ = mobile;
    Viewport(900);
    if (Call("Page.navigate", "{\"url\":" + Quote(url) + "}").empty()) return false;
    for (int waited = 0; waited < kPatienceMs; waited += 50) {
      if (Evaluate("location.href === " + Quote(url) + " && document.readyState === 'complete'") ==
          "true")
        return true;
      usleep(50000);
    }
    return false;
  }

  // A PNG of the whole page into `path`: true, or false.
  bool Screenshot(const std::string& path) {
    // The page's own height, measured in a viewport lower than it.
    Viewport(100);
    int height = atoi(Evaluate("document.documentElement.scrollHeight").c_str());
    Viewport(height < 200 ? 200 : height > 8000 ? 8000 : height);
    std::string png =
        Base64Decode(StringField(Call("Page.captureScreenshot", "{\"format\":\"png\"}"), "data"));
    Viewport(900);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = !png.empty() && fwrite(png.data(), 1, png.size(), file) == png.size();
    return fclose(file) == 0 && ok;
  }

 private:
  void Viewport(int height) {
    Call("Emulation.setDeviceMetricsOverride",
         "{\"width\":" + std::to_string(width_) + ",\"height\":" + std::to_string(height) +
             ",\"deviceScaleFactor\":1,\"mobile\":" + (mobile_ ? "true" : "false") + "}");
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int lastId_ = 0;
  int width_ = 1200;
  bool mobile_ = false;
  std::string session_;
  std::string buffer_;
  std::string why_;
};

}  // namespace browser
