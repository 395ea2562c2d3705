// tests/server_support.h: the real clx-server as a child process for the tests: its own
// directory (bundle directory, log, port file) and database (an SQLite file there, or a
// database of its own in the tests' PostgreSQL cluster), its listeners on 127.0.0.x, its counts
// by state, direct looks into its database, and raw HTTP exchanges with it. Every wait is
// bounded, so that a broken server fails a test but never hangs it. DatabaseTest runs a suite
// once on each database.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "server/trust.h"
#include "tests/test_support.h"

namespace serverproc {

const std::string kServer = CLX_SERVER;
constexpr int kPatienceMs = 30000;

// The project key every test server holds, so that the tests can make user IDs the servers
// know as issued (as the project's assignment server would).
const char* const kProjectKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The issued user ID of simulated user `user`.
inline uint64_t TestUserId(int user) {
  TrustKey key;
  if (TrustStart(kProjectKey, &key) != 0) return 0;
  return TrustMakeUserId(&key, (static_cast<uint64_t>(user) + 1) * 0x9E3779B97F4A7C15ull);
}

// Runs `argv` (argument 0 is the program) and returns its standard output; `status` gets the
// exit status.
inline std::string Capture(const std::vector<std::string>& args, int* status) {
  std::string command;
  for (const std::string& a : args) command += "'" + a + "' ";
  FILE* pipe = popen((command + "2>&1").c_str(), "r");
  std::string out;
  char chunk[4096];
  size_t n;
  while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int code = pipe != nullptr ? pclose(pipe) : -1;
  if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

// The database the servers of the running test use: "sqlite" or "postgresql".
inline std::string& Backend() {
  static std::string backend = "sqlite";
  return backend;
}
inline bool OnPostgres() { return Backend() == "postgresql"; }

// The socket directory of the tests' PostgreSQL cluster: the one the suite started (its
// location is in the file $CLX_TEST_POSTGRES), or else one this process starts and stops when
// it exits; empty when this machine has no PostgreSQL programs.
inline const std::string& PostgresSocket() {
  static std::string socket;
  static bool looked = false;
  static std::string own;
  if (looked) return socket;
  looked = true;
  const char* where = getenv("CLX_TEST_POSTGRES");
  std::string file = where != nullptr ? where : "";
  if (file.empty()) {
    own = "/tmp/clx-pg-where-" + std::to_string(getpid());
    file = own;
    // Stopped at the exit, and by the script itself should this process be killed.
    std::string start = "sh '" CLX_SOURCE_DIR "/tests/postgres_cluster.sh' start '" + own + "' " +
                        std::to_string(getpid());
    if (system(start.c_str()) != 0) return socket;
    atexit([] {
      std::string stop = "sh '" CLX_SOURCE_DIR "/tests/postgres_cluster.sh' stop '" + own + "'";
      if (system(stop.c_str()) != 0) {
      }
    });
  }
  socket = testsupport::ReadFile(file);
  while (!socket.empty() && (socket.back() == '\n' || socket.back() == ' ')) socket.pop_back();
  return socket;
}

// The URL of database `name` of the tests' cluster.
inline std::string PostgresUrl(const std::string& name) {
  return "postgresql:///" + name + "?host=" + PostgresSocket() + "&user=postgres";
}

// Runs SQL on database `name` of the tests' cluster: the first column of the first row.
inline std::string PostgresSql(const std::string& name, const std::string& sql) {
  PGconn* conn = PQconnectdb(PostgresUrl(name).c_str());
  std::string value;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 &&
        !PQgetisnull(result, 0, 0))
      value = PQgetvalue(result, 0, 0);
    PQclear(result);
  }
  PQfinish(conn);
  return value;
}

// A suite run once on each database (INSTANTIATE_DATABASE_SUITE); the PostgreSQL variant
// skips, saying so, on a machine without PostgreSQL.
class DatabaseTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Backend() = GetParam();
    if (OnPostgres() && PostgresSocket().empty())
      GTEST_SKIP() << "no PostgreSQL here (Debian's postgresql-15): the PostgreSQL variant skips";
  }
  void TearDown() override { Backend() = "sqlite"; }
};
#define INSTANTIATE_DATABASE_SUITE(suite)                        \
  INSTANTIATE_TEST_SUITE_P(                                      \
      Databases, suite, testing::Values("sqlite", "postgresql"), \
      [](const testing::TestParamInfo<std::string>& param) { return param.param; })

// A database of its own for a test that opens the store itself: an SQLite file in `dir`, or on
// PostgreSQL a fresh database named after `dir`, dropped at the end.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& dir) : location_(dir + "/server.db") {
    if (!OnPostgres()) return;
    name_ = dir.substr(dir.rfind('/') + 1);
    PostgresSql("postgres", "CREATE DATABASE \"" + name_ + "\"");
    location_ = PostgresUrl(name_);
  }
  ~TestDatabase() {
    if (!name_.empty())
      PostgresSql("postgres", "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const std::string& location() const { return location_; }
  const std::string& name() const { return name_; }  // empty on SQLite

 private:
  std::string location_;
  std::string name_;
};

// One clx-server in a directory of its own (kept across restarts, so a restarted server finds
// its database again).
class Server {
 public:
  // `listeners` as --listen values ("127.0.0.1:0" takes a free port); `extra` are more flags.
  explicit Server(const std::vector<std::string>& listeners = {"127.0.0.1:0"},
                  const std::vector<std::string>& extra = {}, const std::string& directory = "")
      : listeners_(listeners), extra_(extra) {
    if (directory.empty()) {
      char pattern[] = "/tmp/clx-server-XXXXXX";
      dir_ = mkdtemp(pattern);
      owner_ = true;
    } else {
      dir_ = directory;
    }
    mkdir(Path("cores").c_str(), 0755);
    // On PostgreSQL a database of its own, named after the directory (given by --database in
    // `extra`, one that another server uses).
    database_ = Path("server.db");
    for (size_t i = 0; i + 1 < extra_.size(); i++)
      if (extra_[i] == "--database") database_ = extra_[i + 1];
    if (OnPostgres() && database_ == Path("server.db")) {
      name_ = dir_.substr(dir_.rfind('/') + 1);
      database_ = PostgresUrl(name_);
      if (owner_) PostgresSql("postgres", "CREATE DATABASE \"" + name_ + "\"");
    }
    Start();
  }
  ~Server() {
    Kill(SIGKILL);
    if (owner_ && !name_.empty())
      PostgresSql("postgres", "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
    if (owner_) {
      std::string command = "rm -rf '" + dir_ + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Log() const { return testsupport::ReadFile(Path("server.log")); }
  // The --database value: the SQLite file or the PostgreSQL URL.
  const std::string& database() const { return database_; }

  // Starts the server (again): true once it has written its port file.
  bool Start() {
    unlink(Path("port").c_str());
    std::vector<std::string> args = {kServer, "--database", database_, "--bundles", Path("cores"),
                                     "--log", Path("server.log"), "--port-file", Path("port"),
                                     // Small units, so that a core gets through them at once.
                                     "--unit-size", "8", "--unit-sweeps", "200",
                                     "--unit-thermalisation", "20", "--unit-interval", "10",
                                     // Single copies and no rate limits, unless a test asks.
                                     "--project-key", kProjectKey, "--replicate", "no",
                                     "--userid-rate", "0", "--work-rate", "0", "--collect-rate",
                                     "0"};
    for (const std::string& l : listeners_) {
      args.push_back("--listen");
      args.push_back(l);
    }
    for (const std::string& e : extra_) args.push_back(e);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int err = open(Path("server.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(err, 2);
      execv(kServer.c_str(), argv.data());
      _exit(127);
    }
    close(err);
    exited_ = false;
    for (int waited = 0; waited < kPatienceMs; waited += 5) {
      std::string text = testsupport::ReadFile(Path("port"));
      if (!text.empty()) {
        port_ = static_cast<uint16_t>(std::stoul(text));
        // A restart listens where the clients already look: port 0 becomes the port taken.
        for (std::string& l : listeners_) {
          size_t colon = l.find(':');
          size_t end = l.find('=', colon);
          if (l.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1) ==
              "0")
            l = l.substr(0, colon + 1) + std::to_string(port_) +
                (end == std::string::npos ? "" : l.substr(end));
        }
        return true;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        ADD_FAILURE() << "clx-server ended at start: " << testsupport::ReadFile(Path("server.err"));
        return false;
      }
      usleep(5000);
    }
    ADD_FAILURE() << "clx-server did not start";
    return false;
  }

  // Sends `signal` and waits for the end: the exit code, -(signal) when a signal ended it,
  // -1000 after the patience (it is then killed).
  int Stop(int signal) {
    if (exited_ || pid_ <= 0) return -1000;
    kill(pid_, signal);
    for (int waited = 0; waited < kPatienceMs; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      usleep(5000);
    }
    Kill(SIGKILL);
    return -1000;
  }
  void Kill(int signal) {
    if (exited_ || pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

  // The counts of `clx-server status` by their labels.
  std::map<std::string, long long> Status() const {
    int code = 0;
    std::string out = Capture({kServer, "status", "--database", database_}, &code);
    EXPECT_EQ(code, 0) << out;
    std::map<std::string, long long> counts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t last = line.find_last_of(' ');
      if (last == std::string::npos) continue;
      std::string label = line.substr(0, line.find_last_not_of(' ', last) + 1);
      counts[label] = std::stoll(line.substr(last + 1));
    }
    return counts;
  }

  // Runs SQL on the database (a test reaching into the server's state): the first column of
  // the first row as text.
  std::string Sql(const std::string& sql) const {
    if (StoreIsUrl()) return PostgresSql(database_.substr(14, database_.find('?') - 14), sql);
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open(database_.c_str(), &db) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
  }

 private:
  bool StoreIsUrl() const { return database_.compare(0, 14, "postgresql:///") == 0; }

  std::string dir_;
  std::string database_;
  std::string name_;  // of the PostgreSQL database this server made, when it made one
  bool owner_ = false;
  std::vector<std::string> listeners_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  bool exited_ = true;
  uint16_t port_ = 0;
};

// A TCP connection to `address`:`port` (host order): its descriptor, or -1.
inline int Connect(uint16_t port, uint32_t address = 0x7F000001) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes, `length` bytes of body have come after the head (when
// `length` is not negative), or `waitMs` of silence: what arrived.
inline std::string ReadResponse(int fd, int waitMs = 10000) {
  std::string response;
  char chunk[65536];
  for (;;) {
    size_t head = response.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = response.find("Content-Length: ");
      if (at != std::string::npos && at < head &&
          response.size() >= head + 4 + std::stoul(response.substr(at + 16)))
        return response;
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return response;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return response;
    response.append(chunk, static_cast<size_t>(n));
  }
}

// Reads up to the end of a response head (or the end, or `waitMs` of silence): what arrived.
inline std::string ReadHead(int fd, int waitMs = 10000) {
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0 || recv(fd, &byte, 1, 0) != 1) break;
    head.push_back(byte);
  }
  return head;
}

// Sends `request` whole on a fresh connection and returns the response.
inline std::string Exchange(uint16_t port, const std::string& request,
                            uint32_t address = 0x7F000001) {
  int fd = Connect(port, address);
  if (fd < 0) return std::string();
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response = ReadResponse(fd);
  close(fd);
  return response;
}

// A request line as the client writes it (absolute form, no port) with a body.
inline std::string Post(const std::string& body) {
  return "POST http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline std::string Get(const std::string& path) {
  return "GET http://127.0.0.1" + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Connection: Keep-Alive\r\n\r\n";
}

// A work-server packet header of simulated machine `client` (a user ID and names of its own),
// as the client fills it.
inline WorkPacketHeader MachineHeader(uint32_t type, int client) {
  WorkPacketHeader header;
  memset(&header, 0, sizeof header);
  header.type = type;
  header.clientVersion = CLIENT_VERSION;
  header.machineId = 1;
  header.clientId = TestUserId(client) + 1;
  snprintf(header.userName, sizeof header.userName, "load-%d", client);
  snprintf(header.team, sizeof header.team, "%d", client % 10);
  header.marker1 = header.marker2 = 1;
  return header;
}

inline std::string HeaderImage(const WorkPacketHeader& header) {
  uint8_t image[WORK_HEADER_SIZE];
  WriteWorkHeader(header, image, PACKET_SENT);
  return std::string(reinterpret_cast<char*>(image), sizeof image);
}

// The work request body of simulated machine `client`.
inline std::string WorkRequest(int client) {
  WorkPacketHeader request = MachineHeader(PKT_WORK_REQUEST, client);
  request.coreType = WORK_REQUEST_CORE_TYPE;
  request.marker3 = 1;
  return HeaderImage(request);
}

// The unit of a work-request response: true with the assignment's header and the unit's bytes
// when it is a whole work assignment.
inline bool ReadAssignment(const std::string& body, WorkPacketHeader* assignment,
                           std::string* unit) {
  if (body.size() < WORK_HEADER_SIZE) return false;
  ReadWorkHeader(assignment, reinterpret_cast<const uint8_t*>(body.data()), PACKET_RECEIVED);
  if (assignment->type != PKT_WORK_ASSIGNMENT ||
      body.size() != WORK_HEADER_SIZE + assignment->payloadLength)
    return false;
  *unit = body.substr(WORK_HEADER_SIZE);
  return true;
}

// The body that returns `result` for the unit of `assignment` from simulated machine `client`.
inline std::string ResultUpload(int client, const WorkPacketHeader& assignment,
                                const std::string& result) {
  WorkPacketHeader upload = MachineHeader(PKT_RESULT_WS, client);
  upload.coreType = assignment.coreType;
  upload.workServer = assignment.workServer;
  upload.collectionServer = assignment.collectionServer;
  upload.payloadLength = static_cast<uint32_t>(result.size());
  return HeaderImage(upload) + result;
}

// The answer type of a result conversation's response, 0 when it is none.
inline uint32_t ResultAnswerOf(const std::string& body) {
  if (body.size() != WORK_HEADER_SIZE) return 0;
  WorkPacketHeader answer;
  ReadWorkHeader(&answer, reinterpret_cast<const uint8_t*>(body.data()), PACKET_RECEIVED);
  return answer.type;
}

// The status code of a response, 0 when there is none.
inline int StatusOf(const std::string& response) {
  if (response.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(response.substr(9, 3));
}
inline std::string BodyOf(const std::string& response) {
  size_t head = response.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : response.substr(head + 4);
}

// A connection to the server from loopback address `from` (host order): its descriptor, or -1.
inline int ConnectFrom(uint16_t port, uint32_t from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_addr.s_addr = htonl(0x7F000001);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::string ExchangeFrom(uint16_t port, const std::string& request, uint32_t from) {
  int fd = ConnectFrom(port, from);
  if (fd < 0) return std::string();
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response = ReadResponse(fd);
  close(fd);
  return response;
}

// A simulated machine: a user's machine ID, the name and passkey it sends, its address.
struct Machine {
  int user;
  uint32_t machine;
  std::string name;
  std::string passkey;  // 32 characters, or empty
  uint32_t from;

  WorkPacketHeader Header(uint32_t type) const {
    WorkPacketHeader header = MachineHeader(type, user);
    header.machineId = machine;
    header.clientId = TestUserId(user) + machine;
    memset(header.userName, 0, sizeof header.userName);
    snprintf(header.userName, sizeof header.userName, "%s", name.c_str());
    if (passkey.size() >= 32) memcpy(header.passkey, passkey.data(), 32);
    return header;
  }

  // The response to a work request.
  std::string AskWork(uint16_t port) const {
    WorkPacketHeader request = Header(PKT_WORK_REQUEST);
    request.coreType = WORK_REQUEST_CORE_TYPE;
    request.marker3 = 1;
    return ExchangeFrom(port, Post(HeaderImage(request)), from);
  }
  // A unit: true with its assignment and bytes.
  bool Fetch(uint16_t port, WorkPacketHeader* assignment, std::string* unit) const {
    return ReadAssignment(BodyOf(AskWork(port)), assignment, unit);
  }
  // Returns `result` for the unit of `assignment` (type 300 or 600): the answer type, 0 when
  // none.
  uint32_t Return(uint16_t port, const WorkPacketHeader& assignment, const std::string& result,
                  uint32_t type = PKT_RESULT_WS) const {
    WorkPacketHeader upload = Header(type);
    upload.coreType = assignment.coreType;
    upload.workServer = assignment.workServer;
    upload.collectionServer = assignment.collectionServer;
    upload.payloadLength = static_cast<uint32_t>(result.size());
    std::string response = ExchangeFrom(port, Post(HeaderImage(upload) + result), from);
    return ResultAnswerOf(BodyOf(response));
  }
};

}  // namespace serverproc
