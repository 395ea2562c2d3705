// Exact values of the two-dimensional Ising model (square lattice, J = 1, no field, k = 1), for
// the finite L x L torus the reference core simulates and for the infinite lattice. The core's
// tools, the server's judge and its pages all compare against these.
//
// The torus: Kaufman's partition function (1949), as Ferdinand and Fisher (1969) write it, and
// its first two derivatives in closed form, so that the energy and the specific heat per spin
// are exact to rounding for any L and T (L from 2, work in O(L)).
//
// The infinite lattice: Onsager's energy, Yang's spontaneous magnetisation and the exact
// correlation length. A finite torus has no spontaneous magnetisation; its mean |m| approaches
// Yang's value below Tc once the lattice is many correlation lengths wide (the corrections fall
// like exp(-L / xi)), and IsingMagnetisationMeaningful says where that is so.
#pragma once
#include <cstdint>

// Onsager's critical temperature 2 / ln(1 + sqrt 2).
constexpr double ISING_CRITICAL_TEMPERATURE = 2.269185314213022;

// Lattices this wide in correlation lengths (and more) have |m| within exp(-12) of Yang's value
// times a factor of order one: far below any error a unit can reach.
constexpr double ISING_MAGNETISATION_WIDTHS = 12.0;

// Energy per spin <E> / N and specific heat per spin (<E^2> - <E>^2) / (N T^2) of the L x L
// torus at `temperature` (E the sum over bonds of -s s'). 0, or -1 for a size below 2 or a
// temperature that is not a positive finite number.
int IsingTorusExact(uint32_t size, double temperature, double* energy, double* specificHeat);

// Energy per spin of the infinite lattice (Onsager).
double IsingExactEnergy(double temperature);
// Spontaneous magnetisation per spin of the infinite lattice (Yang): 0 from Tc up.
double IsingExactMagnetisation(double temperature);
// Exponential correlation length of the infinite lattice in lattice spacings: 1 / (2 g) below
// Tc and 1 / |g| above, g = 2 / T + ln tanh(1 / T); infinite at Tc.
double IsingCorrelationLength(double temperature);
// Whether the mean |m| of the L x L torus at `temperature` is Yang's value up to corrections
// below any statistical error: below Tc, at least ISING_MAGNETISATION_WIDTHS correlation
// lengths wide.
bool IsingMagnetisationMeaningful(uint32_t size, double temperature);
