// The science of the Ising results: combined per lattice size and temperature, drawn over the
// exact curves.
#include "server/science.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "protocol/ising_unit.h"
#include "server/charts.h"

namespace {

// Sums for the weighted mean of one quantity: by 1 / error^2, or plain when an error is 0.
struct Mean {
  // Both kinds of sum are kept from the start, because a later result without an error may still
  // switch the mean to the plain one. For -1.0 with error 0.1 and -1.2 with error 0.2 the weights
  // are 100 and 25, so weighted is -130, weights is 125, the mean -1.04 and its error 1 /
  // sqrt(125), about 0.089.
  double weighted = 0, weights = 0, plain = 0, squares = 0;
  int count = 0;
  bool unweighted = false;
  void Add(double value, double error) {
    // Written as a negation so that NaN is caught along with 0 and negative errors. One such value
    // makes the whole mean unweighted, since its weight would be infinite or meaningless.
    if (!(error > 0)) unweighted = true;
    double w = error > 0 ? 1.0 / (error * error) : 0;
    weighted += w * value;
    weights += w;
    plain += value;
    squares += value * value;
    count++;
  }
  // Needs at least one Add, else it divides by zero; ScienceGather adds a value as soon as it
  // creates an entry.
  double Value() const { return unweighted ? plain / count : weighted / weights; }
  double Error() const {
    if (!unweighted) return 1.0 / std::sqrt(weights);
    // A single value has no scatter to estimate an error from, so 0 is given.
    if (count < 2) return 0;
    double mean = plain / count;
    // The sample variance from the running sums, then the standard error of the mean. For 1, 2 and
    // 3 the squares sum to 14 and the mean is 2, so the variance is (14 - 12) / 2 = 1 and the
    // error sqrt(1 / 3), about 0.577.
    double variance = (squares - count * mean * mean) / (count - 1);
    // Rounding can leave the difference of nearly equal sums slightly below 0, which sqrt would
    // turn into NaN.
    return variance > 0 ? std::sqrt(variance / count) : 0;
  }
};

// The energy is exact for the torus of each size; |m| is Yang's value of the infinite lattice,
// drawn only where the torus is wide enough for it to hold.
std::string TorusLabel(uint32_t size) {
  return "exact (" + std::to_string(size) + " x " + std::to_string(size) + " torus)";
}
const char* const YANG_LABEL = "exact (infinite lattice)";

// The specific heat comes with the same calculation and is dropped here. A size or temperature the
// calculation refuses gives NaN.
double TorusEnergy(uint32_t size, double temperature) {
  double energy = NAN, specificHeat = NAN;
  if (IsingTorusExact(size, temperature, &energy, &specificHeat) != 0) return NAN;
  return energy;
}

// Yang's |m| where it holds at this size, else NaN (no curve there).
double MeaningfulMagnetisation(uint32_t size, double temperature) {
  return IsingMagnetisationMeaningful(size, temperature) ? IsingExactMagnetisation(temperature)
                                                         : NAN;
}
const char* const POINTS_LABEL = "results, mean \u00b1 1\u03c3";

std::string Number(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The two charts of one lattice size.
void SizeCharts(const std::vector<SciencePoint>& points, uint32_t size, ErrorBarChart* energy,
                ErrorBarChart* magnetisation) {
  // Starting from the infinities lets the first matching point set both ends. The size must occur
  // among the points, or the range stays infinite; both callers take it from Sizes.
  double lo = INFINITY, hi = -INFINITY;
  for (const SciencePoint& p : points) {
    if (p.size != size) continue;
    lo = std::min(lo, p.temperature);
    hi = std::max(hi, p.temperature);
  }
  // Temperatures from 2.0 to 3.0 get a margin of 0.1 at both ends. With a single temperature the
  // range would have no width, so 0.5 is used.
  double pad = hi > lo ? 0.1 * (hi - lo) : 0.5;
  std::string lattice = std::to_string(size) + " x " + std::to_string(size);
  for (ErrorBarChart* chart : {energy, magnetisation}) {
    chart->xLabel = "temperature T (J/k)";
    // The margin must not carry the axis, and the curve computed along it, below the lowest
    // temperature of a unit.
    chart->xMin = std::max(ISING_TEMPERATURE_MIN, lo - pad);
    chart->xMax = hi + pad;
    chart->marker = ISING_CRITICAL_TEMPERATURE;
    chart->markerLabel = "Tc";
    chart->pointsLabel = POINTS_LABEL;
  }
  energy->curveLabel = TorusLabel(size);
  magnetisation->curveLabel = YANG_LABEL;
  energy->title = "Energy per spin, " + lattice;
  energy->yLabel = "energy per spin (J)";
  magnetisation->title = "|m| per spin, " + lattice;
  magnetisation->yLabel = "|m| per spin";
  for (const SciencePoint& p : points) {
    if (p.size != size) continue;
    energy->points.push_back({p.temperature, p.energy, p.energyError});
    magnetisation->points.push_back({p.temperature, p.magnetisation, p.magnetisationError});
  }
  // The curves, finer near Tc, where |m| falls steeply.
  double span = energy->xMax - energy->xMin;
  // t grows by repeated addition, so rounding could push the last step just past xMax; the small
  // allowance keeps that end point. Both charts have the same range, so one walk serves both
  // curves.
  for (double t = energy->xMin; t <= energy->xMax + 1e-9;) {
    energy->curve.push_back({t, TorusEnergy(size, t), 0});
    magnetisation->curve.push_back({t, MeaningfulMagnetisation(size, t), 0});
    // With a range of 1.2 the step is 0.006, and 0.0006 within 0.05 of Tc.
    double step = std::fabs(t - ISING_CRITICAL_TEMPERATURE) < 0.05 ? span / 2000 : span / 200;
    t += step;
  }
}

// For values that may not exist, such as Yang's |m| where it does not hold: the table shows a dash
// instead of "nan".
std::string Optional(double value) { return std::isfinite(value) ? Number(value, 5) : "-"; }

// Compares with the last size alone, so equal sizes must stand together, as they do in the order
// ScienceGather gives.
std::vector<uint32_t> Sizes(const std::vector<SciencePoint>& points) {
  std::vector<uint32_t> sizes;
  for (const SciencePoint& p : points)
    if (sizes.empty() || sizes.back() != p.size) sizes.push_back(p.size);
  return sizes;
}

}  // namespace

int ScienceGather(Store* store, int limit, std::vector<SciencePoint>* points) {
  points->clear();
  // The map's key order, size and then temperature, becomes the order of the points. Temperatures
  // are matched exactly: two that differ in their last bit make two points.
  std::map<std::pair<uint32_t, double>, std::pair<Mean, Mean>> sums;
  Query query;
  // The newest results, read backwards from the last, of which the credited ones count.
  QueryPrepare(&query, store, "SELECT data, state FROM results ORDER BY id DESC LIMIT ?");
  // The limit counts results of any state, before the test below. If 200 of the latest 500 are
  // credited, the science rests on at most 200.
  QueryInt(&query, 1, limit);
  int step;
  while ((step = QueryStep(&query)) == 1) {
    if (QueryColumnInt(&query, 1) != 1) continue;
    std::string data = QueryColumnText(&query, 0);
    IsingResult result;
    // Data that is no Ising result is passed over without making the whole call fail.
    if (IsingResultDecode(&result, data.data(), data.size()) != 0) continue;
    auto& sum = sums[{result.unit.size, result.unit.temperature}];
    sum.first.Add(result.energy, result.energyError);
    sum.second.Add(result.magnetisation, result.magnetisationError);
  }
  QueryEnd(&query);
  // After a database error the points still hold what was read up to then, and the return value
  // tells the caller so.
  for (const auto& entry : sums) {
    const Mean& e = entry.second.first;
    const Mean& m = entry.second.second;
    points->push_back({entry.first.first, entry.first.second, e.count, e.Value(), e.Error(),
                       m.Value(), m.Error()});
  }
  return step < 0 ? -1 : 0;
}

std::string ScienceHtml(const std::vector<SciencePoint>& points) {
  if (points.empty()) return "<p>No credited results yet.</p>\n";
  std::string html;
  // One section per size: the two charts side by side, then the table of the same points.
  for (uint32_t size : Sizes(points)) {
    ErrorBarChart energy, magnetisation;
    SizeCharts(points, size, &energy, &magnetisation);
    std::string lattice = std::to_string(size) + " x " + std::to_string(size);
    html += "<h3>" + lattice + " lattice</h3>\n<div class=\"charts\">\n<figure>" +
            DrawErrorBars(energy, "width=\"100%\"") + "</figure>\n<figure>" +
            DrawErrorBars(magnetisation, "width=\"100%\"") + "</figure>\n</div>\n";
    html += "<div class=\"table\"><table>\n<caption>" + lattice +
            ": results beside the exact values</caption>\n<tr><th>T</th><th>results</th>"
            "<th>energy</th><th>" +
            TorusLabel(size) + "</th><th>|m|</th><th>" + YANG_LABEL + "</th></tr>\n";
    for (const SciencePoint& p : points) {
      if (p.size != size) continue;
      // The torus energy has a value beside each result; the |m| column goes through Optional
      // because Yang's value is left out where the lattice is too small for it.
      html += "<tr><td>" + Number(p.temperature, 4) + "</td><td class=\"n\">" +
              std::to_string(p.results) + "</td><td class=\"n\">" + Number(p.energy, 5) +
              " &#177; " + Number(p.energyError, 5) + "</td><td class=\"n\">" +
              Number(TorusEnergy(size, p.temperature), 5) + "</td><td class=\"n\">" +
              Number(p.magnetisation, 5) + " &#177; " + Number(p.magnetisationError, 5) +
              "</td><td class=\"n\">" + Optional(MeaningfulMagnetisation(size, p.temperature)) +
              "</td></tr>\n";
    }
    html += "</table></div>\n";
  }
  return html;
}

std::string ScienceSvg(const std::vector<SciencePoint>& points) {
  std::vector<uint32_t> sizes = Sizes(points);
  // Without results one row of height remains, so that the message below has room to show.
  int rows = sizes.empty() ? 1 : static_cast<int>(sizes.size());
  std::string width = std::to_string(2 * CHART_WIDTH);
  std::string height = std::to_string(rows * CHART_HEIGHT);
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
      "\" color=\"#222\">\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  if (sizes.empty())
    svg += "<text x=\"20\" y=\"40\" font-family=\"sans-serif\">No credited results yet.</text>\n";
  int row = 0;
  for (uint32_t size : sizes) {
    ErrorBarChart energy, magnetisation;
    SizeCharts(points, size, &energy, &magnetisation);
    // Each size takes one row, energy on the left and |m| one chart width to the right. The third
    // size, row 2, starts at y = 2 * CHART_HEIGHT.
    std::string at = "y=\"" + std::to_string(row * CHART_HEIGHT) + "\" width=\"" +
                     std::to_string(CHART_WIDTH) + "\" height=\"" + std::to_string(CHART_HEIGHT) +
                     "\"";
    svg += DrawErrorBars(energy, "x=\"0\" " + at);
    svg += DrawErrorBars(magnetisation, "x=\"" + std::to_string(CHART_WIDTH) + "\" " + at);
    row++;
  }
  return svg + "</svg>\n";
}

std::string UnitName(const std::string& data) {
  IsingUnit unit;
  // Data that does not decode as an Ising unit gets an empty name.
  if (IsingUnitDecode(&unit, data.data(), data.size()) != 0) return std::string();
  char name[64];
  snprintf(name, sizeof name, "Ising %ux%u, T = %.4f", unit.size, unit.size, unit.temperature);
  return name;
}
