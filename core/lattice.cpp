// The checkerboard Metropolis sweep, once in plain code and once with AVX2 for groups of 32
// sites; both take the same random words and make the same decisions.
#include "core/lattice.h"

#include <Random123/philox.h>
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

// Sites of one colour that share the eight generator blocks of a group.
constexpr uint32_t GROUP = 32;

int IsingVectorAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
  return 0;
#endif
}

int IsingLatticeInit(IsingLattice* lattice, uint32_t size, uint32_t firstRow, uint32_t rows,
                     double temperature, uint64_t seed, int vector) {
  *lattice = IsingLattice{};
  lattice->size = size;
  lattice->half = size / 2;
  lattice->firstRow = firstRow;
  lattice->rows = rows;
  size_t entries = size_t(rows + 2) * lattice->half;
  for (int c = 0; c < 2; ++c) {
    lattice->spins[c] = static_cast<uint8_t*>(std::malloc(entries));
    if (lattice->spins[c] == nullptr) {
      IsingLatticeFree(lattice);
      return -1;
    }
    std::memset(lattice->spins[c], 1, entries);
  }
  // Three or four aligned neighbours: the flip costs 4 or 8. Fewer: it is always taken.
  for (int aligned = 3; aligned <= 4; ++aligned) {
    double probability = std::exp(-(4.0 * aligned - 8.0) / temperature);
    double scaled = std::floor(probability * 4294967296.0);
    lattice->threshold[aligned] = scaled >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(scaled);
  }
  lattice->key[0] = uint32_t(seed);
  lattice->key[1] = uint32_t(seed >> 32);
  lattice->vector = vector && IsingVectorAvailable();
  return 0;
}

void IsingLatticeFree(IsingLattice* lattice) {
  std::free(lattice->spins[0]);
  std::free(lattice->spins[1]);
  *lattice = IsingLattice{};
}

uint8_t* IsingLatticeRow(IsingLattice* lattice, int colour, uint32_t row) {
  return lattice->spins[colour] + size_t(row) * lattice->half;
}

void IsingRandomBlock(const uint32_t key[2], uint32_t sweep, uint32_t row, uint32_t block,
                      int colour, uint32_t words[4]) {
  philox4x32_ctr_t counter = {{sweep, row, block, uint32_t(colour)}};
  philox4x32_key_t k = {{key[0], key[1]}};
  philox4x32_ctr_t out = philox4x32_R(10, counter, k);
  for (int i = 0; i < 4; ++i) words[i] = out.v[i];
}

// The rows around own row `row` of the colour opposite to `colour`, and the direction of the
// second neighbour in the same row.
struct Neighbours {
  const uint8_t* above;
  const uint8_t* same;
  const uint8_t* below;
  int side;  // -1 or +1
};

static Neighbours NeighboursOf(const IsingLattice* lattice, int colour, uint32_t row) {
  const uint8_t* other = lattice->spins[1 - colour];
  uint32_t y = lattice->firstRow + row - 1;
  Neighbours n;
  n.above = other + size_t(row - 1) * lattice->half;
  n.same = other + size_t(row) * lattice->half;
  n.below = other + size_t(row + 1) * lattice->half;
  n.side = ((y + colour) & 1) ? 1 : -1;
  return n;
}

// Updates entries [begin, end) of one row in plain code.
static void UpdateScalar(const IsingLattice* lattice, uint8_t* own, const Neighbours& n,
                         uint32_t sweep, uint32_t y, int colour, uint32_t begin, uint32_t end) {
  uint32_t half = lattice->half;
  uint32_t words[8][4];
  uint32_t cached = UINT32_MAX;
  for (uint32_t j = begin; j < end; ++j) {
    uint32_t sideIndex = (j + half + n.side) % half;
    int up = n.above[j] + n.below[j] + n.same[j] + n.same[sideIndex];
    int aligned = own[j] ? up : 4 - up;
    if (aligned >= 3) {
      uint32_t group = j / GROUP;
      if (group != cached) {
        for (uint32_t lane = 0; lane < 8; ++lane)
          IsingRandomBlock(lattice->key, sweep, y, group * 8 + lane, colour, words[lane]);
        cached = group;
      }
      if (words[j % 8][(j % GROUP) / 8] >= lattice->threshold[aligned]) continue;
    }
    own[j] ^= 1;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define ISING_AVX2 __attribute__((target("avx2")))

// High and low halves of the 32 x 32-bit products of eight lanes.
ISING_AVX2 static inline void MulHiLo(__m256i a, __m256i m, __m256i* hi, __m256i* lo) {
  __m256i even = _mm256_mul_epu32(a, m);
  __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
  *lo = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  *hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// Philox4x32-10 for the blocks 8 * group .. 8 * group + 7 at once: word w of lane l in x[w].
ISING_AVX2 static void PhiloxGroup(const uint32_t key[2], uint32_t sweep, uint32_t y,
                                   uint32_t group, int colour, __m256i x[4]) {
  const __m256i m0 = _mm256_set1_epi32(int(PHILOX_M4x32_0));
  const __m256i m1 = _mm256_set1_epi32(int(PHILOX_M4x32_1));
  __m256i c0 = _mm256_set1_epi32(int(sweep));
  __m256i c1 = _mm256_set1_epi32(int(y));
  __m256i c2 = _mm256_add_epi32(_mm256_set1_epi32(int(group * 8)),
                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256i c3 = _mm256_set1_epi32(colour);
  uint32_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < 10; ++round) {
    __m256i hi0, lo0, hi1, lo1;
    MulHiLo(c0, m0, &hi0, &lo0);
    MulHiLo(c2, m1, &hi1, &lo1);
    c0 = _mm256_xor_si256(_mm256_xor_si256(hi1, c1), _mm256_set1_epi32(int(k0)));
    c1 = lo1;
    c2 = _mm256_xor_si256(_mm256_xor_si256(hi0, c3), _mm256_set1_epi32(int(k1)));
    c3 = lo0;
    k0 += PHILOX_W32_0;
    k1 += PHILOX_W32_1;
  }
  x[0] = c0;
  x[1] = c1;
  x[2] = c2;
  x[3] = c3;
}

// Updates the 32 entries from `begin`, none of whose neighbours wrap around the row.
ISING_AVX2 static void UpdateGroup(const IsingLattice* lattice, uint8_t* own, const Neighbours& n,
                                   uint32_t sweep, uint32_t y, int colour, uint32_t begin) {
  const __m256i one = _mm256_set1_epi8(1);
  __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(own + begin));
  __m256i up = _mm256_add_epi8(
      _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(n.above + begin)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n.below + begin))),
      _mm256_add_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n.same + begin)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n.same + begin + n.side))));
  __m256i isUp = _mm256_cmpeq_epi8(s, one);
  __m256i aligned = _mm256_blendv_epi8(_mm256_sub_epi8(_mm256_set1_epi8(4), up), up, isUp);
  __m256i costly = _mm256_cmpgt_epi8(aligned, _mm256_set1_epi8(2));
  __m256i flip;
  if (_mm256_testz_si256(costly, costly)) {
    flip = one;
  } else {
    __m256i words[4];
    PhiloxGroup(lattice->key, sweep, y, begin / GROUP, colour, words);
    const __m256i table = _mm256_setr_epi32(0, 0, 0, int(lattice->threshold[3] ^ 0x80000000u),
                                            int(lattice->threshold[4] ^ 0x80000000u), 0, 0, 0);
    const __m256i sign = _mm256_set1_epi32(int(0x80000000u));
    alignas(32) uint8_t counts[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), aligned);
    __m256i take[4];
    for (int w = 0; w < 4; ++w) {
      const __m128i* eight = reinterpret_cast<const __m128i*>(counts + 8 * w);
      __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(eight));
      __m256i limit = _mm256_permutevar8x32_epi32(table, a);
      __m256i below = _mm256_cmpgt_epi32(limit, _mm256_xor_si256(words[w], sign));
      __m256i cheap = _mm256_cmpgt_epi32(_mm256_set1_epi32(3), a);
      take[w] = _mm256_or_si256(below, cheap);
    }
    __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(take[0], take[1]),
                                        _mm256_packs_epi32(take[2], take[3]));
    packed = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    flip = _mm256_and_si256(packed, one);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(own + begin), _mm256_xor_si256(s, flip));
}

// One row: whole groups whose side neighbours stay inside the row with AVX2, the rest plainly.
ISING_AVX2 static void UpdateRowVector(const IsingLattice* lattice, uint8_t* own,
                                       const Neighbours& n, uint32_t sweep, uint32_t y,
                                       int colour) {
  uint32_t half = lattice->half;
  uint32_t j = 0;
  while (j < half) {
    bool whole = j + GROUP <= half;
    bool inside = n.side < 0 ? j > 0 : j + GROUP < half;
    if (whole && inside) {
      UpdateGroup(lattice, own, n, sweep, y, colour, j);
      j += GROUP;
    } else {
      uint32_t end = whole ? j + GROUP : half;
      UpdateScalar(lattice, own, n, sweep, y, colour, j, end);
      j = end;
    }
  }
}
#endif

void IsingLatticeUpdate(IsingLattice* lattice, uint32_t sweep, int colour) {
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint8_t* own = IsingLatticeRow(lattice, colour, row);
    Neighbours n = NeighboursOf(lattice, colour, row);
    uint32_t y = lattice->firstRow + row - 1;
#if defined(__x86_64__) || defined(__i386__)
    if (lattice->vector) {
      UpdateRowVector(lattice, own, n, sweep, y, colour);
      continue;
    }
#endif
    UpdateScalar(lattice, own, n, sweep, y, colour, 0, lattice->half);
  }
}

// Bonds around the entries [begin, end) of one row of colour 0 (the sum of -s s' over them) and
// the up spins of both colours there. The side neighbour of each entry is `side` entries on;
// `wrap` takes its index modulo the row for the entries at either end.
static void MeasureRange(const uint8_t* own, const uint8_t* other, const Neighbours& n,
                         uint32_t half, uint32_t begin, uint32_t end, bool wrap, int64_t* bonds,
                         int64_t* up) {
  int64_t rowBonds = 0, rowUp = 0;
  for (uint32_t j = begin; j < end; ++j) {
    uint32_t sideIndex = wrap ? (j + half + n.side) % half : j + n.side;
    int neighboursUp = n.above[j] + n.below[j] + n.same[j] + n.same[sideIndex];
    int s = own[j];
    // Aligned neighbours: the up ones around an up spin, the others around a down one.
    int aligned = 4 - neighboursUp + s * (2 * neighboursUp - 4);
    rowBonds += 4 - 2 * aligned;
    rowUp += s + other[j];
  }
  *bonds += rowBonds;
  *up += rowUp;
}

void IsingLatticeMeasure(const IsingLattice* lattice, int64_t* energy, int64_t* magnetisation) {
  int64_t bonds = 0, up = 0;
  uint32_t half = lattice->half;
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    const uint8_t* own = lattice->spins[0] + size_t(row) * half;
    const uint8_t* other = lattice->spins[1] + size_t(row) * half;
    Neighbours n = NeighboursOf(lattice, 0, row);
    // Every bond joins a site of colour 0 to one of colour 1: counting the bonds around the
    // sites of colour 0 counts each once.
    MeasureRange(own, other, n, half, 0, 1, true, &bonds, &up);
    if (half > 2) MeasureRange(own, other, n, half, 1, half - 1, false, &bonds, &up);
    if (half > 1) MeasureRange(own, other, n, half, half - 1, half, true, &bonds, &up);
  }
  *energy = bonds;
  *magnetisation = 2 * up - int64_t(lattice->rows) * lattice->size;
}

void IsingLatticeGetSites(const IsingLattice* lattice, uint8_t* sites) {
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint32_t y = lattice->firstRow + row - 1;
    for (uint32_t x = 0; x < lattice->size; ++x)
      *sites++ = lattice->spins[(x + y) & 1][size_t(row) * lattice->half + x / 2];
  }
}

void IsingLatticeSetSites(IsingLattice* lattice, const uint8_t* sites) {
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint32_t y = lattice->firstRow + row - 1;
    for (uint32_t x = 0; x < lattice->size; ++x)
      lattice->spins[(x + y) & 1][size_t(row) * lattice->half + x / 2] = *sites++ ? 1 : 0;
  }
}
