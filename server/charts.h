// The charts of the statistics pages, drawn by the server as SVG: a value per day as bars, and
// measurements with error bars over a curve. Each has a title, labelled axes and its colours as
// attributes (the stylesheet may change them), and scales to the width it is given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Bars of `values`, one per day from day `firstDay` (days since 1970-01-01, UTC).
std::string DayChart(const std::string& title, const std::string& valueLabel, int64_t firstDay,
                     const std::vector<int64_t>& values);

// One measurement: at x, the value y with its error.
struct ChartPoint {
  double x, y, error;
};

struct ErrorBarChart {
  std::string title;
  std::string xLabel, yLabel;
  std::vector<ChartPoint> points;
  std::string pointsLabel;        // what the points are, for the legend
  std::vector<ChartPoint> curve;  // drawn as a line through (x, y); error unused
  std::string curveLabel;
  double xMin, xMax;  // the x range shown
  double marker;      // x of a dashed vertical line, when inside the range
  std::string markerLabel;
};

// Width and height of every chart's drawing, in its own units.
constexpr int CHART_WIDTH = 560, CHART_HEIGHT = 340;

// The chart as an <svg> element with the `placement` attributes (`width="100%"` in a page;
// x, y, width and height inside another drawing).
std::string DrawErrorBars(const ErrorBarChart& chart, const std::string& placement);

// "YYYY-MM-DD" of day `day` (days since 1970-01-01).
std::string DayText(int64_t day);
