// One process's strip of the Ising lattice and the Metropolis checkerboard sweep over it.
//
// The L x L lattice is periodic; site (x, y) has colour (x + y) % 2. A sweep updates every site
// of colour 0, then every site of colour 1; sites of one colour have neighbours of the other
// colour only, so the order within a colour does not matter. Each colour is stored apart, row by
// row, half a row (L / 2 sites) per row, 64 sites to a 64-bit word (multi-spin coding): the site
// (x, y) of colour c is entry j = x / 2 of row y of colour c, bit j % 64 of word j / 64 (1 up).
// Its neighbours above and below are entry j of the rows next to it in the other colour, its
// neighbours left and right entries j and j - 1 (when x is even) or j and j + 1 (when x is odd),
// around the row.
//
// The random numbers that decide the 64 sites of word w of row y in sweep t come from
// Philox4x32-10 keyed by the seed and counted by (t, y, w, 2 b + c) for b = 0 .. 15: block b
// gives bit-planes 2 b and 2 b + 1 (its first two output words, then its last two, as 64-bit
// words, the first word in the low half). The site in bit i draws the 32-bit number whose bit 31 -
// k is bit i of plane k, and a flip that raises the energy by dE is taken when that number is below
// floor(exp(-dE / T) * 2^32). The comparison is made bit-sliced from the top plane down for all
// 64 sites at once and ends when every site is decided, so most words draw a few planes only;
// what a site decides depends on nothing but its planes. Any split of the rows over processes,
// and the plain and the multi-spin code, make the same lattice bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>

// A strip of rows [firstRow, firstRow + rows) with one halo row on each side.
struct IsingLattice {
  uint32_t size;               // side L
  uint32_t half;               // L / 2, the entries of a row of one colour
  uint32_t words;              // 64-bit words of a row of one colour
  uint64_t lastMask;           // the bits of a row's last word that hold entries
  uint32_t firstRow;           // the strip's first row in the whole lattice
  uint32_t rows;               // rows of the strip
  uint64_t* spins[2];          // per colour (rows + 2) x words; rows 0 and rows + 1 are copies of
                               // the neighbouring strips' edge rows
  uint64_t* side;              // a row's side neighbours, worked out before its update
  uint32_t threshold[5];       // acceptance by the number of aligned neighbours (3: dE 4, 4: dE 8)
  uint64_t planeMasks[2][32];  // bit 31 - k of threshold[3] and [4], as all ones or all zeros
  uint32_t key[2];             // the generator's key: the seed
  uint32_t roundKeys[10][2];   // the key of each of Philox's rounds
  int code;                    // ISING_CODE_*
};

// The sweep codes: per site; multi-spin with the random planes drawn one block at a time; the
// same with four words' planes drawn at once by AVX2.
constexpr int ISING_CODE_PLAIN = 0;
constexpr int ISING_CODE_MULTISPIN = 1;
constexpr int ISING_CODE_VECTOR = 2;

// Sets up a strip of a lattice of side `size` at `temperature`, every spin up. `fast` asks for
// the multi-spin sweep, with AVX2 where the processor has it; 0 for the plain one. 0, or -1
// without memory.
int IsingLatticeInit(IsingLattice* lattice, uint32_t size, uint32_t firstRow, uint32_t rows,
                     double temperature, uint64_t seed, int fast);
void IsingLatticeFree(IsingLattice* lattice);
// The name of the lattice's sweep code: "plain", "multi-spin" or "multi-spin AVX2".
const char* IsingLatticeCodeName(const IsingLattice* lattice);

// Whether this processor runs the AVX2 code.
int IsingVectorAvailable();

// Updates every site of `colour` in the strip's own rows for sweep `sweep`; the halo rows of the
// other colour must be current.
void IsingLatticeUpdate(IsingLattice* lattice, uint32_t sweep, int colour);

// Own row `row` (1 .. rows) and halo rows of `colour`, for the exchange of edge rows, and the
// bytes of a row.
uint64_t* IsingLatticeRow(IsingLattice* lattice, int colour, uint32_t row);
size_t IsingLatticeRowBytes(const IsingLattice* lattice);

// Total energy (the sum over bonds of -s s') and total magnetisation of the strip's own rows;
// the halo rows must be current.
void IsingLatticeMeasure(const IsingLattice* lattice, int64_t* energy, int64_t* magnetisation);

// The strip's spins, one byte per site (1 up, 0 down), row by row: `rows` x L bytes.
void IsingLatticeGetSites(const IsingLattice* lattice, uint8_t* sites);
// Sets the strip's own rows from bytes laid out as IsingLatticeGetSites writes them.
void IsingLatticeSetSites(IsingLattice* lattice, const uint8_t* sites);

// Bit-planes 2 block and 2 block + 1 of word `word` of row `row`, colour `colour`, sweep `sweep`.
void IsingRandomPlanes(const uint32_t key[2], uint32_t sweep, uint32_t row, uint32_t word,
                       int colour, uint32_t block, uint64_t planes[2]);
