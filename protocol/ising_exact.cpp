// Exact values of the Ising model: Kaufman's torus with its derivatives, Onsager, Yang.
#include "protocol/ising_exact.h"

#include <cmath>
#include <limits>

constexpr double PI = 3.14159265358979323846;

namespace {

// One of Kaufman's four products Z_i and its first two derivatives in K = 1 / T, as
// exp(scale) * (value, first, second), so that lattices of any size stay within a double.
struct Term {
  double scale;
  double value, first, second;
};

// gamma_l of the transfer matrix and its derivatives in K, for l >= 1:
// cosh gamma = cosh 2K coth 2K - cos(l pi / n).
struct Gamma {
  double value, first, second;
};

Gamma GammaOf(double k, double angle) {
  double s = std::sinh(2 * k), ch = std::cosh(2 * k);
  // c - 1 written without cancellation: cosh^2 / sinh - 2 = (1 - s)^2 / s.
  double half = std::sin(angle / 2);
  double cMinus1 = (1 - s) * (1 - s) / s + 2 * half * half;
  double c = 1 + cMinus1;
  double root = std::sqrt(cMinus1 * (c + 1));  // sinh gamma
  double c1 = 2 * ch * (1 - 1 / (s * s));
  double c2 = 4 * s - 4 / s + 8 * ch * ch / (s * s * s);
  Gamma g;
  g.value = std::log1p(cMinus1 + root);
  g.first = c1 / root;
  g.second = c2 / root - c1 * c1 * c / (root * root * root);
  return g;
}

// Adds the factor 2 cosh(x) (or 2 sinh(x), x > 0) with x' and x'' to a product's logarithm and
// the sums rho1 = (ln P)', rho2 = (ln P)''.
void AddFactor(bool sinh, double x, double x1, double x2, double* log, double* rho1, double* rho2) {
  double e = std::exp(-2 * x);
  *log += x + (sinh ? std::log1p(-e) : std::log1p(e));
  double g = sinh ? (1 + e) / (-std::expm1(-2 * x)) : -std::expm1(-2 * x) / (1 + e);
  double slope = 1 - g * g;  // tanh' = 1 - tanh^2, coth' = 1 - coth^2
  *rho1 += x1 * g;
  *rho2 += x2 * g + x1 * x1 * slope;
}

// Z_1 .. Z_4 for an m x n torus (m rows of n sites) at K: odd or even l, cosh or sinh.
Term KaufmanTerm(uint32_t m, uint32_t n, double k, bool even, bool sinh) {
  double log = 0, rho1 = 0, rho2 = 0;
  double half = 0.5 * m;
  for (uint32_t r = even ? 1 : 0; r < n; ++r) {
    uint32_t l = even ? 2 * r : 2 * r + 1;
    Gamma g = GammaOf(k, PI * l / n);
    AddFactor(sinh, half * g.value, half * g.first, half * g.second, &log, &rho1, &rho2);
  }
  // The factor of gamma_0 = 2K + ln tanh K, which changes sign at Tc, kept as
  // exp(|x|) * (phi, phi', phi'').
  double phi = 1, phi1 = 0, phi2 = 0;
  if (even) {
    double s = std::sinh(2 * k), ch = std::cosh(2 * k);
    double x = half * (2 * k + std::log(std::tanh(k)));
    double x1 = half * (2 + 2 / s), x2 = half * (-4 * ch / (s * s));
    double a = std::fabs(x);
    double plus = 1 + std::exp(-2 * a);                    // 2 cosh x / e^|x|
    double minus = std::copysign(-std::expm1(-2 * a), x);  // 2 sinh x / e^|x|
    phi = sinh ? minus : plus;
    double other = sinh ? plus : minus;
    phi1 = other * x1;
    phi2 = other * x2 + phi * x1 * x1;
    log += a;
  }
  Term t;
  t.scale = log;
  t.value = phi;
  t.first = phi1 + phi * rho1;
  t.second = phi2 + 2 * phi1 * rho1 + phi * (rho2 + rho1 * rho1);
  return t;
}

}  // namespace

int IsingTorusExact(uint32_t size, double temperature, double* energy, double* specificHeat) {
  if (size < 2 || !(temperature > 0) || !std::isfinite(temperature)) return -1;
  double k = 1 / temperature;
  Term terms[4] = {KaufmanTerm(size, size, k, false, false),
                   KaufmanTerm(size, size, k, false, true), KaufmanTerm(size, size, k, true, false),
                   KaufmanTerm(size, size, k, true, true)};
  double top = terms[0].scale;
  for (const Term& t : terms) top = std::fmax(top, t.scale);
  double sum = 0, first = 0, second = 0;
  for (const Term& t : terms) {
    double w = std::exp(t.scale - top);
    sum += w * t.value;
    first += w * t.first;
    second += w * t.second;
  }
  double sites = double(size) * size;
  double s = std::sinh(2 * k);
  // ln Z = ln(1/2) + (N / 2) ln(2 sinh 2K) + ln(Z_1 + Z_2 + Z_3 + Z_4).
  double d1 = sites * std::cosh(2 * k) / s + first / sum;
  double d2 = -2 * sites / (s * s) + second / sum - (first / sum) * (first / sum);
  // Z = sum exp(-K E): <E> = -(ln Z)', Var E = (ln Z)''.
  *energy = -d1 / sites;
  *specificHeat = k * k * d2 / sites;
  return 0;
}

// Complete elliptic integral of the first kind K(k), by the arithmetic-geometric mean.
static double EllipticK(double k) {
  double a = 1.0;
  double b = std::sqrt(1.0 - k * k);
  for (int i = 0; i < 64 && std::fabs(a - b) > 1e-16 * a; ++i) {
    double mean = 0.5 * (a + b);
    b = std::sqrt(a * b);
    a = mean;
  }
  return PI / (2.0 * a);
}

double IsingExactEnergy(double temperature) {
  double beta2 = 2.0 / temperature;
  double t = std::tanh(beta2);
  double k = 2.0 * std::sinh(beta2) / (std::cosh(beta2) * std::cosh(beta2));
  // At Tc the modulus reaches 1, where K diverges but its factor 2 tanh^2 - 1 vanishes faster.
  double weight = 2.0 * t * t - 1.0;
  double elliptic = k >= 1.0 ? 0.0 : weight * EllipticK(k);
  return -(1.0 / t) * (1.0 + (2.0 / PI) * elliptic);
}

double IsingExactMagnetisation(double temperature) {
  if (temperature >= ISING_CRITICAL_TEMPERATURE) return 0.0;
  double s = std::sinh(2.0 / temperature);
  return std::pow(1.0 - 1.0 / (s * s * s * s), 0.125);
}

double IsingCorrelationLength(double temperature) {
  double k = 1 / temperature;
  double g = 2 * k + std::log(std::tanh(k));
  if (g == 0) return std::numeric_limits<double>::infinity();
  return g > 0 ? 1 / (2 * g) : -1 / g;
}

bool IsingMagnetisationMeaningful(uint32_t size, double temperature) {
  if (!(temperature < ISING_CRITICAL_TEMPERATURE)) return false;
  return double(size) >= ISING_MAGNETISATION_WIDTHS * IsingCorrelationLength(temperature);
}
