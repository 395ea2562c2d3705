// What the project's results found: for each lattice size and temperature, the returned energy
// and |m| per spin combined over the results, beside the exact values; as tables and charts for
// the project page, and as one drawing of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/store.h"

// The most recent results whose credited ones the science is drawn from.
constexpr int SCIENCE_RESULTS = 500;

// The results of one lattice size at one temperature, combined (weighted by their errors).
struct SciencePoint {
  uint32_t size;
  double temperature;
  int results;
  double energy, energyError;
  double magnetisation, magnetisationError;
};

// Reads the credited results among the latest `limit` into points ordered by size, then
// temperature: 0, or -1 when the database failed.
int ScienceGather(Store* store, int limit, std::vector<SciencePoint>* points);
// For each size, the energy and |m| charts with their table, as HTML.
std::string ScienceHtml(const std::vector<SciencePoint>& points);
// Every size's two charts in one SVG document.
std::string ScienceSvg(const std::vector<SciencePoint>& points);
// The lattice and temperature of the unit of these bytes ("Ising 8x8, T = 2.2500"), or "".
std::string UnitName(const std::string& data);
