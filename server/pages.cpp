// Bundles, statistics pages, project pages and the status counts.
#include "server/pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* TEXT = "text/plain; charset=utf-8";
constexpr const char* BUNDLE_PREFIX = "/cores/";

void Text(PageAnswer* answer, int status, const char* text) {
  answer->status = status;
  answer->body = text;
  answer->contentType = TEXT;
}

std::string Number(int64_t value) { return std::to_string(value); }

std::string PageStart(const std::string& title) {
  return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title></head>\n<body>\n<h1>" + HtmlEscape(title) + "</h1>\n";
}

const char* PAGE_END =
    "<p><a href=\"/\">Home</a> | <a href=\"/stats.html\">Statistics</a> | "
    "<a href=\"/cgi-bin/main.py?qtype=userstats\">Users</a> | "
    "<a href=\"/cgi-bin/main.py?qtype=teamstats\">Teams</a> | "
    "<a href=\"/download.html\">Downloads</a></p>\n</body>\n</html>\n";

// "?qtype=...&..." with each value escaped for a URL, then for HTML.
std::string Link(const std::string& query, const std::string& label) {
  return "<a href=\"/cgi-bin/main.py?" + HtmlEscape(query) + "\">" + HtmlEscape(label) + "</a>";
}

std::string UrlEscape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string UserLink(const std::string& name, const std::string& team) {
  return Link("qtype=userpage&username=" + UrlEscape(name) + "&teamnum=" + UrlEscape(team), name);
}

std::string TeamLink(const std::string& team) {
  return Link("qtype=teampage&teamnum=" + UrlEscape(team), team.empty() ? "(no team)" : team);
}

// Rows of (name, team, units, points) from a credit query, as an HTML table.
std::string CreditTable(Store* store, const char* sql, const char* bind, bool teams) {
  std::string table = teams ? "<table>\n<tr><th>Team</th><th>Members</th><th>Units</th>"
                              "<th>Points</th></tr>\n"
                            : "<table>\n<tr><th>User</th><th>Team</th><th>Units</th>"
                              "<th>Points</th></tr>\n";
  Query query;
  QueryPrepare(&query, store, sql);
  if (bind != nullptr) QueryText(&query, 1, bind);
  while (QueryStep(&query) == 1) {
    std::string first = QueryColumnText(&query, 0);
    std::string second = QueryColumnText(&query, 1);
    table += "<tr><td>" + (teams ? TeamLink(first) : UserLink(first, second)) + "</td><td>" +
             (teams ? HtmlEscape(second) : TeamLink(second)) + "</td><td>" +
             Number(QueryColumnInt(&query, 2)) + "</td><td>" + Number(QueryColumnInt(&query, 3)) +
             "</td></tr>\n";
  }
  QueryEnd(&query);
  return table + "</table>\n";
}

void UserPage(Store* store, const char* name, const char* team, PageAnswer* answer) {
  std::string user = name != nullptr ? name : "";
  std::string teamText = team != nullptr ? team : "";
  std::string page = PageStart("User " + user);
  Query query;
  QueryPrepare(&query, store,
               "SELECT team, units, points FROM credit WHERE name = ? AND (?2 = '' OR team = ?2) "
               "ORDER BY points DESC");
  QueryText(&query, 1, user.c_str());
  QueryText(&query, 2, teamText.c_str());
  int rows = 0;
  std::string table = "<table>\n<tr><th>Team</th><th>Units</th><th>Points</th></tr>\n";
  while (QueryStep(&query) == 1) {
    rows++;
    table += "<tr><td>" + TeamLink(QueryColumnText(&query, 0)) + "</td><td>" +
             Number(QueryColumnInt(&query, 1)) + "</td><td>" + Number(QueryColumnInt(&query, 2)) +
             "</td></tr>\n";
  }
  QueryEnd(&query);
  if (rows == 0)
    page += "<p>No credited units yet for this user.</p>\n";
  else
    page += table + "</table>\n";
  // Credit is granted once a unit's results agree; until then it is pending.
  QueryPrepare(&query, store,
               "SELECT COUNT(*) FROM results WHERE name = ? AND (?2 = '' OR team = ?2) AND "
               "state = 0 AND nocredit = ''");
  QueryText(&query, 1, user.c_str());
  QueryText(&query, 2, teamText.c_str());
  if (QueryStep(&query) == 1)
    page += "<p>Pending: " + Number(QueryColumnInt(&query, 0)) +
            " result(s) waiting for another user's to agree</p>\n";
  QueryEnd(&query);
  QueryPrepare(&query, store, "SELECT COUNT(*) FROM machines WHERE name = ?");
  QueryText(&query, 1, user.c_str());
  if (QueryStep(&query) == 1)
    page += "<p>Machines seen: " + Number(QueryColumnInt(&query, 0)) + "</p>\n";
  QueryEnd(&query);
  answer->status = 200;
  answer->body = page + PAGE_END;
  answer->contentType = HTML;
}

void TeamPage(Store* store, const char* team, PageAnswer* answer) {
  std::string teamText = team != nullptr ? team : "";
  std::string page = PageStart("Team " + teamText);
  page += CreditTable(store,
                      "SELECT name, team, units, points FROM credit WHERE team = ? "
                      "ORDER BY points DESC, name LIMIT 100",
                      teamText.c_str(), false);
  answer->status = 200;
  answer->body = page + PAGE_END;
  answer->contentType = HTML;
}

// A statistics page, made on the database thread.
struct StatisticsWork {
  std::string type;
  const char* name;
  const char* team;
  PageAnswer* answer;
};

int MakeStatisticsPage(Store* store, void* arg) {
  StatisticsWork* work = static_cast<StatisticsWork*>(arg);
  PageAnswer* answer = work->answer;
  if (work->type == "userpage") {
    UserPage(store, work->name, work->team, answer);
  } else if (work->type == "teampage") {
    TeamPage(store, work->team, answer);
  } else if (work->type == "userstats") {
    answer->status = 200;
    answer->body = PageStart("User statistics") +
                   CreditTable(store,
                               "SELECT name, team, units, points FROM credit "
                               "ORDER BY points DESC, name LIMIT 100",
                               nullptr, false) +
                   PAGE_END;
    answer->contentType = HTML;
  } else if (work->type == "teamstats") {
    answer->status = 200;
    answer->body = PageStart("Team statistics") +
                   CreditTable(store,
                               "SELECT team, COUNT(*), SUM(units), SUM(points) FROM credit "
                               "GROUP BY team ORDER BY SUM(points) DESC, team LIMIT 100",
                               nullptr, true) +
                   PAGE_END;
    answer->contentType = HTML;
  } else {
    Text(answer, 404, "unknown statistics page\n");
  }
  return 0;
}

void StatisticsPage(ServerContext* context, const char* qtype, PageArgument argument, void* request,
                    PageAnswer* answer) {
  StatisticsWork work;
  work.type = qtype != nullptr ? qtype : "";
  work.name = argument(request, "username");
  work.team = argument(request, "teamnum");
  work.answer = answer;
  if (StoreRun(context->store, MakeStatisticsPage, &work) != 0)
    Text(answer, 503, "the statistics cannot be read now\n");
}

int MakeStatusReport(Store* store, void* arg) {
  return StatusReport(store, static_cast<std::string*>(arg)) == 0 ? 0 : 1;
}

void ProjectPage(ServerContext* context, const char* path, PageAnswer* answer) {
  Store* store = context->store;
  std::string page;
  if (strcmp(path, "/") == 0) {
    page = PageStart("Calyxa") +
           "<p>Calyxa is a volunteer computing project: the Calyxa client fetches work units, "
           "runs the project's core on them and returns the results.</p>\n";
  } else if (strcmp(path, "/stats.html") == 0) {
    std::string report;
    if (StoreRun(store, MakeStatusReport, &report) != 0) {
      Text(answer, 503, "the statistics cannot be read now\n");
      return;
    }
    page = PageStart("Project statistics") + "<pre>" + HtmlEscape(report) + "</pre>\n";
  } else if (strcmp(path, "/download.html") == 0) {
    page = PageStart("Downloads") + "<p>Core bundles:</p>\n<ul>\n";
    DIR* dir = opendir(context->settings->bundles);
    if (dir != nullptr) {
      while (dirent* entry = readdir(dir)) {
        uint64_t size = 0;
        int fd = OpenBundle(context->settings->bundles, entry->d_name, &size);
        if (fd < 0) continue;
        close(fd);
        std::string name = entry->d_name;
        page += "<li><a href=\"" + std::string(BUNDLE_PREFIX) + HtmlEscape(UrlEscape(name)) +
                "\">" + HtmlEscape(name) + "</a> (" + Number(static_cast<int64_t>(size)) +
                " bytes)</li>\n";
      }
      closedir(dir);
    }
    page += "</ul>\n";
  } else {
    Text(answer, 404, "not found\n");
    return;
  }
  answer->status = 200;
  answer->body = page + PAGE_END;
  answer->contentType = HTML;
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

int OpenBundle(const char* directory, const char* name, uint64_t* size) {
  // One plain name: no separator, no "." or ".." and no hidden file.
  if (name[0] == '\0' || name[0] == '.' || strchr(name, '/') != nullptr) return -1;
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(dir);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

void AnswerGet(ServerContext* context, uint32_t roles, const char* path, PageArgument argument,
               void* request, PageAnswer* answer) {
  answer->status = 404;
  answer->contentType = TEXT;
  answer->fd = -1;
  answer->size = 0;
  answer->body = "not found\n";
  if (strncmp(path, BUNDLE_PREFIX, strlen(BUNDLE_PREFIX)) == 0) {
    if ((roles & ROLE_BUNDLES) == 0) return;
    int fd = OpenBundle(context->settings->bundles, path + strlen(BUNDLE_PREFIX), &answer->size);
    if (fd < 0) return;
    answer->status = 200;
    answer->fd = fd;
    answer->contentType = "application/octet-stream";
    return;
  }
  if ((roles & ROLE_STATS) == 0) return;
  if (strcmp(path, "/cgi-bin/main.py") == 0)
    StatisticsPage(context, argument(request, "qtype"), argument, request, answer);
  else
    ProjectPage(context, path, answer);
}

int StatusReport(Store* store, std::string* text) {
  static const struct {
    const char* label;
    const char* sql;
  } rows[] = {
      {"users", "SELECT COUNT(*) FROM users"},
      {"machines", "SELECT COUNT(*) FROM machines"},
      {"units open", "SELECT COUNT(*) FROM units WHERE done = 0"},
      {"units credited", "SELECT COUNT(*) FROM units WHERE done = 1"},
      {"units set aside", "SELECT COUNT(*) FROM units WHERE done = 2"},
      {"copies out", "SELECT COUNT(*) FROM assignments WHERE state = 0"},
      {"copies returned", "SELECT COUNT(*) FROM assignments WHERE state = 1"},
      {"copies expired", "SELECT COUNT(*) FROM assignments WHERE state = 2"},
      {"results waiting", "SELECT COUNT(*) FROM results WHERE state = 0"},
      {"results credited", "SELECT COUNT(*) FROM results WHERE state = 1"},
      {"results disputed", "SELECT COUNT(*) FROM results WHERE state = 2"},
      {"results collected", "SELECT COUNT(*) FROM collected"},
      {"results to nobody", "SELECT COUNT(*) FROM results WHERE nocredit != ''"},
      {"machines caught", "SELECT COUNT(*) FROM machines WHERE disagreed > 0"},
      {"points", "SELECT COALESCE(SUM(points), 0) FROM credit"},
  };
  text->clear();
  int result = 0;
  for (const auto& row : rows) {
    int64_t value = StoreValue(store, row.sql, -1);
    if (value < 0) result = -1;
    char line[96];
    snprintf(line, sizeof line, "%-18s %lld\n", row.label, static_cast<long long>(value));
    *text += line;
  }
  // Why conversations were refused (or their results credited to nobody), by reason.
  Query query;
  QueryPrepare(&query, store, "SELECT reason, count FROM refusals ORDER BY count DESC, reason");
  int step;
  while ((step = QueryStep(&query)) == 1) {
    char line[320];
    snprintf(line, sizeof line, "refused: %s  %lld\n", QueryColumnText(&query, 0).c_str(),
             static_cast<long long>(QueryColumnInt(&query, 1)));
    *text += line;
  }
  QueryEnd(&query);
  return step < 0 ? -1 : result;
}
