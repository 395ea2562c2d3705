// SVG bars per day and error-bar charts, with their axes, ticks and legends.
#include "server/charts.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/html.h"

namespace {

// The drawing's frame and the plot area inside it.
constexpr double WIDTH = CHART_WIDTH, HEIGHT = CHART_HEIGHT;
constexpr double LEFT = 72, RIGHT = 24, TOP = 40, BOTTOM = 82;  // ticks, x label, legend
// A 560 by 340 drawing leaves a plot 464 wide and 218 high. SVG's y grows downward, so the plot's
// bottom edge is TOP + PLOT_H = 258 and heights are subtracted from it.
constexpr double PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;

constexpr const char* ACCENT = "#2f6fcf";  // bars and points
constexpr const char* CURVE = "#d0602a";   // the curve

// Prints with a fixed number of decimals. A small negative value that rounds to zero loses its
// sign: -0.04 with one decimal prints as "-0.0", whose rest is only zeros and a point, so "0.0" is
// returned.
std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  // No "-0".
  if (strcmp(text, "-0") == 0 || (text[0] == '-' && strspn(text + 1, "0.") == strlen(text + 1)))
    return text + 1;
  return text;
}

std::string At(double value) { return Fixed(value, 1); }

// Ticks of about `count` round steps covering [lo, hi]: the step, and lo and hi widened to it.
double RoundStep(double* lo, double* hi, int count) {
  // The step is the first of 1, 2, 2.5, 5 or 10 times a power of ten that is no smaller than span
  // / count. For 0 to 37 with count 4, raw is 9.25 and magnitude 1, so the step is 10 and hi
  // becomes 40. The 1e-9 below keeps an end that is already a multiple, bar rounding noise, from
  // moving out a whole step.
  double span = *hi - *lo;
  // Written as a negation so that NaN takes this branch too; log10 below needs a span above zero.
  if (!(span > 0)) span = std::fabs(*hi) > 0 ? std::fabs(*hi) : 1;
  double raw = span / count;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    step = factor * magnitude;
    if (step >= raw) break;
  }
  *lo = std::floor(*lo / step + 1e-9) * step;
  *hi = std::ceil(*hi / step - 1e-9) * step;
  // Both ends can round to the same multiple: lo = hi = 0 gives step 0.25 and an empty range, and
  // the callers divide by hi - lo.
  if (*hi <= *lo) *hi = *lo + step;
  return step;
}

// The fewest decimals, at most 6, that print a step exactly: 20 needs 0, 2.5 needs 1, 0.25 needs
// 2. The tolerance absorbs binary rounding.
int DecimalsOf(double step) {
  int decimals = 0;
  while (decimals < 6 && std::fabs(step * std::pow(10.0, decimals) -
                                   std::round(step * std::pow(10.0, decimals))) > 1e-6)
    decimals++;
  return decimals;
}

// Leaves the <svg> element open for the caller to close. The title is escaped, but `placement`
// goes in as it is, so it must be well-formed attributes.
std::string SvgStart(const std::string& title, const std::string& placement) {
  std::string svg = "<svg viewBox=\"0 0 " + At(WIDTH) + " " + At(HEIGHT) + "\" " + placement +
                    " role=\"img\" class=\"chart\" font-family=\"sans-serif\" "
                    "font-size=\"13\" fill=\"currentColor\">\n<title>" +
                    VarnHtmlEscape(title) + "</title>\n<text x=\"" + At(WIDTH / 2) +
                    "\" y=\"22\" text-anchor=\"middle\" font-weight=\"bold\" font-size=\"15\" "
                    "class=\"title\">" +
                    VarnHtmlEscape(title) + "</text>\n";
  return svg;
}

// The frame's axes with their labels.
std::string Axes(const std::string& xLabel, const std::string& yLabel) {
  // One stroke runs down the y axis and then right along the x axis. Both labels are plain text,
  // escaped here.
  return "<path d=\"M" + At(LEFT) + " " + At(TOP) + "V" + At(TOP + PLOT_H) + "H" +
         At(LEFT + PLOT_W) + "\" fill=\"none\" stroke=\"currentColor\"/>\n<text x=\"" +
         At(LEFT + PLOT_W / 2) + "\" y=\"" + At(TOP + PLOT_H + 48) + "\" text-anchor=\"middle\">" +
         VarnHtmlEscape(xLabel) + "</text>\n<text transform=\"translate(16 " +
         At(TOP + PLOT_H / 2) + ") rotate(-90)\" text-anchor=\"middle\">" + VarnHtmlEscape(yLabel) +
         "</text>\n";
}

// Ticks and labels of the y axis over [lo, hi] with `step`, and faint grid lines.
std::string YTicks(double lo, double hi, double step) {
  std::string svg;
  int decimals = DecimalsOf(step);
  // Repeated addition drifts, so the bound has a sliver of slack; without it the tick at hi could
  // be lost. Needs step > 0 and hi > lo.
  for (double v = lo; v <= hi + step * 1e-6; v += step) {
    // Maps lo to the bottom edge and hi to the top: over 0 to 40, the value 10 lands at 258 - 0.25
    // * 218 = 203.5.
    double y = TOP + PLOT_H - (v - lo) / (hi - lo) * PLOT_H;
    svg += "<path d=\"M" + At(LEFT - 5) + " " + At(y) + "H" + At(LEFT + PLOT_W) +
           "\" stroke=\"currentColor\" stroke-opacity=\"0.15\"/>\n<text x=\"" + At(LEFT - 8) +
           "\" y=\"" + At(y + 4) + "\" text-anchor=\"end\">" + Fixed(v, decimals) + "</text>\n";
  }
  return svg;
}

}  // namespace

std::string DayText(int64_t day) {
  // Midnight UTC of that day; day 1 gives "1970-01-02". Using gmtime_r rather than local time
  // keeps the server's time zone from shifting the date.
  time_t seconds = static_cast<time_t>(day * 86400);
  tm parts;
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

std::string DayChart(const std::string& title, const std::string& valueLabel, int64_t firstDay,
                     const std::vector<int64_t>& values) {
  std::string svg = SvgStart(title, "width=\"100%\"");
  double top = 0;
  for (int64_t v : values) top = std::max(top, static_cast<double>(v));
  // With no values, or none above zero, the scale still needs a height to divide by.
  if (top <= 0) top = 1;
  double lo = 0;
  double step = RoundStep(&lo, &top, 4);
  // A small maximum would get ticks between whole numbers: top = 2 yields step 0.5, raised here to
  // 1 for ticks at 0, 1 and 2.
  if (step < 1) {  // whole numbers
    step = 1;
    top = std::ceil(top);
  }
  svg += YTicks(0, top, step);
  size_t n = values.empty() ? 1 : values.size();
  double slot = PLOT_W / static_cast<double>(n);
  for (size_t i = 0; i < values.size(); i++) {
    double x = LEFT + slot * static_cast<double>(i);
    // Labels every 15th day and the last one: for 30 values, indexes 0, 15 and 29. substr(5) cuts
    // the year and its dash from the date.
    if (i % 15 == 0 || i + 1 == values.size()) {
      // Month and day under the tick.
      std::string day = DayText(firstDay + static_cast<int64_t>(i)).substr(5);
      svg += "<path d=\"M" + At(x + slot / 2) + " " + At(TOP + PLOT_H) + "v5\" " +
             "stroke=\"currentColor\"/>\n<text x=\"" + At(x + slot / 2) + "\" y=\"" +
             At(TOP + PLOT_H + 21) + "\" text-anchor=\"middle\">" + day + "</text>\n";
    }
    // Comes after the tick, so a day without a bar can still carry its date.
    if (values[i] <= 0) continue;
    // RoundStep and the rounding up only raise top, so no bar is taller than the plot.
    double h = static_cast<double>(values[i]) / top * PLOT_H;
    svg += "<rect x=\"" + At(x + slot * 0.1) + "\" y=\"" + At(TOP + PLOT_H - h) + "\" width=\"" +
           At(slot * 0.8) + "\" height=\"" + At(h) + "\" fill=\"" + ACCENT +
           "\" class=\"bar\"><title>" + DayText(firstDay + static_cast<int64_t>(i)) + ": " +
           std::to_string(values[i]) + "</title></rect>\n";
  }
  int64_t sum = 0;
  for (int64_t v : values) sum += v;
  svg += "<text x=\"" + At(LEFT) + "\" y=\"" + At(HEIGHT - 10) + "\" class=\"legend\">" +
         std::to_string(values.size()) + " days: " + std::to_string(sum) + " " +
         VarnHtmlEscape(valueLabel) + "</text>\n";
  // Drawn last, so that the axis line lies over the feet of the bars.
  svg += Axes("day (UTC)", valueLabel);
  return svg + "</svg>\n";
}

std::string DrawErrorBars(const ErrorBarChart& chart, const std::string& placement) {
  std::string svg = SvgStart(chart.title, placement);
  // Starting from reversed infinities, the first value sets both ends; if none comes, lo stays
  // above hi and the check below picks 0 to 1.
  double lo = INFINITY, hi = -INFINITY;
  for (const ChartPoint& p : chart.points) {
    lo = std::min(lo, p.y - p.error);
    hi = std::max(hi, p.y + p.error);
  }
  for (const ChartPoint& p : chart.curve) {
    // Curve points outside the requested x range must not stretch the y scale; measurements count
    // wherever they lie.
    if (p.x < chart.xMin || p.x > chart.xMax) continue;
    lo = std::min(lo, p.y);
    hi = std::max(hi, p.y);
  }
  if (!(lo <= hi)) lo = 0, hi = 1;
  // Values from 1 to 101 give a pad of 5: the low end would be -4 and is held at 0, the high end
  // becomes 106, and RoundStep widens that to 0 to 125 in steps of 25.
  double pad = (hi - lo) * 0.05;
  // Quantities that are never negative keep 0 as their floor.
  lo = lo >= 0 && lo - pad < 0 ? 0 : lo - pad;
  hi += pad;
  double yStep = RoundStep(&lo, &hi, 5);
  double xLo = chart.xMin, xHi = chart.xMax;
  double xStep = RoundStep(&xLo, &xHi, 6);
  // X and Y hold the ranges by reference and rely on RoundStep having widened them, which also
  // keeps the divisors above zero.
  auto X = [&](double x) { return LEFT + (x - xLo) / (xHi - xLo) * PLOT_W; };
  auto Y = [&](double y) { return TOP + PLOT_H - (y - lo) / (hi - lo) * PLOT_H; };

  svg += YTicks(lo, hi, yStep);
  int decimals = DecimalsOf(xStep);
  for (double x = xLo; x <= xHi + xStep * 1e-6; x += xStep)
    svg += "<path d=\"M" + At(X(x)) + " " + At(TOP + PLOT_H) + "v5\" stroke=\"currentColor\"/>\n" +
           "<text x=\"" + At(X(x)) + "\" y=\"" + At(TOP + PLOT_H + 21) +
           "\" text-anchor=\"middle\">" + Fixed(x, decimals) + "</text>\n";
  // Compared with the widened range; a marker exactly on either end is left out.
  if (chart.marker > xLo && chart.marker < xHi)
    svg += "<path d=\"M" + At(X(chart.marker)) + " " + At(TOP) + "V" + At(TOP + PLOT_H) +
           "\" stroke=\"currentColor\" stroke-opacity=\"0.5\" stroke-dasharray=\"4 4\"/>\n" +
           "<text x=\"" + At(X(chart.marker) + 4) + "\" y=\"" + At(TOP + 12) + "\">" +
           VarnHtmlEscape(chart.markerLabel) + "</text>\n";

  // The curve, broken where it leaves the range.
  std::string path;
  bool pen = false;
  for (const ChartPoint& p : chart.curve) {
    // Lifting the pen makes the next point that is kept start with "M", so the gap is not bridged
    // by a line.
    if (p.x < xLo || p.x > xHi || !std::isfinite(p.y)) {
      pen = false;
      continue;
    }
    path += (pen ? "L" : "M") + At(X(p.x)) + " " + At(Y(p.y));
    pen = true;
  }
  if (!path.empty())
    svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + CURVE +
           "\" stroke-width=\"2\" class=\"curve\"/>\n";

  // Drawn after the curve so that the points stay visible on top of it. Each bar ends in caps 8
  // units wide.
  for (const ChartPoint& p : chart.points) {
    double x = X(p.x);
    std::string top = At(Y(p.y + p.error)), bottom = At(Y(p.y - p.error));
    svg += "<g class=\"point\" fill=\"" + std::string(ACCENT) + "\" stroke=\"" + ACCENT +
           "\"><path d=\"M" + At(x) + " " + top + "V" + bottom + "M" + At(x - 4) + " " + top +
           "h8M" + At(x - 4) + " " + bottom + "h8\" stroke-width=\"1.5\"/><circle cx=\"" + At(x) +
           "\" cy=\"" + At(Y(p.y)) + "\" r=\"3.5\"/></g>\n";
  }

  // The legend, in one row under the x axis.
  double ly = HEIGHT - 10, lx = 24;
  // The legend's positions are fixed: the points' label starts at 38 and the curve's sample at
  // 254, so a longer label would run into it.
  svg += "<g class=\"legend\"><circle cx=\"" + At(lx + 4) + "\" cy=\"" + At(ly - 5) +
         "\" r=\"4\" fill=\"" + ACCENT + "\" class=\"point\"/><text x=\"" + At(lx + 14) +
         "\" y=\"" + At(ly) + "\">" + VarnHtmlEscape(chart.pointsLabel) + "</text><path d=\"M" +
         At(lx + 230) + " " + At(ly - 5) + "h18\" stroke=\"" + CURVE +
         "\" stroke-width=\"2.5\" class=\"curve\"/><text x=\"" + At(lx + 256) + "\" y=\"" + At(ly) +
         "\">" + VarnHtmlEscape(chart.curveLabel) + "</text></g>\n";
  svg += Axes(chart.xLabel, chart.yLabel);
  return svg + "</svg>\n";
}
