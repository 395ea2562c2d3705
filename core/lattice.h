// One process's strip of the Ising lattice and the Metropolis checkerboard sweep over it.
//
// The L x L lattice is periodic; site (x, y) has colour (x + y) % 2. A sweep updates every site
// of colour 0, then every site of colour 1; sites of one colour have neighbours of the other
// colour only, so the order within a colour does not matter. Each colour is stored apart, row by
// row, half a row (L / 2 sites) per row: the site (x, y) of colour c is entry x / 2 of row y of
// colour c. Its neighbours above and below are entry j of the rows next to it in the other
// colour, its neighbours left and right entries j and j - 1 (when x is even) or j and j + 1.
//
// The random number that decides site (x, y) in sweep t comes from Philox4x32-10 keyed by the
// seed and counted by (t, y, block, c), with j = x / 2, block = (j / 32) * 8 + j % 8 and output
// word (j % 32) / 8. It depends on nothing else, so any split of the rows over processes, and
// the scalar and the vector code, make the same lattice bit for bit. A flip that raises the
// energy by dE is taken when the random word is below exp(-dE / T) * 2^32.
#pragma once
#include <cstdint>

// A strip of rows [firstRow, firstRow + rows) with one halo row on each side.
struct IsingLattice {
  uint32_t size;          // side L
  uint32_t half;          // L / 2, the entries of a row of one colour
  uint32_t firstRow;      // the strip's first row in the whole lattice
  uint32_t rows;          // rows of the strip
  uint8_t* spins[2];      // per colour (rows + 2) x half entries, 1 up, 0 down; rows 0 and
                          // rows + 1 are copies of the neighbouring strips' edge rows
  uint32_t threshold[5];  // acceptance by the number of aligned neighbours (3: dE 4, 4: dE 8)
  uint32_t key[2];        // the generator's key: the seed
  int vector;             // 1: the AVX2 sweep
};

// Sets up a strip of a lattice of side `size` at `temperature`, every spin up. `vector` asks
// for the AVX2 sweep, taken when the processor has it. 0, or -1 without memory.
int IsingLatticeInit(IsingLattice* lattice, uint32_t size, uint32_t firstRow, uint32_t rows,
                     double temperature, uint64_t seed, int vector);
void IsingLatticeFree(IsingLattice* lattice);

// Whether this processor runs the AVX2 sweep.
int IsingVectorAvailable();

// Updates every site of `colour` in the strip's own rows for sweep `sweep`; the halo rows of the
// other colour must be current.
void IsingLatticeUpdate(IsingLattice* lattice, uint32_t sweep, int colour);

// Own row `row` (1 .. rows) and halo rows of `colour`, for the exchange of edge rows.
uint8_t* IsingLatticeRow(IsingLattice* lattice, int colour, uint32_t row);

// Total energy (the sum over bonds of -s s') and total magnetisation of the strip's own rows;
// the halo rows must be current.
void IsingLatticeMeasure(const IsingLattice* lattice, int64_t* energy, int64_t* magnetisation);

// The strip's spins, one byte per site (1 up, 0 down), row by row: `rows` x L bytes.
void IsingLatticeGetSites(const IsingLattice* lattice, uint8_t* sites);
// Sets the strip's own rows from bytes laid out as IsingLatticeGetSites writes them.
void IsingLatticeSetSites(IsingLattice* lattice, const uint8_t* sites);

// The four random words of block `block` of row `row`, colour `colour`, sweep `sweep`.
void IsingRandomBlock(const uint32_t key[2], uint32_t sweep, uint32_t row, uint32_t block,
                      int colour, uint32_t words[4]);
