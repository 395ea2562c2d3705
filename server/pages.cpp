// Bundles and the project's web pages: one layout and one stylesheet for every page, the pages
// made from the database on its thread, their charts drawn as SVG.
#include "server/pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "lib/html.h"
#include "protocol/packet.h"
#include "server/charts.h"
#include "server/science.h"

namespace {

// Answers a GET path with a status, a content type and either a text body or an open file
// descriptor. AnswerGet fills in a 404 first, and the roles of the listener then decide whether a
// bundle or a page may replace it. A page that needs the database is described in a PageWork,
// passed to StoreRun by DatabasePage and built by MakePage as one string; the home page, the
// download list and the stylesheet are made directly by the caller. The queries of one page share
// a Reader, whose failure flag is looked at after the page is built, so a page may be put together
// from zeros and then replaced by a 503. StatusReport writes text lines that the operator page
// splits back into a table, so the two share a line format.
constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* TEXT = "text/plain; charset=utf-8";
constexpr const char* BUNDLE_PREFIX = "/cores/";

// Seconds in a day. Dividing a Unix time by it gives a day number that changes at midnight UTC,
// and the charts index their days by that number.
constexpr int64_t DAY = 86400;
// The chart titles and the "last 60 days" in them are literal text, so a change here must be made
// in those strings too.
constexpr int CHART_DAYS = 60;     // days of the credit and units charts
// RankingPage asks the database for one row more than this, and the offset of a page is a multiple
// of it: page 3 starts after 100 rows.
constexpr int RANKING_ROWS = 50;   // rows of one ranking page
constexpr int TEAM_MEMBERS = 100;  // members a team page lists
constexpr int USER_RESULTS = 20;   // last results a user page lists
constexpr int OPERATOR_ROWS = 50;  // rows of each list of the operator page

// Result states, as the work server writes them.
constexpr int RESULT_WAITING = 0;
// The queries below write these states as the literals 0, 1 and 2 inside their SQL, so a change of
// a value here does not reach them and must be made there as well.
constexpr int RESULT_CREDITED = 1;
constexpr int RESULT_DISPUTED = 2;

// Colours are variables set once in :root and set again for a dark colour scheme, so a rule that
// names a colour directly would not follow the scheme. The class names are tied to the markup made
// below: "credited", "disputed" and "pending" are the words ResultState returns, and "n" marks
// right-aligned number cells.
const char* const STYLESHEET = R"(:root{--bg:#f7f7f5;--fg:#1d2230;--muted:#5c6370;--line:#d9dce3;
--card:#fff;--head:#eceff5;--accent:#2f6fcf;--curve:#c8561f;--good:#23803a;--bad:#b3261e}
@media (prefers-color-scheme:dark){:root{--bg:#14171c;--fg:#e4e7ec;--muted:#9aa3af;
--line:#343a46;--card:#1c2028;--head:#232833;--accent:#7aa8ff;--curve:#ff9b61;--good:#6fcf86;
--bad:#ff8a80}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);
font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif}
header{background:var(--head);border-bottom:1px solid var(--line)}
nav,main,footer{max-width:72rem;margin:0 auto;padding-left:1rem;padding-right:1rem}
nav{display:flex;flex-wrap:wrap;gap:.2rem 1.2rem;padding-top:.6rem;padding-bottom:.6rem}
nav .brand{font-weight:700}
a{color:var(--accent)}
h1{font-size:1.7rem;line-height:1.25;margin:1.2rem 0 .3rem;overflow-wrap:anywhere}
h2{font-size:1.25rem;margin:2rem 0 .7rem;padding-bottom:.2rem;border-bottom:1px solid var(--line)}
h3{font-size:1.05rem;margin:1.4rem 0 .5rem}
.sub{color:var(--muted);margin-top:0;overflow-wrap:anywhere}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(10.5rem,1fr));gap:.75rem;
margin:1rem 0;padding:0;list-style:none}
.card{background:var(--card);border:1px solid var(--line);border-radius:.5rem;padding:.6rem .8rem}
.card .label{display:block;color:var(--muted);font-size:.85rem}
.card .value{display:block;font-size:1.45rem;font-weight:600;overflow-wrap:anywhere}
.card .note{display:block;color:var(--muted);font-size:.85rem}
.charts{display:flex;flex-wrap:wrap;gap:1rem;align-items:flex-start}
.charts figure{flex:2 1 26rem;min-width:0;margin:0;background:var(--card);
border:1px solid var(--line);border-radius:.5rem;padding:.4rem}
.charts .table{flex:1 1 14rem}
svg.chart{display:block;width:100%;height:auto;color:var(--fg)}
@media (max-width:40rem){svg.chart{font-size:19px}svg.chart .title{font-size:21px}}
svg .bar{fill:var(--accent)}
svg .point{fill:var(--accent);stroke:var(--accent)}
svg .curve{stroke:var(--curve)}
.table{overflow-x:auto;max-width:100%}
.scroll{max-height:21rem;overflow-y:auto}
table{border-collapse:collapse;width:100%;background:var(--card)}
caption{text-align:left;color:var(--muted);padding:.3rem 0;caption-side:top}
th,td{padding:.35rem .6rem;border-bottom:1px solid var(--line);text-align:left;vertical-align:top;
white-space:nowrap}
th{background:var(--head);font-weight:600}
td.name{white-space:normal;overflow-wrap:anywhere;min-width:6rem}
.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.credited{color:var(--good)}
.disputed{color:var(--bad)}
.pending{color:var(--muted)}
form.search{display:flex;flex-wrap:wrap;gap:.5rem;margin:1rem 0}
form.search input{flex:1 1 12rem;min-width:0}
input,button{font:inherit;padding:.3rem .6rem}
.pager{display:flex;flex-wrap:wrap;gap:1rem;margin:1rem 0}
footer{color:var(--muted);font-size:.85rem;padding-top:1rem;padding-bottom:2rem}
)";

// Replaces the status, body and type together, so it can also be called over a finished page;
// MakePage relies on that to turn a page into an error. The descriptor and size stay as AnswerGet
// set them.
void Text(PageAnswer* answer, int status, const char* text) {
  answer->status = status;
  answer->body = text;
  answer->contentType = TEXT;
}

// Plain digits for ids, URLs and attributes, where the commas of Grouped would change the meaning.
std::string Number(int64_t value) { return std::to_string(value); }

// A count with thousands separated: "12,345".
std::string Grouped(int64_t value) {
  // The sign is taken off first so that only digits are counted for the commas, and is put back at
  // the end.
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567; the test
    // i > 0 keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return value < 0 ? "-" + out : out;
}

// "1 team", "2 teams".
std::string Counted(int64_t count, const std::string& one, const std::string& more) {
  return Grouped(count) + " " + (count == 1 ? one : more);
}

// Uses gmtime_r with a local buffer, so threads that format times at once do not share the static
// result of gmtime. The text is 20 characters for a four-digit year, well within the 40 of the
// buffer.
std::string TimeText(int64_t seconds) {
  time_t at = static_cast<time_t>(seconds);
  tm parts;
  gmtime_r(&at, &parts);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// How long ago `then` was, in the largest whole unit.
std::string Ago(int64_t now, int64_t then) {
  int64_t s = now - then;
  // A time slightly in the future gives a negative difference and also ends here, so a small clock
  // step does not show as a negative age.
  if (s < 60) return "just now";
  if (s < 3600) return Number(s / 60) + " min ago";
  // Hours run up to two full days, which avoids a "1 days ago": 172799 seconds give "47 h ago" and
  // 172800 give "2 days ago".
  if (s < 2 * DAY) return Number(s / 3600) + " h ago";
  return Number(s / DAY) + " days ago";
}

// Percent-encodes each byte outside the unreserved characters of a URL, so a value cannot end its
// parameter or start another: "a b&c" becomes "a%20b%26c". It works on bytes, and a two-byte UTF-8
// letter becomes two escapes.
std::string UrlEscape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values, and because
  // the shift by 4 must give an index from 0 to 15 into the hex digits.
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

// A link to "/cgi-bin/main.py?" + `query` (whose values are URL-escaped already).
std::string Link(const std::string& query, const std::string& label) {
  // Two escapes apply to a query, in this order: each value for the URL, done by the caller, then
  // the whole query for the HTML attribute, done here. The second one handles the "&" between
  // parameters, so callers pass it plain. The label is raw text and must not be escaped
  // beforehand.
  return "<a href=\"/cgi-bin/main.py?" + VarnHtmlEscape(query) + "\">" + VarnHtmlEscape(label) +
         "</a>";
}

// Carries the team as well as the name because credit is kept per pair of the two; with the name
// alone, UserPage would pick the team with the most credit, which may not be the row the reader
// clicked.
std::string UserLink(const std::string& name, const std::string& team) {
  return Link("qtype=userpage&username=" + UrlEscape(name) + "&teamnum=" + UrlEscape(team), name);
}

std::string TeamLink(const std::string& team) {
  // An empty team is a real group, not an error. Its link keeps an empty teamnum, which TeamPage
  // looks up like any other team, and only the label is replaced so that there is something to
  // click.
  return Link("qtype=teampage&teamnum=" + UrlEscape(team), team.empty() ? "(no team)" : team);
}

// ---- the layout ----

std::string PageStart(const std::string& title) {
  // Opens the html, body and main elements that PageEnd closes, so each page needs both, in that
  // order. The title is escaped here, in the head and in the heading, and callers therefore pass
  // it as plain text, also when it holds a name taken from the request.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
         "<meta name=\"color-scheme\" content=\"light dark\"/>\n<title>" +
         VarnHtmlEscape(title) +
         " - Calyxa</title>\n<link rel=\"stylesheet\" href=\"/calyxa.css\"/>\n</head>\n<body>\n"
         "<header><nav><a class=\"brand\" href=\"/\">Calyxa</a> "
         "<a href=\"/stats.html\">Project</a> "
         "<a href=\"/cgi-bin/main.py?qtype=userstats\">Users</a> "
         "<a href=\"/cgi-bin/main.py?qtype=teamstats\">Teams</a> "
         "<a href=\"/download.html\">Downloads</a></nav></header>\n<main>\n<h1>" +
         VarnHtmlEscape(title) + "</h1>\n";
}

std::string PageEnd(int64_t now) {
  return "</main>\n<footer>Made " + TimeText(now) + " by clx-server.</footer>\n</body>\n</html>\n";
}

// Takes a whole page, PageStart to PageEnd, and sets the same three fields as Text. Pages call it
// last, or just before an early return for a 404.
void Html(PageAnswer* answer, int status, const std::string& page) {
  answer->status = status;
  answer->body = page;
  answer->contentType = HTML;
}

// One figure: label, value (with an id for readers that look for it) and a note.
std::string Card(const std::string& label, const std::string& value, const std::string& id,
                 const std::string& note = "") {
  // Only the label is escaped. Value, id and note go into the markup as they are, so a caller must
  // pass numbers, fixed text or text it has escaped itself. An empty id leaves the attribute out,
  // which avoids several elements with the same empty id.
  std::string card = "<li class=\"card\"><span class=\"label\">" + VarnHtmlEscape(label) +
                     "</span><span class=\"value\"" +
                     (id.empty() ? std::string() : " id=\"" + id + "\"") + ">" + value + "</span>";
  if (!note.empty()) card += "<span class=\"note\">" + note + "</span>";
  return card + "</li>\n";
}

// A chart of a value per day with the days that have one in a table beside it.
std::string DayFigure(const std::string& id, const std::string& title,
                      const std::string& valueLabel, int64_t firstDay,
                      const std::vector<int64_t>& values) {
  std::string table = "<div class=\"table scroll\"><table>\n<caption>" + VarnHtmlEscape(title) +
                      "</caption>\n<tr><th>Day (UTC)</th><th class=\"n\">" +
                      VarnHtmlEscape(valueLabel) + "</th></tr>\n";
  int rows = 0;
  // Runs from the last day to the first so that the table lists the newest day on top, while the
  // chart gets the values in time order. The decrement is inside the condition because the index
  // is unsigned: a loop testing i >= 0 would not end.
  for (size_t i = values.size(); i-- > 0;) {
    // Days without a value are left out of the table but remain in the chart, where their place
    // keeps the time axis even.
    if (values[i] == 0) continue;
    table += "<tr><td>" + DayText(firstDay + static_cast<int64_t>(i)) + "</td><td class=\"n\">" +
             Grouped(values[i]) + "</td></tr>\n";
    rows++;
  }
  if (rows == 0) table += "<tr><td colspan=\"2\">None in these days.</td></tr>\n";
  table += "</table></div>\n";
  return "<div class=\"charts\">\n<figure id=\"" + id + "\">" +
         DayChart(title, valueLabel, firstDay, values) + "</figure>\n" + table + "</div>\n";
}

// ---- reading the database ----

// One bound value of a query: a number or a text.
struct Arg {
  // Not explicit, so that a plain number in a braced list converts by itself.
  Arg(int64_t value) : text(nullptr), number(value) {}  // NOLINT: a number reads as an Arg
  Arg(const std::string& value) : text(value.c_str()), number(0) {}  // NOLINT
  const char* text;
  int64_t number;
};

// What a page reads with: the store, the settings, the time, and whether any query failed.
struct Reader {
  Store* store;
  const ServerSettings* settings;
  int64_t now;
  // Set by any query that fails and not cleared again while the page is built. This lets the page
  // functions go on with zeros and empty texts and leaves the one check to MakePage.
  bool failed;
};

// Values are bound by position, starting at 1, so the order of the list must follow the order of
// the question marks in the SQL text, counted from its beginning. In a query with a subselect in
// its column list, the value for the subselect comes before those of the outer WHERE.
void Bind(Query* query, std::initializer_list<Arg> args) {
  int index = 1;
  for (const Arg& arg : args) {
    if (arg.text != nullptr)
      QueryText(query, index, arg.text);
    else
      QueryInt(query, index, arg.number);
    index++;
  }
}

// The first column of the first row, 0 when there is none.
int64_t Value(Reader* reader, const char* sql, std::initializer_list<Arg> args) {
  Query query;
  QueryPrepare(&query, reader->store, sql);
  Bind(&query, args);
  int step = QueryStep(&query);
  // A step of 1 means a row, a negative one a failure, and anything else the end of the rows. The
  // zero returned for a failure looks like a true zero, so the flag set next is the only sign of
  // it. The column is read before QueryEnd closes the query.
  int64_t value = step == 1 ? QueryColumnInt(&query, 0) : 0;
  if (step < 0) reader->failed = true;
  QueryEnd(&query);
  return value;
}

// Reports through `found` whether there was a row, because the text alone cannot tell: an empty
// team is a valid answer, and a missing row gives an empty string too. A failed query also gives
// found = false, with the reader marked as failed.
std::string TextValue(Reader* reader, const char* sql, std::initializer_list<Arg> args,
                      bool* found) {
  Query query;
  QueryPrepare(&query, reader->store, sql);
  Bind(&query, args);
  int step = QueryStep(&query);
  std::string value = step == 1 ? QueryColumnText(&query, 0) : std::string();
  if (step < 0) reader->failed = true;
  *found = step == 1;
  QueryEnd(&query);
  return value;
}

// Calls `row(query)` for each row.
template <typename Row>
void Rows(Reader* reader, const char* sql, std::initializer_list<Arg> args, Row row) {
  // Each call has its own Query, so a row function may run further queries on the same store while
  // this one is still open, and several pages do. The row function's result is ignored: it can
  // skip a row by returning early but cannot stop the loop.
  Query query;
  QueryPrepare(&query, reader->store, sql);
  Bind(&query, args);
  int step;
  while ((step = QueryStep(&query)) == 1) row(&query);
  if (step < 0) reader->failed = true;
  QueryEnd(&query);
}

// Points per day of the CHART_DAYS days from `firstDay`, from a query's rows of (granted,
// points).
std::vector<int64_t> PerDay(Reader* reader, int64_t firstDay, const char* sql,
                            std::initializer_list<Arg> args) {
  std::vector<int64_t> values(CHART_DAYS, 0);
  Rows(reader, sql, args, [&](Query* q) {
    // The position is the grant's day number minus the first day's. With firstDay 20000, a grant
    // at 1728090000 falls on day 20001 and is added to position 1.
    int64_t day = QueryColumnInt(q, 0) / DAY - firstDay;
    // The queries bound the start but not the end, so a grant dated after today would give a
    // position past the last element. The check drops it before it can write outside the vector.
    // Several grants of one day add up.
    if (day >= 0 && day < CHART_DAYS) values[static_cast<size_t>(day)] += QueryColumnInt(q, 1);
  });
  return values;
}

// The word serves both as the text of the status cell and as its CSS class, so it must stay a
// single word that is valid as a class name.
const char* ResultState(int64_t state) {
  switch (state) {
    case RESULT_WAITING:
      return "pending";
    case RESULT_CREDITED:
      return "credited";
    case RESULT_DISPUTED:
      return "disputed";
    default:
      return "other";
  }
}

// The title is escaped by PageStart but the text is inserted as markup, so a caller must not put a
// name from the request into the text without escaping it.
std::string NotFoundPage(Reader* reader, const std::string& title, const std::string& text) {
  return PageStart(title) + "<p>" + text + "</p>\n" + PageEnd(reader->now);
}

// ---- the user and team pages ----

void UserPage(Reader* reader, const std::string& name, const std::string& givenTeam,
              PageAnswer* answer) {
  int64_t now = reader->now;
  // The name's credit under the team asked for, else under its team of most credit, else
  // the team its machines last gave.
  bool found = false;
  // The CASE sorts the team asked for before the rest, so one query covers both choices. If a name
  // has 500 points under team 10 and 300 under team 20, asking for 20 gives 20, and asking for 99
  // gives 10, its team of most credit. The page then shows the team found here, not the one in the
  // request.
  std::string team = TextValue(reader,
                               "SELECT team FROM credit WHERE name = ? "
                               "ORDER BY CASE WHEN team = ? THEN 0 ELSE 1 END, points DESC LIMIT 1",
                               {name, givenTeam}, &found);
  if (!found)
    team = TextValue(reader,
                     "SELECT team FROM machines WHERE name = ? "
                     "ORDER BY CASE WHEN team = ? THEN 0 ELSE 1 END, last_seen DESC LIMIT 1",
                     {name, givenTeam}, &found);
  // Neither credit nor a machine is known for this name. A failed lookup also leads here, and
  // MakePage then replaces this 404 with a 503, so a database error is not shown as an unknown
  // volunteer.
  if (!found) {
    Html(answer, 404,
         NotFoundPage(reader, "User " + name,
                      "No volunteer of this name has asked for work yet. A new volunteer's "
                      "page appears with the first work unit."));
    return;
  }
  // These stay zero when the team came from the machines table and the volunteer has no credit row
  // yet; the page is still shown, with a dash as the rank.
  int64_t units = 0, points = 0;
  Rows(reader, "SELECT units, points FROM credit WHERE name = ? AND team = ?", {name, team},
       [&](Query* q) {
         units = QueryColumnInt(q, 0);
         points = QueryColumnInt(q, 1);
       });
  // Counts credit rows, which are pairs of name and team: a name with credit under two teams
  // counts as two here and has two ranks.
  int64_t users = Value(reader, "SELECT COUNT(*) FROM credit", {});
  // One more than the number of rows with strictly more points, so equals share a rank: among 900,
  // 500, 500 and 100, both 500s are second and 100 is fourth.
  int64_t rank = 1 + Value(reader, "SELECT COUNT(*) FROM credit WHERE points > ?", {points});
  const char* recentSql =
      "SELECT COALESCE(SUM(points), 0) FROM credit_log WHERE name = ? AND team = ? "
      "AND granted >= ?";
  // The two cards use windows that slide with the clock, exactly 24 hours and 7 times 24 hours
  // back from now, unlike the chart, which works in whole UTC days. The last bar and this figure
  // may therefore differ.
  int64_t day = Value(reader, recentSql, {name, team, now - DAY});
  int64_t week = Value(reader, recentSql, {name, team, now - 7 * DAY});
  // The results not yet credited have an index of their own, which "state <> 1" picks.
  int64_t waiting = Value(reader,
                          "SELECT COUNT(*) FROM results WHERE name = ? AND team = ? AND "
                          "state <> 1 AND state = 0 AND nocredit = ''",
                          {name, team});
  // Today is the last of the 60 days, so the first is 59 days back. The query below starts at the
  // midnight of that day, which makes the first bar a whole day; the bar of today grows until
  // midnight UTC.
  int64_t firstDay = now / DAY - (CHART_DAYS - 1);
  std::vector<int64_t> perDay =
      PerDay(reader, firstDay,
             "SELECT granted, points FROM credit_log WHERE name = ? AND team = ? AND granted >= ?",
             {name, team, firstDay * DAY});

  std::string page = PageStart("User " + name);
  page += "<p class=\"sub\">Team " + TeamLink(team) + "</p>\n<ul class=\"cards\">\n";
  page += Card("Total credit", Grouped(points), "total", Counted(units, "unit", "units"));
  page += Card("Rank", points > 0 ? Grouped(rank) : "-", "rank",
               "of " + Counted(users, "volunteer", "volunteers"));
  page += Card("Last 24 hours", Grouped(day), "day");
  page += Card("Last 7 days", Grouped(week), "week");
  // An estimate of the credit to come: the waiting results times the configured credit of one
  // unit. With 3 results waiting and a credit of 50 it shows 150. The id "pending" names the
  // figure in points, while the note below gives the count of results.
  page += Card("Pending", Grouped(waiting * reader->settings->credit), "pending",
               Counted(waiting, "result awaits its replica", "results await their replica"));
  page += "</ul>\n<h2>Credit per day</h2>\n";
  page +=
      DayFigure("credit-chart", "Credit granted per day, last 60 days", "points", firstDay, perDay);

  page +=
      "<h2>Machines</h2>\n<div class=\"table\"><table>\n<tr><th>Machine</th>"
      "<th>First seen</th><th>Last contact</th><th class=\"n\">Units returned</th></tr>\n";
  int machines = 0;
  Rows(reader,
       "SELECT client_id, first_seen, last_seen FROM machines WHERE name = ? AND team = ? "
       "ORDER BY client_id",
       {name, team}, [&](Query* q) {
         int64_t client = QueryColumnInt(q, 0);
         // One more query for each machine of this name, run while the outer query is open. It
         // counts by machine alone, so results the machine returned under another name or team are
         // included.
         int64_t returned =
             Value(reader, "SELECT COUNT(*) FROM results WHERE client_id = ?", {client});
         // Shows the low five bits of the client id, a number from 0 to 31: an id of 419 is shown
         // as 3. The results table below shortens the id in the same way, so that a result can be
         // matched with its machine.
         page += "<tr><td>Machine " + Number(client & 31) + "</td><td>" +
                 TimeText(QueryColumnInt(q, 1)) + "</td><td>" + TimeText(QueryColumnInt(q, 2)) +
                 " (" + Ago(now, QueryColumnInt(q, 2)) + ")</td><td class=\"n\">" +
                 Grouped(returned) + "</td></tr>\n";
         machines++;
       });
  if (machines == 0) page += "<tr><td colspan=\"4\">No machine uses this name now.</td></tr>\n";
  page += "</table></div>\n";

  page +=
      "<h2>Last results</h2>\n<div class=\"table\"><table>\n<tr><th>Unit</th>"
      "<th>Machine</th><th>Returned</th><th>Status</th><th class=\"n\">Credit</th></tr>\n";
  // The newest credited ones from the credit log, the others from their own index.
  struct Returned {
    int64_t id, unit, client, received, state, points;
    std::string unitName;
  };
  std::vector<Returned> returned;
  // Serves both queries below, so both must select the same seven columns in the same order. The
  // second has no credit to report and puts a literal 0 in the place of the points.
  auto add = [&](Query* q) {
    returned.push_back({QueryColumnInt(q, 0), QueryColumnInt(q, 1), QueryColumnInt(q, 2),
                        QueryColumnInt(q, 3), QueryColumnInt(q, 4), QueryColumnInt(q, 5),
                        UnitName(QueryColumnText(q, 6))});
  };
  // The bound LIMIT in each query is enough for the merged list: whatever share either kind has
  // among the rows shown, neither can supply more than USER_RESULTS of them.
  Rows(reader,
       // A unit's name is in its first bytes: a large unit is not read whole for it.
       "SELECT r.id, r.unit_id, r.client_id, r.received, r.state, c.points, "
       "substr(d.data, 1, 4096) FROM credit_log c JOIN results r ON r.id = c.result_id "
       "JOIN unit_data d ON d.unit_id = r.unit_id "
       "WHERE c.name = ? AND c.team = ? ORDER BY c.granted DESC LIMIT ?",
       {name, team, USER_RESULTS}, add);
  Rows(reader,
       "SELECT r.id, r.unit_id, r.client_id, r.received, r.state, 0, substr(d.data, 1, 4096) "
       "FROM results r JOIN unit_data d ON d.unit_id = r.unit_id "
       "WHERE r.name = ? AND r.team = ? AND r.state <> 1 ORDER BY r.id DESC LIMIT ?",
       {name, team, USER_RESULTS}, add);
  // Puts the two lists into one order, highest result id first. Up to 40 rows can come together
  // here, and the cut that follows keeps the first 20, so sorting has to come before it.
  std::sort(returned.begin(), returned.end(),
            [](const Returned& x, const Returned& y) { return x.id > y.id; });
  if (returned.size() > static_cast<size_t>(USER_RESULTS)) returned.resize(USER_RESULTS);
  int results = 0;
  for (const Returned& r : returned) {
    const char* state = ResultState(r.state);
    // The unit's name comes from the unit's own data and is escaped here; a unit without a name
    // shows just its number.
    page += "<tr><td>#" + Number(r.unit) +
            (r.unitName.empty() ? "" : " " + VarnHtmlEscape(r.unitName)) + "</td><td>" +
            Number(r.client & 31) + "</td><td>" + TimeText(r.received) + "</td><td class=\"" +
            state + "\">" + state + "</td><td class=\"n\">" + Grouped(r.points) + "</td></tr>\n";
    results++;
  }
  if (results == 0) page += "<tr><td colspan=\"5\">No results yet.</td></tr>\n";
  page += "</table></div>\n";
  Html(answer, 200, page + PageEnd(now));
}

void TeamPage(Reader* reader, const std::string& team, PageAnswer* answer) {
  int64_t now = reader->now;
  int64_t members = 0, units = 0, points = 0;
  // An aggregate without GROUP BY returns one row even when no credit row matches, with a count of
  // 0. The sums would be NULL in that case, which COALESCE turns into 0.
  Rows(reader,
       "SELECT COUNT(*), COALESCE(SUM(units), 0), COALESCE(SUM(points), 0) FROM credit "
       "WHERE team = ?",
       {team}, [&](Query* q) {
         members = QueryColumnInt(q, 0);
         units = QueryColumnInt(q, 1);
         points = QueryColumnInt(q, 2);
       });
  std::string title = "Team " + (team.empty() ? std::string("(no team)") : team);
  // A team exists here only through the credit of its members, so a mistyped team and one whose
  // members have no credit yet get the same answer. The title still names the team, and PageStart
  // escapes it.
  if (members == 0) {
    Html(answer, 404, NotFoundPage(reader, title, "No volunteer of this team has credit yet."));
    return;
  }
  int64_t teams = Value(reader, "SELECT COUNT(DISTINCT team) FROM credit", {});
  // Adds up the points of each team and counts the teams above this one's sum; as on the user
  // page, teams with equal sums share a rank.
  int64_t rank = 1 + Value(reader,
                           "SELECT COUNT(*) FROM (SELECT team FROM credit GROUP BY team "
                           "HAVING SUM(points) > ?) better",
                           {points});
  // The team's credit log is its members': each one's through the log's index by volunteer.
  const char* recentSql =
      "SELECT COALESCE(SUM(l.points), 0) FROM credit c JOIN credit_log l ON l.name = c.name AND "
      "l.team = c.team WHERE c.team = ? AND l.granted >= ?";
  int64_t day = Value(reader, recentSql, {team, now - DAY});
  int64_t week = Value(reader, recentSql, {team, now - 7 * DAY});
  int64_t firstDay = now / DAY - (CHART_DAYS - 1);
  std::vector<int64_t> perDay =
      PerDay(reader, firstDay,
             "SELECT l.granted, l.points FROM credit c JOIN credit_log l ON l.name = c.name AND "
             "l.team = c.team WHERE c.team = ? AND l.granted >= ?",
             {team, firstDay * DAY});

  std::string page = PageStart(title);
  page += "<ul class=\"cards\">\n";
  page += Card("Total credit", Grouped(points), "total", Counted(units, "unit", "units"));
  page += Card("Rank", Grouped(rank), "rank", "of " + Counted(teams, "team", "teams"));
  page += Card("Members", Grouped(members), "members");
  page += Card("Last 24 hours", Grouped(day), "day");
  page += Card("Last 7 days", Grouped(week), "week");
  page += "</ul>\n<h2>Credit per day</h2>\n";
  page +=
      DayFigure("credit-chart", "Team credit per day, last 60 days", "points", firstDay, perDay);
  page +=
      "<h2>Members</h2>\n<div class=\"table\"><table>\n<tr><th class=\"n\">#</th>"
      "<th>Volunteer</th><th class=\"n\">Total credit</th><th class=\"n\">Last 7 days</th>"
      "<th class=\"n\">Units</th></tr>\n";
  int place = 0;
  Rows(reader,
       "SELECT name, units, points FROM credit WHERE team = ? ORDER BY points DESC, name LIMIT ?",
       {team, TEAM_MEMBERS}, [&](Query* q) {
         std::string name = QueryColumnText(q, 0);
         // A query per listed member, so the work of this table is bounded by TEAM_MEMBERS and not
         // by the size of the team.
         int64_t recent = Value(reader,
                                "SELECT COALESCE(SUM(points), 0) FROM credit_log WHERE name = ? "
                                "AND team = ? AND granted >= ?",
                                {name, team, now - 7 * DAY});
         // The place is the position in this list, so two members with equal points get different
         // places, ordered by name.
         page += "<tr><td class=\"n\">" + Number(++place) + "</td><td class=\"name\">" +
                 UserLink(name, team) + "</td><td class=\"n\">" + Grouped(QueryColumnInt(q, 2)) +
                 "</td><td class=\"n\">" + Grouped(recent) + "</td><td class=\"n\">" +
                 Grouped(QueryColumnInt(q, 1)) + "</td></tr>\n";
       });
  page += "</table></div>\n";
  // The sums and the chart above cover the whole team even when the list is cut: with 130 members
  // the table has 100 rows and this line says 30 more.
  if (members > TEAM_MEMBERS)
    page += "<p>And " + Grouped(members - TEAM_MEMBERS) + " more members.</p>\n";
  Html(answer, 200, page + PageEnd(now));
}

// ---- the rankings ----

struct RankingAsk {
  bool teams;          // teams, else volunteers
  bool week;           // by the last 7 days' credit, else by the total
  int64_t page;        // from 1
  std::string search;  // part of the name, or empty
};

// The week's grants, read as one range of the credit log by time and then added up.
const char* const WEEK =
    "WITH l AS MATERIALIZED (SELECT name, team, points FROM credit_log WHERE granted >= ?) ";

// A LIKE pattern that finds `text` anywhere in a name, with the pattern's own characters
// escaped by '!'.
std::string Contains(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    // Without the escape, a "%" or "_" typed by the reader would match anything instead of itself.
    // The "!" is escaped too because it now has a meaning of its own. "50%_A" becomes "%50!%!_a%".
    if (c == '%' || c == '_' || c == '!') pattern.push_back('!');
    // Lowered because the query compares with LOWER(column); an upper-case letter left in the
    // pattern could not match. The cast to unsigned char is needed since tolower is undefined for
    // negative values.
    pattern.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  }
  return pattern + "%";
}

// Page, order and search are separate parameters, not taken from `ask`, so that a link can change
// one and keep the others. Defaults are left out, which gives the first page by total credit a
// single short address. Page 2 by week with the search "a b" gives
// "qtype=userstats&sort=week&search=a%20b&page=2".
std::string RankingQuery(const RankingAsk& ask, int64_t page, bool week,
                         const std::string& search) {
  std::string query = std::string("qtype=") + (ask.teams ? "teamstats" : "userstats");
  if (week) query += "&sort=week";
  if (!search.empty()) query += "&search=" + UrlEscape(search);
  if (page > 1) query += "&page=" + Number(page);
  return query;
}

void RankingPage(Reader* reader, const RankingAsk& ask, PageAnswer* answer) {
  int64_t now = reader->now;
  int64_t since = now - 7 * DAY;
  // Rows to skip: none for page 1, 100 for page 3. StatisticsPage caps the page at 1000000, so
  // this stays below 50 million.
  int64_t offset = (ask.page - 1) * RANKING_ROWS;
  // Rows of (name, team or member count, units, total, last 7 days), one more than shown to
  // tell whether a next page exists. Without a search, volunteers by total come straight from
  // the index of their points, highest first.
  std::string match = ask.search.empty() ? "? = ''" : "LOWER(%s) LIKE ? ESCAPE '!'";
  std::string sql;
  if (!ask.teams && !ask.week)
    sql =
        "SELECT c.name, c.team, c.units, c.points, (SELECT COALESCE(SUM(l.points), 0) "
        "FROM credit_log l WHERE l.name = c.name AND l.team = c.team AND l.granted >= ?) "
        "FROM credit c WHERE " +
        match + " ORDER BY c.points DESC, c.name DESC, c.team DESC LIMIT ? OFFSET ?";
  else if (!ask.teams)
    sql = std::string(WEEK) +
          "SELECT l.name, l.team, (SELECT c.units FROM credit c WHERE c.name = l.name AND "
          "c.team = l.team), (SELECT c.points FROM credit c WHERE c.name = l.name AND "
          "c.team = l.team), SUM(l.points) AS recent FROM l WHERE " +
          match + " GROUP BY l.name, l.team ORDER BY recent DESC, l.name, l.team LIMIT ? OFFSET ?";
  else if (!ask.week)
    sql =
        "SELECT c.team, COUNT(*), SUM(c.units), SUM(c.points), (SELECT "
        "COALESCE(SUM(l.points), 0) FROM credit m JOIN credit_log l ON l.name = m.name AND "
        "l.team = m.team WHERE m.team = c.team AND l.granted >= ?) FROM credit c WHERE " +
        match + " GROUP BY c.team ORDER BY SUM(c.points) DESC, c.team LIMIT ? OFFSET ?";
  else
    sql = std::string(WEEK) +
          "SELECT l.team, (SELECT COUNT(*) FROM credit c WHERE c.team = l.team), (SELECT "
          "SUM(c.units) FROM credit c WHERE c.team = l.team), (SELECT SUM(c.points) FROM "
          "credit c WHERE c.team = l.team), SUM(l.points) AS recent FROM l WHERE " +
          match + " GROUP BY l.team ORDER BY recent DESC, l.team LIMIT ? OFFSET ?";
  // Fills in the column once the query is chosen: "l." for the weekly queries, which read the WEEK
  // rows, and "c." for those that read credit. Only fixed names are put into the SQL text here;
  // what the reader typed is bound as a value.
  size_t name = sql.find("%s");
  if (name != std::string::npos)
    sql.replace(name, 2, std::string(ask.week ? "l." : "c.") + (ask.teams ? "team" : "name"));
  std::string pattern = ask.search.empty() ? std::string() : Contains(ask.search);

  std::string title = ask.teams ? "Teams" : "Volunteers";
  std::string page = PageStart(title);
  // Both sort links start at page 1 and keep the search, because a page number of one order means
  // nothing in the other.
  page += "<p class=\"sub\">" + std::string(ask.teams ? "Teams" : "Volunteers") + " by " +
          (ask.week ? "their credit of the last 7 days" : "their total credit") + ". Sort by " +
          Link(RankingQuery(ask, 1, false, ask.search), "total credit") + " or by " +
          Link(RankingQuery(ask, 1, true, ask.search), "the last 7 days") + ".</p>\n";
  // A form sent with GET drops the query string of its action, so the ranking kind and the order
  // travel as hidden fields. The page number is not among them: a new search starts at page 1.
  page +=
      "<form class=\"search\" method=\"get\" action=\"/cgi-bin/main.py\">"
      "<input type=\"hidden\" name=\"qtype\" value=\"" +
      std::string(ask.teams ? "teamstats" : "userstats") + "\"/>";
  if (ask.week) page += "<input type=\"hidden\" name=\"sort\" value=\"week\"/>";
  page += "<input type=\"search\" name=\"search\" aria-label=\"Name\" placeholder=\"" +
          std::string(ask.teams ? "Team" : "Volunteer's name") + "\" value=\"" +
          VarnHtmlEscape(ask.search) + "\"/><button type=\"submit\">Search</button></form>\n";
  page += "<div class=\"table\"><table id=\"ranking\">\n<tr><th class=\"n\">Rank</th><th>" +
          std::string(ask.teams ? "Team</th><th class=\"n\">Members" : "Volunteer</th><th>Team") +
          "</th><th class=\"n\">Total credit</th><th class=\"n\">Last 7 days</th>"
          "<th class=\"n\">Units</th></tr>\n";
  int shown = 0;
  bool more = false;
  // All four queries take these values in the same order: start of the week, search pattern,
  // limit, offset. In the weekly ones the first belongs to the WITH clause, in the others to the
  // subselect of the last seven days. A new query here has to keep that order.
  Rows(reader, sql.c_str(), {since, pattern, RANKING_ROWS + 1, offset}, [&](Query* q) {
    // The extra row is not shown. Its presence alone proves that another page exists, which saves
    // a separate count of all matches.
    if (shown == RANKING_ROWS) {
      more = true;
      return;
    }
    std::string first = QueryColumnText(q, 0);
    std::string second = QueryColumnText(q, 1);
    int64_t total = QueryColumnInt(q, 3);
    // The place among all, also when a search shows only some.
    std::string rank = Grouped(offset + shown + 1);
    // A search by total credit cannot use the position in the list, so each row is ranked with a
    // query of its own against everybody. Rows with equal points share a rank here, while the list
    // without a search numbers them one after the other. By the week no such rank is worked out
    // and a dash is shown.
    if (!ask.search.empty() && !ask.week)
      rank = Grouped(
          1 + (ask.teams ? Value(reader,
                                 "SELECT COUNT(*) FROM (SELECT team FROM credit "
                                 "GROUP BY team HAVING SUM(points) > ?) better",
                                 {total})
                         : Value(reader, "SELECT COUNT(*) FROM credit WHERE points > ?", {total})));
    else if (!ask.search.empty())
      rank = "-";
    // Teams and volunteers have the same six columns but differ in the third: the second value of
    // a row is a member count for a team and the team's name for a volunteer. It is therefore read
    // as a number in one case and as text in the other.
    page += "<tr><td class=\"n\">" + rank + "</td><td class=\"name\">" +
            (ask.teams ? TeamLink(first) + "</td><td class=\"n\">" + Grouped(QueryColumnInt(q, 1))
                       : UserLink(first, second) + "</td><td class=\"name\">" + TeamLink(second)) +
            "</td><td class=\"n\">" + Grouped(total) + "</td><td class=\"n\">" +
            Grouped(QueryColumnInt(q, 4)) + "</td><td class=\"n\">" +
            Grouped(QueryColumnInt(q, 2)) + "</td></tr>\n";
    shown++;
  });
  if (shown == 0)
    page += "<tr><td colspan=\"6\">" +
            std::string(ask.search.empty() ? "Nobody has credit yet." : "No name matches.") +
            "</td></tr>\n";
  page += "</table></div>\n<p class=\"pager\">";
  if (ask.page > 1)
    page += Link(RankingQuery(ask, ask.page - 1, ask.week, ask.search), "Previous page");
  if (more) page += Link(RankingQuery(ask, ask.page + 1, ask.week, ask.search), "Next page");
  page += "</p>\n";
  Html(answer, 200, page + PageEnd(now));
}

// ---- the project and operator pages ----

std::string AddressText(uint32_t address) {
  char text[32];
  FormatIPv4(text, sizeof text, address);
  return text;
}

// A work server that marked itself alive this recently counts as up.
constexpr int64_t WORK_SERVER_ALIVE = 60;
// How far back among the units a work server's last one is looked for.
constexpr int64_t NEWEST_UNITS = 10000;

// The work servers (those assignments name, else this server's work listeners, and any that
// marked itself alive in the database), each with its state, the last unit it made and its
// copies out.
std::string WorkServers(Reader* reader) {
  const ServerSettings* settings = reader->settings;
  int64_t now = reader->now;
  // The configured servers come first and in their order. The server's own work listeners are used
  // only when none is configured, and addresses found in the database are appended if not yet in
  // the list.
  std::vector<uint32_t> servers(settings->workServers,
                                settings->workServers + settings->workServerCount);
  if (servers.empty())
    for (uint32_t i = 0; i < settings->listenerCount; i++)
      if ((settings->listeners[i].roles & ROLE_WORK) != 0)
        servers.push_back(settings->listeners[i].address);
  Rows(reader, "SELECT DISTINCT address FROM work_servers ORDER BY address", {}, [&](Query* q) {
    uint32_t address = static_cast<uint32_t>(QueryColumnInt(q, 0));
    if (std::find(servers.begin(), servers.end(), address) == servers.end())
      servers.push_back(address);
  });
  std::string html =
      "<div class=\"table\"><table id=\"work-servers\">\n<tr><th>Work server</th>"
      "<th>State</th><th>Last unit made</th><th class=\"n\">Copies out</th></tr>\n";
  if (servers.empty()) html += "<tr><td colspan=\"4\">No work server is named here.</td></tr>\n";
  for (uint32_t server : servers) {
    // A listener on every address makes units for whichever address a client reached.
    bool any = server == 0;
    int64_t address = server;
    // Zero means that this address has not marked itself in the database; the state below is then
    // judged by the units it made.
    int64_t seen = Value(
        reader, "SELECT COALESCE(MAX(seen), 0) FROM work_servers WHERE address = ?", {address});
    // The last unit made, among the newest units (read backwards from the last).
    int64_t made = any ? Value(reader, "SELECT created FROM units ORDER BY id DESC LIMIT 1", {})
                       : Value(reader,
                               "SELECT created FROM units WHERE work_server = ? AND id > (SELECT "
                               "COALESCE(MAX(id), 0) FROM units) - ? ORDER BY id DESC LIMIT 1",
                               {address, NEWEST_UNITS});
    int64_t out = any ? Value(reader, "SELECT COUNT(*) FROM assignments WHERE state = 0", {})
                      : Value(reader,
                              "SELECT COUNT(*) FROM assignments a JOIN units u ON u.id = a.unit_id "
                              "WHERE a.state = 0 AND u.work_server = ?",
                              {address});
    std::string state;
    // A mark in the database decides when there is one: alive up to 60 seconds after it, else
    // shown with the time of the mark. Without a mark the state is a guess from the last unit,
    // "making units" if that is under an hour old and "quiet" if it is older.
    if (seen != 0)
      state = now - seen <= WORK_SERVER_ALIVE ? "alive" : "not heard from since " + TimeText(seen);
    else
      state = made == 0 ? "no unit made yet" : now - made < 3600 ? "making units" : "quiet";
    html += "<tr><td>" + (any ? std::string("this server") : AddressText(server)) + "</td><td>" +
            state + "</td><td>" +
            (made == 0 ? std::string("-") : TimeText(made) + " (" + Ago(now, made) + ")") +
            "</td><td class=\"n\">" + Grouped(out) + "</td></tr>\n";
  }
  return html + "</table></div>\n";
}

void ProjectPage(Reader* reader, PageAnswer* answer) {
  int64_t now = reader->now;
  const char* activeSql = "SELECT COUNT(DISTINCT name) FROM machines WHERE last_seen >= ?";
  int64_t activeDay = Value(reader, activeSql, {now - DAY});
  int64_t activeWeek = Value(reader, activeSql, {now - 7 * DAY});
  int64_t machinesDay =
      Value(reader, "SELECT COUNT(*) FROM machines WHERE last_seen >= ?", {now - DAY});
  int64_t volunteers = Value(reader, "SELECT COUNT(*) FROM credit", {});
  int64_t teams = Value(reader, "SELECT COUNT(DISTINCT team) FROM credit", {});
  // The project's totals and the chart both come from the table of sums per day, so they need no
  // pass over the log of single grants.
  int64_t units = Value(reader, "SELECT COALESCE(SUM(units), 0) FROM credit_days", {});
  int64_t points = Value(reader, "SELECT COALESCE(SUM(points), 0) FROM credit_days", {});
  int64_t firstDay = now / DAY - (CHART_DAYS - 1);
  std::vector<int64_t> perDay(CHART_DAYS, 0);
  Rows(reader, "SELECT day, units FROM credit_days WHERE day >= ?", {firstDay}, [&](Query* q) {
    int64_t at = QueryColumnInt(q, 0) - firstDay;
    // The value is assigned, not added as in PerDay, so this relies on credit_days having one row
    // for each day. The day in this table is already a day number and is not divided by DAY.
    if (at >= 0 && at < CHART_DAYS) perDay[static_cast<size_t>(at)] = QueryColumnInt(q, 1);
  });
  std::vector<SciencePoint> science;
  // The gathering does its own reading and reports failure by its result, which is passed on to
  // the reader so that it spoils the page like a failed query.
  if (ScienceGather(reader->store, SCIENCE_RESULTS, &science) != 0) reader->failed = true;

  std::string page = PageStart("Project statistics");
  page +=
      "<p class=\"sub\">Calyxa's volunteers simulate the two-dimensional Ising model: each "
      "work unit is one lattice at one temperature, and each result its measured energy and "
      "magnetisation.</p>\n<ul class=\"cards\">\n";
  page += Card("Volunteers active", Grouped(activeDay), "active-day", "in the last 24 hours");
  page += Card("Volunteers active", Grouped(activeWeek), "active-week", "in the last 7 days");
  page += Card("Machines active", Grouped(machinesDay), "machines-day", "in the last 24 hours");
  page += Card("Volunteers with credit", Grouped(volunteers), "volunteers",
               Counted(teams, "team", "teams"));
  page += Card("Units credited", Grouped(units), "units", Counted(points, "point", "points"));
  page += "</ul>\n<h2>Units per day</h2>\n";
  page +=
      DayFigure("units-chart", "Units credited per day, last 60 days", "units", firstDay, perDay);
  page += "<h2>Work servers</h2>\n" + WorkServers(reader);
  page +=
      "<h2 id=\"science\">Science</h2>\n<p>For each lattice size, the energy and the "
      "absolute magnetisation per spin the results returned, at each temperature the "
      "weighted mean of the credited results among the latest " +
      Number(SCIENCE_RESULTS) +
      " with its one-sigma error, over the exact curves: the energy of the L x L torus "
      "(Kaufman), and |m| of the infinite lattice (Yang), drawn where the lattice is wide "
      "enough for it to hold. The drawing "
      "alone: <a href=\"/science.svg\">science.svg</a>.</p>\n";
  page += ScienceHtml(science);
  Html(answer, 200, page + PageEnd(now));
}

void OperatorPage(Reader* reader, ServerContext* context, PageAnswer* answer) {
  int64_t now = reader->now;
  std::string report;
  // Uses the same text the status command prints, and turns it into table rows below. A count
  // added to StatusReport therefore appears here without a change.
  if (StatusReport(reader->store, &report) != 0) reader->failed = true;
  std::string page = PageStart("Operator");
  page += "<p class=\"sub\">This page answers only clients on this machine.</p>\n";
  page += "<h2>Counts by state</h2>\n<div class=\"table\"><table id=\"counts\">\n";
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    // The last line may lack a newline; `end` is then npos and substr takes what is left. The next
    // line moves `at` to the end of the report in that case, which ends the loop.
    std::string line = report.substr(at, end - at);
    at = end == std::string::npos ? report.size() : end + 1;
    // The value is what follows the last space, and the label is what precedes it with the padding
    // cut off, so labels may contain spaces. "units open         12" splits into "units open" and
    // "12". A line without a space, such as an empty one, is skipped.
    size_t last = line.find_last_of(' ');
    if (last == std::string::npos) continue;
    std::string label = line.substr(0, line.find_last_not_of(' ', last) + 1);
    page += "<tr><th>" + VarnHtmlEscape(label) + "</th><td class=\"n\">" +
            VarnHtmlEscape(line.substr(last + 1)) + "</td></tr>\n";
  }
  page += "</table></div>\n";

  page +=
      "<h2>Disputed results</h2>\n<p>Results that disagree with another copy of their unit; "
      "a further copy settles it.</p>\n<div class=\"table\"><table id=\"disputed\">\n"
      "<tr><th>Unit</th><th>Result</th><th>Machine</th><th>Volunteer</th><th>Returned</th>"
      "<th>Unit settled</th></tr>\n";
  int rows = 0;
  Rows(reader,
       "SELECT r.unit_id, r.id, r.client_id, r.name, r.team, r.received, u.done "
       "FROM results r JOIN units u ON u.id = r.unit_id WHERE r.state <> 1 AND r.state = 2 "
       "ORDER BY r.unit_id DESC LIMIT ?",
       {OPERATOR_ROWS}, [&](Query* q) {
         char client[32];
         // The whole client id in upper-case hexadecimal, not the low five bits that the user page
         // shows, so that machines of different volunteers can be told apart.
         snprintf(client, sizeof client, "%llX",
                  static_cast<unsigned long long>(QueryColumnInt(q, 2)));
         page += "<tr><td>#" + Number(QueryColumnInt(q, 0)) + "</td><td>" +
                 Number(QueryColumnInt(q, 1)) + "</td><td>" + client + "</td><td class=\"name\">" +
                 UserLink(QueryColumnText(q, 3), QueryColumnText(q, 4)) + "</td><td>" +
                 TimeText(QueryColumnInt(q, 5)) + "</td><td>" +
                 (QueryColumnInt(q, 6) != 0 ? "yes, against it" : "not yet") + "</td></tr>\n";
         rows++;
       });
  if (rows == 0) page += "<tr><td colspan=\"6\">None.</td></tr>\n";
  page += "</table></div>\n";

  page +=
      "<h2>Refusals</h2>\n<p>Why conversations were refused, or their results kept but credited "
      "to nobody, by reason (each one is also in the conversation log). Requests over their "
      "address's rate are counted only in memory: " +
      Grouped(static_cast<int64_t>(context->rateRefused.load())) +
      " since the server started.</p>\n<div class=\"table\"><table id=\"refusals\">\n"
      "<tr><th>Reason</th><th class=\"n\">Times</th><th>Last</th><th>Last from</th>"
      "<th>Last machine</th></tr>\n";
  rows = 0;
  Rows(reader,
       "SELECT reason, count, last_seen, last_address, last_client FROM refusals "
       "ORDER BY count DESC, reason LIMIT ?",
       {OPERATOR_ROWS}, [&](Query* q) {
         char client[32];
         snprintf(client, sizeof client, "%llX",
                  static_cast<unsigned long long>(QueryColumnInt(q, 4)));
         page += "<tr><td>" + VarnHtmlEscape(QueryColumnText(q, 0)) + "</td><td class=\"n\">" +
                 Grouped(QueryColumnInt(q, 1)) + "</td><td>" + TimeText(QueryColumnInt(q, 2)) +
                 "</td><td>" + VarnHtmlEscape(QueryColumnText(q, 3)) + "</td><td>" + client +
                 "</td></tr>\n";
         rows++;
       });
  if (rows == 0) page += "<tr><td colspan=\"5\">None.</td></tr>\n";
  page += "</table></div>\n";

  page +=
      "<h2>Machines caught</h2>\n<p>Machines whose result lost to two agreeing results of "
      "its unit: they get two copies again, never single ones.</p>\n"
      "<div class=\"table\"><table id=\"caught\">\n"
      "<tr><th>Machine</th><th>Volunteer</th><th class=\"n\">Outvoted</th>"
      "<th class=\"n\">Agreed</th><th>Last seen</th></tr>\n";
  rows = 0;
  Rows(reader,
       "SELECT client_id, name, team, disagreed, agreed, last_seen FROM machines "
       "WHERE disagreed > 0 ORDER BY disagreed DESC, client_id LIMIT ?",
       {OPERATOR_ROWS}, [&](Query* q) {
         char client[32];
         snprintf(client, sizeof client, "%llX",
                  static_cast<unsigned long long>(QueryColumnInt(q, 0)));
         page += "<tr><td>" + std::string(client) + "</td><td class=\"name\">" +
                 UserLink(QueryColumnText(q, 1), QueryColumnText(q, 2)) + "</td><td class=\"n\">" +
                 Grouped(QueryColumnInt(q, 3)) + "</td><td class=\"n\">" +
                 Grouped(QueryColumnInt(q, 4)) + "</td><td>" + TimeText(QueryColumnInt(q, 5)) +
                 "</td></tr>\n";
         rows++;
       });
  if (rows == 0) page += "<tr><td colspan=\"5\">None.</td></tr>\n";
  page += "</table></div>\n";

  page +=
      "<h2>Slowest conversations</h2>\n<p>Since the server started, from the request's "
      "first byte to its answer.</p>\n<div class=\"table\"><table id=\"slowest\">\n"
      "<tr><th class=\"n\">Time</th><th>When</th><th>Client</th><th>Asked</th>"
      "<th>Answer</th><th>Unit</th></tr>\n";
  SlowConversation slowest[SERVER_SLOWEST];
  {
    // Copies the list while holding the lock and writes the HTML after letting go of it, so that a
    // conversation wanting to record itself waits for a short copy and not for the page.
    std::lock_guard<std::mutex> hold(context->slowLock);
    memcpy(slowest, context->slowest, sizeof slowest);
  }
  rows = 0;
  for (const SlowConversation& slow : slowest) {
    // A time of zero marks an unused slot. Stopping at the first one relies on the used slots
    // coming before the unused ones.
    if (slow.ms == 0) break;
    page += "<tr><td class=\"n\">" + Grouped(slow.ms) + " ms</td><td>" + TimeText(slow.when) +
            "</td><td>" + VarnHtmlEscape(slow.peer) + "</td><td>" + VarnHtmlEscape(slow.asked) +
            "</td><td>" + Number(slow.answer) + " (HTTP " + Number(slow.status) + ")</td><td>" +
            (slow.unit >= 0 ? "#" + Number(slow.unit) : std::string("-")) + "</td></tr>\n";
    rows++;
  }
  if (rows == 0) page += "<tr><td colspan=\"6\">None yet.</td></tr>\n";
  page += "</table></div>\n";
  Html(answer, 200, page + PageEnd(now));
}

// ---- the pages without the database ----

void HomePage(int64_t now, PageAnswer* answer) {
  Html(answer, 200,
       PageStart("Calyxa") +
           "<p>Calyxa is a volunteer computing project: the Calyxa client fetches work units, "
           "runs the project's core on them and returns the results. The core simulates the "
           "two-dimensional Ising model, and each result adds to what the project knows of it: "
           "see the <a href=\"/stats.html#science\">science</a>.</p>\n<ul>\n"
           "<li><a href=\"/stats.html\">Project statistics</a></li>\n"
           "<li><a href=\"/cgi-bin/main.py?qtype=userstats\">Volunteers by credit</a></li>\n"
           "<li><a href=\"/cgi-bin/main.py?qtype=teamstats\">Teams by credit</a></li>\n"
           "<li><a href=\"/download.html\">Downloads</a></li>\n</ul>\n" +
           PageEnd(now));
}

// Reads the directory anew for each request, on the caller's thread, so a bundle put there or
// removed shows at once. The entries appear in the order the directory gives them.
void DownloadPage(ServerContext* context, int64_t now, PageAnswer* answer) {
  std::string page = PageStart("Downloads") + "<p>Core bundles:</p>\n<ul>\n";
  DIR* dir = opendir(context->settings->bundles);
  int listed = 0;
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) {
      uint64_t size = 0;
      // Opens each entry through the same function that serves it, so the list follows the same
      // rules as the download: "." and "..", hidden files, directories and links fail here and are
      // left out. The descriptor is needed just for this test and is closed at once.
      int fd = OpenBundle(context->settings->bundles, entry->d_name, &size);
      if (fd < 0) continue;
      close(fd);
      std::string name = entry->d_name;
      // The name is escaped for the URL and then for the attribute in the link, but for HTML alone
      // in the visible label, where percent escapes would be shown as they are.
      page += "<li><a href=\"" + std::string(BUNDLE_PREFIX) + VarnHtmlEscape(UrlEscape(name)) +
              "\">" + VarnHtmlEscape(name) + "</a> (" + Grouped(static_cast<int64_t>(size)) +
              " bytes)</li>\n";
      listed++;
    }
    closedir(dir);
  }
  if (listed == 0) page += "<li>None yet.</li>\n";
  Html(answer, 200, page + "</ul>\n" + PageEnd(now));
}

// ---- the pages made on the database thread ----

enum PageKind { PAGE_USER, PAGE_TEAM, PAGE_RANKING, PAGE_PROJECT, PAGE_OPERATOR, PAGE_SCIENCE };

// Everything a page needs on the database thread. The request's thread fills in the kind and the
// arguments, and DatabasePage the rest. `ranking` is set and read only for PAGE_RANKING, and is
// left unset for the other kinds.
struct PageWork {
  ServerContext* context;
  PageKind kind;
  std::string name, team;
  RankingAsk ranking;
  int64_t now;
  PageAnswer* answer;
};

// Runs on the database thread with the store to read from. It writes straight into the caller's
// answer through the pointer in the work.
int MakePage(Store* store, void* arg) {
  PageWork* work = static_cast<PageWork*>(arg);
  Reader reader = {store, work->context->settings, work->now, false};
  PageAnswer* answer = work->answer;
  switch (work->kind) {
    case PAGE_USER:
      UserPage(&reader, work->name, work->team, answer);
      break;
    case PAGE_TEAM:
      TeamPage(&reader, work->team, answer);
      break;
    case PAGE_RANKING:
      RankingPage(&reader, work->ranking, answer);
      break;
    case PAGE_PROJECT:
      ProjectPage(&reader, answer);
      break;
    case PAGE_OPERATOR:
      OperatorPage(&reader, work->context, answer);
      break;
    case PAGE_SCIENCE: {
      std::vector<SciencePoint> points;
      if (ScienceGather(store, SCIENCE_RESULTS, &points) != 0) reader.failed = true;
      answer->status = 200;
      answer->body = ScienceSvg(points);
      answer->contentType = "image/svg+xml";
      break;
    }
  }
  // A page reads and writes nothing: a failed query only spoils its own answer.
  if (reader.failed) Text(answer, 503, "the statistics cannot be read now\n");
  return 0;
}

// The work and the answer belong to the caller, usually on its stack, so this depends on StoreRun
// not returning before MakePage is done with them. A nonzero result is answered with the same 503
// as a failed query.
void DatabasePage(ServerContext* context, PageWork* work, PageAnswer* answer) {
  work->context = context;
  work->answer = answer;
  // The time is taken once, before the work is handed over, so all windows, ages and the footer of
  // a page refer to the same moment.
  work->now = time(nullptr);
  if (StoreRun(context->store, MakePage, work) != 0)
    Text(answer, 503, "the statistics cannot be read now\n");
}

// An argument that is missing and one that is empty both give an empty string. For "teamnum" that
// selects the group without a team, and for "search" it means no search.
std::string ArgumentText(PageArgument argument, void* request, const char* name) {
  const char* value = argument(request, name);
  return value != nullptr ? value : "";
}

void StatisticsPage(ServerContext* context, PageArgument argument, void* request,
                    PageAnswer* answer) {
  std::string type = ArgumentText(argument, request, "qtype");
  PageWork work;
  work.name = ArgumentText(argument, request, "username");
  work.team = ArgumentText(argument, request, "teamnum");
  if (type == "userpage") {
    work.kind = PAGE_USER;
  } else if (type == "teampage") {
    work.kind = PAGE_TEAM;
  } else if (type == "userstats" || type == "teamstats") {
    work.kind = PAGE_RANKING;
    work.ranking.teams = type == "teamstats";
    work.ranking.week = ArgumentText(argument, request, "sort") == "week";
    // Text that is not a number gives 0 and so becomes page 1, as a negative number does. The
    // upper limit keeps the offset made from the page small.
    long long page = atoll(ArgumentText(argument, request, "page").c_str());
    work.ranking.page = page < 1 ? 1 : page > 1000000 ? 1000000 : page;
    // Cut to 64 bytes, which bounds the pattern that the database compares with each name and the
    // length of the links that repeat the search.
    work.ranking.search = ArgumentText(argument, request, "search").substr(0, 64);
  } else {
    Text(answer, 404, "unknown statistics page\n");
    return;
  }
  DatabasePage(context, &work, answer);
}

// A client on this machine: an address of 127.0.0.0/8.
bool OnLoopback(const char* peer) { return peer != nullptr && strncmp(peer, "127.", 4) == 0; }

// The paths must match exactly, since no query string or trailing slash is removed here. The
// operator page needs both the setting and a local client; when either is missing the request
// falls through to the same "not found" as an unknown path, so the answer does not tell that the
// page exists.
void ProjectPath(ServerContext* context, const char* peer, const char* path, PageAnswer* answer) {
  PageWork work;
  if (strcmp(path, "/calyxa.css") == 0) {
    answer->status = 200;
    answer->body = STYLESHEET;
    answer->contentType = "text/css; charset=utf-8";
  } else if (strcmp(path, "/") == 0) {
    HomePage(time(nullptr), answer);
  } else if (strcmp(path, "/download.html") == 0) {
    DownloadPage(context, time(nullptr), answer);
  } else if (strcmp(path, "/stats.html") == 0) {
    work.kind = PAGE_PROJECT;
    DatabasePage(context, &work, answer);
  } else if (strcmp(path, "/science.svg") == 0) {
    work.kind = PAGE_SCIENCE;
    DatabasePage(context, &work, answer);
  } else if (strcmp(path, "/operator.html") == 0 && context->settings->operatorPage &&
             OnLoopback(peer)) {
    work.kind = PAGE_OPERATOR;
    DatabasePage(context, &work, answer);
  } else {
    Text(answer, 404, "not found\n");
  }
}

}  // namespace

// Returns a descriptor the caller must close, or -1; `size` is written only on success. The name
// is resolved relative to the opened directory, and with the name checked to be a single component
// it cannot lead out of it.
int OpenBundle(const char* directory, const char* name, uint64_t* size) {
  // One plain name: no separator, no "." or ".." and no hidden file.
  if (name[0] == '\0' || name[0] == '.' || strchr(name, '/') != nullptr) return -1;
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // O_NOFOLLOW refuses a name that is a symbolic link. O_NONBLOCK matters for an entry that is a
  // FIFO: opening one to read would otherwise wait for a writer and hold up the thread, before the
  // check below could turn it away.
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(dir);
  if (fd < 0) return -1;
  struct stat info;
  // Looks at the opened file itself, not at its name again, so the type and size belong to the
  // very file that will be read even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

// Entry point for GET requests. The answer is a complete 404 from the start, so each early return
// below leaves a valid one. A listener without the needed role gives that same 404, as if the path
// did not exist. On success with a bundle the open descriptor passes to the receiver of the
// answer.
void AnswerGet(ServerContext* context, uint32_t roles, const char* peer, const char* path,
               PageArgument argument, void* request, PageAnswer* answer) {
  answer->status = 404;
  answer->contentType = TEXT;
  answer->fd = -1;
  answer->size = 0;
  answer->body = "not found\n";
  if (strncmp(path, BUNDLE_PREFIX, strlen(BUNDLE_PREFIX)) == 0) {
    if ((roles & ROLE_BUNDLES) == 0) return;
    // The rest of the path is taken as the name. "/cores/" alone gives an empty name and
    // "/cores/a/b" one with a slash; OpenBundle refuses both and the 404 stands.
    int fd = OpenBundle(context->settings->bundles, path + strlen(BUNDLE_PREFIX), &answer->size);
    if (fd < 0) return;
    answer->status = 200;
    // From here the content is the descriptor and its size; the body still holds the default text
    // and is not part of this answer.
    answer->fd = fd;
    answer->contentType = "application/octet-stream";
    return;
  }
  if ((roles & ROLE_STATS) == 0) return;
  if (strcmp(path, "/cgi-bin/main.py") == 0)
    StatisticsPage(context, argument, request, answer);
  else
    ProjectPath(context, peer, path, answer);
}

// Returns -1 if any count or the list of refusals could not be read, but goes on to the end so
// that `text` holds every line it could make. Each line ends with a space and a number, and the
// operator page relies on that to separate label from value.
int StatusReport(Store* store, std::string* text) {
  // The state most rows are in is counted as the rest of the table: a whole table's count is
  // read from its tree at once, the few others from partial indexes of their own.
  static const struct {
    const char* label;
    const char* sql;
  } rows[] = {
      {"users", "SELECT COUNT(*) FROM users"},
      {"machines", "SELECT COUNT(*) FROM machines"},
      {"units open",
       "SELECT (SELECT COUNT(*) FROM units WHERE done = 0 AND needed > 0) + (SELECT COUNT(*) "
       "FROM units WHERE done = 0 AND needed <= 0)"},
      {"units credited",
       "SELECT (SELECT COUNT(*) FROM units) - (SELECT COUNT(*) FROM units WHERE done = 0 AND "
       "needed > 0) - (SELECT COUNT(*) FROM units WHERE done = 0 AND needed <= 0) - (SELECT "
       "COUNT(*) FROM units WHERE done = 2)"},
      {"units set aside", "SELECT COUNT(*) FROM units WHERE done = 2"},
      // (Copies out are counted through their index by deadline.)
      {"copies out",
       "SELECT (SELECT COUNT(*) FROM assignments WHERE state = 0 AND deadline >= 0) + (SELECT "
       "COUNT(*) FROM assignments WHERE state = 3)"},
      {"copies returned",
       "SELECT (SELECT COUNT(*) FROM assignments) - (SELECT COUNT(*) FROM assignments WHERE "
       "state = 0 AND deadline >= 0) - (SELECT COUNT(*) FROM assignments WHERE state = 2) - "
       "(SELECT COUNT(*) FROM assignments WHERE state = 3)"},
      {"copies expired", "SELECT COUNT(*) FROM assignments WHERE state = 2"},
      {"results waiting", "SELECT COUNT(*) FROM results WHERE state <> 1 AND state = 0"},
      {"results credited",
       "SELECT (SELECT COUNT(*) FROM results) - (SELECT COUNT(*) FROM results WHERE state <> 1)"},
      {"results disputed", "SELECT COUNT(*) FROM results WHERE state <> 1 AND state = 2"},
      {"results collected", "SELECT COUNT(*) FROM collected"},
      {"results to nobody", "SELECT COUNT(*) FROM results WHERE nocredit <> ''"},
      {"machines caught", "SELECT COUNT(*) FROM machines WHERE disagreed > 0"},
      {"points", "SELECT COALESCE(SUM(points), 0) FROM credit"},
  };
  text->clear();
  int result = 0;
  for (const auto& row : rows) {
    int64_t value = StoreValue(store, row.sql, -1);
    // The fallback of -1 cannot be mistaken for a count, so a negative value marks a failure. The
    // line is still written with it, which shows which count could not be read.
    if (value < 0) result = -1;
    char line[96];
    // The label is padded to 18 characters so that the numbers start in one column when printed.
    snprintf(line, sizeof line, "%-18s %lld\n", row.label, static_cast<long long>(value));
    *text += line;
  }
  // Why conversations were refused (or their results credited to nobody), by reason.
  Query query;
  // Refusal reasons come from a table and not from the fixed list above, so the number of these
  // lines varies from report to report.
  QueryPrepare(&query, store, "SELECT reason, count FROM refusals ORDER BY count DESC, reason");
  int step;
  while ((step = QueryStep(&query)) == 1) {
    char line[320];
    snprintf(line, sizeof line, "refused: %s  %lld\n", QueryColumnText(&query, 0).c_str(),
             static_cast<long long>(QueryColumnInt(&query, 1)));
    *text += line;
  }
  QueryEnd(&query);
  // A failure here is reported even when all the counts above were read, and an earlier failed
  // count is kept when this query ends well.
  return step < 0 ? -1 : result;
}
