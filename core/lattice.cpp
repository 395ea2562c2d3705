// The checkerboard Metropolis sweep: once in plain code, site by site, and once multi-spin coded,
// 64 sites to a word with their acceptance decided bit-sliced, its random planes drawn a block at
// a time or, with AVX2, eight blocks (of four words) at once. All take the same random planes
// and make the same decisions.
#include "core/lattice.h"

#include <Random123/philox.h>
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

// Blocks of planes of a word: 32 planes, two to a block.
constexpr uint32_t BLOCKS = 16;

int IsingVectorAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
  return 0;
#endif
}

int IsingLatticeInit(IsingLattice* lattice, uint32_t size, uint32_t firstRow, uint32_t rows,
                     double temperature, uint64_t seed, int fast) {
  *lattice = IsingLattice{};
  lattice->size = size;
  lattice->half = size / 2;
  lattice->words = (lattice->half + 63) / 64;
  uint32_t last = lattice->half - 64 * (lattice->words - 1);
  lattice->lastMask = last == 64 ? ~uint64_t(0) : (uint64_t(1) << last) - 1;
  lattice->firstRow = firstRow;
  lattice->rows = rows;
  size_t words = size_t(rows + 2) * lattice->words;
  for (int c = 0; c < 2; ++c) {
    lattice->spins[c] = static_cast<uint64_t*>(std::malloc(words * sizeof(uint64_t)));
    if (lattice->spins[c] == nullptr) {
      IsingLatticeFree(lattice);
      return -1;
    }
    for (size_t i = 0; i < words; ++i)
      lattice->spins[c][i] =
          i % lattice->words == lattice->words - 1 ? lattice->lastMask : ~uint64_t(0);
  }
  lattice->side = static_cast<uint64_t*>(std::malloc(lattice->words * sizeof(uint64_t)));
  if (lattice->side == nullptr) {
    IsingLatticeFree(lattice);
    return -1;
  }
  // Three or four aligned neighbours: the flip costs 4 or 8. Fewer: it is always taken.
  for (int aligned = 3; aligned <= 4; ++aligned) {
    double probability = std::exp(-(4.0 * aligned - 8.0) / temperature);
    double scaled = std::floor(probability * 4294967296.0);
    lattice->threshold[aligned] = scaled >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(scaled);
    for (uint32_t k = 0; k < 32; ++k)
      lattice->planeMasks[aligned - 3][k] =
          -uint64_t((lattice->threshold[aligned] >> (31 - k)) & 1);
  }
  lattice->key[0] = uint32_t(seed);
  lattice->key[1] = uint32_t(seed >> 32);
  for (int round = 0; round < 10; ++round) {
    lattice->roundKeys[round][0] = lattice->key[0] + uint32_t(round) * PHILOX_W32_0;
    lattice->roundKeys[round][1] = lattice->key[1] + uint32_t(round) * PHILOX_W32_1;
  }
  lattice->code = !fast                    ? ISING_CODE_PLAIN
                  : IsingVectorAvailable() ? ISING_CODE_VECTOR
                                           : ISING_CODE_MULTISPIN;
  return 0;
}

void IsingLatticeFree(IsingLattice* lattice) {
  std::free(lattice->spins[0]);
  std::free(lattice->spins[1]);
  std::free(lattice->side);
  *lattice = IsingLattice{};
}

const char* IsingLatticeCodeName(const IsingLattice* lattice) {
  switch (lattice->code) {
    case ISING_CODE_VECTOR:
      return "multi-spin AVX2";
    case ISING_CODE_MULTISPIN:
      return "multi-spin";
    default:
      return "plain";
  }
}

uint64_t* IsingLatticeRow(IsingLattice* lattice, int colour, uint32_t row) {
  return lattice->spins[colour] + size_t(row) * lattice->words;
}

size_t IsingLatticeRowBytes(const IsingLattice* lattice) {
  return lattice->words * sizeof(uint64_t);
}

void IsingRandomPlanes(const uint32_t key[2], uint32_t sweep, uint32_t row, uint32_t word,
                       int colour, uint32_t block, uint64_t planes[2]) {
  philox4x32_ctr_t counter = {{sweep, row, word, (block << 1) | uint32_t(colour)}};
  philox4x32_key_t k = {{key[0], key[1]}};
  philox4x32_ctr_t out = philox4x32_R(10, counter, k);
  planes[0] = out.v[0] | uint64_t(out.v[1]) << 32;
  planes[1] = out.v[2] | uint64_t(out.v[3]) << 32;
}

// The rows around own row `row` of the colour opposite to `colour`, and the direction of the
// second neighbour in the same row.
struct Neighbours {
  const uint64_t* above;
  const uint64_t* same;
  const uint64_t* below;
  int side;  // -1 or +1
};

static Neighbours NeighboursOf(const IsingLattice* lattice, int colour, uint32_t row) {
  const uint64_t* other = lattice->spins[1 - colour];
  uint32_t y = lattice->firstRow + row - 1;
  Neighbours n;
  n.above = other + size_t(row - 1) * lattice->words;
  n.same = other + size_t(row) * lattice->words;
  n.below = other + size_t(row + 1) * lattice->words;
  n.side = ((y + colour) & 1) ? 1 : -1;
  return n;
}

// The side neighbours of a row's entries: entry j of `side` is entry j + n.side of `n.same`,
// around the row.
static void SideWords(const IsingLattice* lattice, const Neighbours& n, uint64_t* side) {
  const uint64_t* same = n.same;
  uint32_t words = lattice->words;
  uint32_t last = lattice->half - 64 * (words - 1);  // entries in the last word
  if (n.side > 0) {
    for (uint32_t w = 0; w + 1 < words; ++w) side[w] = (same[w] >> 1) | (same[w + 1] << 63);
    side[words - 1] = (same[words - 1] >> 1) | ((same[0] & 1) << (last - 1));
  } else {
    side[0] = (same[0] << 1) | ((same[words - 1] >> (last - 1)) & 1);
    for (uint32_t w = 1; w < words; ++w) side[w] = (same[w] << 1) | (same[w - 1] >> 63);
    side[words - 1] &= lattice->lastMask;
  }
}

// The sites of a word with three and with four of their neighbours aligned.
static inline void Classes(uint64_t s, uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                           uint64_t* three, uint64_t* four) {
  uint64_t x1 = ~(s ^ a), x2 = ~(s ^ b), x3 = ~(s ^ c), x4 = ~(s ^ d);
  uint64_t s1 = x1 ^ x2, c1 = x1 & x2, s2 = x3 ^ x4, c2 = x3 & x4;
  uint64_t low = s1 ^ s2, carry = s1 & s2;
  *four = c1 & c2;
  *three = low & (c1 ^ c2 ^ carry);
}

// The bit-sliced comparison of a word's sites with their thresholds.
struct Decision {
  uint64_t three, four;  // the classes of the sites that compare
  uint64_t undecided;    // sites whose number still equals their threshold's planes so far
  uint64_t below;        // sites whose number lies below their threshold
};

// Takes plane `k` (bit 31 - k of every site's number) into the decision.
static inline void ComparePlane(Decision* d, const IsingLattice* lattice, uint32_t k,
                                uint64_t plane) {
  uint64_t t = (d->three & lattice->planeMasks[0][k]) | (d->four & lattice->planeMasks[1][k]);
  d->below |= d->undecided & ~plane & t;
  d->undecided &= ~(plane ^ t);
}

// Decides a word with its planes drawn one block at a time.
static void DecideWord(const IsingLattice* lattice, uint32_t sweep, uint32_t y, uint32_t word,
                       int colour, Decision* d) {
  for (uint32_t block = 0; block < BLOCKS && d->undecided != 0; ++block) {
    uint64_t planes[2];
    IsingRandomPlanes(lattice->key, sweep, y, word, colour, block, planes);
    ComparePlane(d, lattice, 2 * block, planes[0]);
    ComparePlane(d, lattice, 2 * block + 1, planes[1]);
  }
}

// Updates own row `row` of `colour` in plain code, site by site.
static void UpdateRowPlain(IsingLattice* lattice, uint64_t* own, const Neighbours& n,
                           uint32_t sweep, uint32_t y, int colour) {
  const uint64_t* side = lattice->side;
  for (uint32_t w = 0; w < lattice->words; ++w) {
    uint64_t planes[2 * BLOCKS];
    bool drawn = false;
    uint32_t entries = w + 1 < lattice->words ? 64 : lattice->half - 64 * w;
    for (uint32_t i = 0; i < entries; ++i) {
      int s = (own[w] >> i) & 1;
      int up = int((n.above[w] >> i) & 1) + int((n.below[w] >> i) & 1) + int((n.same[w] >> i) & 1) +
               int((side[w] >> i) & 1);
      int aligned = s ? up : 4 - up;
      if (aligned >= 3) {
        if (!drawn) {
          for (uint32_t block = 0; block < BLOCKS; ++block)
            IsingRandomPlanes(lattice->key, sweep, y, w, colour, block, planes + 2 * block);
          drawn = true;
        }
        uint32_t number = 0;
        for (uint32_t k = 0; k < 32; ++k) number |= uint32_t((planes[k] >> i) & 1) << (31 - k);
        if (number >= lattice->threshold[aligned]) continue;
      }
      own[w] ^= uint64_t(1) << i;
    }
  }
}

// Updates own row `row` of `colour` multi-spin coded, planes a block at a time.
static void UpdateRowMultispin(IsingLattice* lattice, uint64_t* own, const Neighbours& n,
                               uint32_t sweep, uint32_t y, int colour) {
  const uint64_t* side = lattice->side;
  for (uint32_t w = 0; w < lattice->words; ++w) {
    uint64_t valid = w + 1 < lattice->words ? ~uint64_t(0) : lattice->lastMask;
    Decision d = {};
    Classes(own[w], n.above[w], n.below[w], n.same[w], side[w], &d.three, &d.four);
    d.undecided = (d.three | d.four) & valid;
    uint64_t cheap = ~(d.three | d.four);
    DecideWord(lattice, sweep, y, w, colour, &d);
    own[w] ^= (cheap | d.below) & valid;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define ISING_AVX2 __attribute__((target("avx2")))

// Philox4x32-10 of two counters for each of four words at once, the counters differing in
// their last word only (`last` and `last` + 2: blocks b and b + 1). Each 32-bit counter word
// lives in the low half of a 64-bit lane, where one multiplication gives both halves of its
// product; the high halves carry rubbish that no multiplication reads and the planes drop.
// The two chains are independent, so that the processor runs them side by side. The planes
// 2 b, 2 b + 1 (of block b) and 2 b + 2, 2 b + 3 (of block b + 1) of the four words go to
// planes[0 .. 3].
ISING_AVX2 static inline void PhiloxPair(const IsingLattice* lattice, __m256i c0, __m256i c1,
                                         __m256i c2, __m256i last, __m256i planes[4]) {
  const __m256i m0 = _mm256_set1_epi64x(int64_t(PHILOX_M4x32_0));
  const __m256i m1 = _mm256_set1_epi64x(int64_t(PHILOX_M4x32_1));
  __m256i a0 = c0, a1 = c1, a2 = c2, a3 = last;
  __m256i b0 = c0, b1 = c1, b2 = c2, b3 = _mm256_add_epi64(last, _mm256_set1_epi64x(2));
  for (int round = 0; round < 10; ++round) {
    __m256i k0 = _mm256_set1_epi32(int(lattice->roundKeys[round][0]));
    __m256i k1 = _mm256_set1_epi32(int(lattice->roundKeys[round][1]));
    __m256i pa0 = _mm256_mul_epu32(a0, m0), pa2 = _mm256_mul_epu32(a2, m1);
    __m256i pb0 = _mm256_mul_epu32(b0, m0), pb2 = _mm256_mul_epu32(b2, m1);
    a0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(pa2, 32), a1), k0);
    a2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(pa0, 32), a3), k1);
    a1 = pa2;
    a3 = pa0;
    b0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(pb2, 32), b1), k0);
    b2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(pb0, 32), b3), k1);
    b1 = pb2;
    b3 = pb0;
  }
  planes[0] = _mm256_blend_epi32(a0, _mm256_slli_epi64(a1, 32), 0xAA);
  planes[1] = _mm256_blend_epi32(a2, _mm256_slli_epi64(a3, 32), 0xAA);
  planes[2] = _mm256_blend_epi32(b0, _mm256_slli_epi64(b1, 32), 0xAA);
  planes[3] = _mm256_blend_epi32(b2, _mm256_slli_epi64(b3, 32), 0xAA);
}

// The sites of four words below their thresholds: per round blocks 2 r and 2 r + 1 of every
// word, planes 4 r .. 4 r + 3, the four words side by side, until every site is decided.
// `rows` and `words` hold each word's row and word in a 64-bit lane.
ISING_AVX2 static inline __m256i DecideFour(const IsingLattice* lattice, uint32_t sweep, int colour,
                                            __m256i rows, __m256i words, __m256i three,
                                            __m256i four, __m256i undecided) {
  const __m256i c0 = _mm256_set1_epi64x(sweep);
  const uint64_t* masks3 = lattice->planeMasks[0];
  const uint64_t* masks4 = lattice->planeMasks[1];
  __m256i below = _mm256_setzero_si256();
  for (uint32_t round = 0; round < BLOCKS / 2 && !_mm256_testz_si256(undecided, undecided);
       ++round) {
    __m256i last = _mm256_set1_epi64x(int64_t((4 * round) | uint32_t(colour)));
    __m256i planes[4];
    PhiloxPair(lattice, c0, rows, words, last, planes);
    for (uint32_t q = 0; q < 4; ++q) {
      uint32_t k = 4 * round + q;
      __m256i t = _mm256_or_si256(_mm256_and_si256(three, _mm256_set1_epi64x(int64_t(masks3[k]))),
                                  _mm256_and_si256(four, _mm256_set1_epi64x(int64_t(masks4[k]))));
      below =
          _mm256_or_si256(below, _mm256_and_si256(undecided, _mm256_andnot_si256(planes[q], t)));
      undecided = _mm256_andnot_si256(_mm256_xor_si256(planes[q], t), undecided);
    }
  }
  return below;
}

// Words waiting for their planes: up to four, from any rows of one colour and sweep.
struct Pending {
  uint64_t* target[4];
  uint32_t y[4], word[4];
  uint64_t three[4], four[4], need[4], cheap[4];
  int count;
};

// Decides the pending words and flips their sites.
ISING_AVX2 static void DecidePending(const IsingLattice* lattice, uint32_t sweep, int colour,
                                     Pending* p) {
  for (int i = p->count; i < 4; ++i) {
    p->three[i] = p->four[i] = p->need[i] = 0;
    p->y[i] = p->y[0];
    p->word[i] = p->word[0];
  }
  __m256i rows = _mm256_setr_epi64x(p->y[0], p->y[1], p->y[2], p->y[3]);
  __m256i words = _mm256_setr_epi64x(p->word[0], p->word[1], p->word[2], p->word[3]);
  __m256i below = DecideFour(lattice, sweep, colour, rows, words,
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->three)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->four)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->need)));
  alignas(32) uint64_t taken[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(taken), below);
  for (int i = 0; i < p->count; ++i) *p->target[i] ^= p->cheap[i] | taken[i];
  p->count = 0;
}

ISING_AVX2 static inline __m256i Load4(const uint64_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Four whole words of a row from `w`, side by side.
ISING_AVX2 static void UpdateFour(const IsingLattice* lattice, uint64_t* own, const Neighbours& n,
                                  uint32_t sweep, uint32_t y, int colour, uint32_t w) {
  __m256i s = Load4(own + w);
  const __m256i ones = _mm256_set1_epi64x(-1);
  __m256i x1 = _mm256_xor_si256(_mm256_xor_si256(s, Load4(n.above + w)), ones);
  __m256i x2 = _mm256_xor_si256(_mm256_xor_si256(s, Load4(n.below + w)), ones);
  __m256i x3 = _mm256_xor_si256(_mm256_xor_si256(s, Load4(n.same + w)), ones);
  __m256i x4 = _mm256_xor_si256(_mm256_xor_si256(s, Load4(lattice->side + w)), ones);
  __m256i s1 = _mm256_xor_si256(x1, x2), c1 = _mm256_and_si256(x1, x2);
  __m256i s2 = _mm256_xor_si256(x3, x4), c2 = _mm256_and_si256(x3, x4);
  __m256i four = _mm256_and_si256(c1, c2);
  __m256i three =
      _mm256_and_si256(_mm256_xor_si256(s1, s2),
                       _mm256_xor_si256(_mm256_xor_si256(c1, c2), _mm256_and_si256(s1, s2)));
  __m256i need = _mm256_or_si256(three, four);
  __m256i flip = _mm256_xor_si256(need, ones);
  if (!_mm256_testz_si256(need, need)) {
    __m256i rows = _mm256_set1_epi64x(y);
    __m256i words = _mm256_setr_epi64x(w, w + 1, w + 2, w + 3);
    flip =
        _mm256_or_si256(flip, DecideFour(lattice, sweep, colour, rows, words, three, four, need));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(own + w), _mm256_xor_si256(s, flip));
}

// Updates every own row of `colour`, multi-spin coded: four whole words side by side, and the
// rest (short rows, a row's partial last word) in fours gathered across rows.
ISING_AVX2 static void UpdateVector(IsingLattice* lattice, uint32_t sweep, int colour) {
  Pending pending;
  pending.count = 0;
  uint32_t whole = lattice->lastMask == ~uint64_t(0) ? lattice->words : lattice->words - 1;
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint64_t* own = IsingLatticeRow(lattice, colour, row);
    Neighbours n = NeighboursOf(lattice, colour, row);
    SideWords(lattice, n, lattice->side);
    uint32_t y = lattice->firstRow + row - 1;
    uint32_t w = 0;
    for (; w + 4 <= whole; w += 4) UpdateFour(lattice, own, n, sweep, y, colour, w);
    for (; w < lattice->words; ++w) {
      uint64_t valid = w + 1 < lattice->words ? ~uint64_t(0) : lattice->lastMask;
      uint64_t three, four;
      Classes(own[w], n.above[w], n.below[w], n.same[w], lattice->side[w], &three, &four);
      uint64_t need = (three | four) & valid;
      uint64_t cheap = ~(three | four) & valid;
      if (need == 0) {
        own[w] ^= cheap;
        continue;
      }
      int i = pending.count++;
      pending.target[i] = own + w;
      pending.y[i] = y;
      pending.word[i] = w;
      pending.three[i] = three;
      pending.four[i] = four;
      pending.need[i] = need;
      pending.cheap[i] = cheap;
      if (pending.count == 4) DecidePending(lattice, sweep, colour, &pending);
    }
  }
  if (pending.count > 0) DecidePending(lattice, sweep, colour, &pending);
}
#endif

void IsingLatticeUpdate(IsingLattice* lattice, uint32_t sweep, int colour) {
#if defined(__x86_64__) || defined(__i386__)
  if (lattice->code == ISING_CODE_VECTOR) {
    UpdateVector(lattice, sweep, colour);
    return;
  }
#endif
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint64_t* own = IsingLatticeRow(lattice, colour, row);
    Neighbours n = NeighboursOf(lattice, colour, row);
    SideWords(lattice, n, lattice->side);
    uint32_t y = lattice->firstRow + row - 1;
    if (lattice->code == ISING_CODE_MULTISPIN)
      UpdateRowMultispin(lattice, own, n, sweep, y, colour);
    else
      UpdateRowPlain(lattice, own, n, sweep, y, colour);
  }
}

void IsingLatticeMeasure(const IsingLattice* lattice, int64_t* energy, int64_t* magnetisation) {
  // Every bond joins a site of colour 0 to one of colour 1: counting the bonds around the sites
  // of colour 0 counts each once; each aligned bond adds -1, each other +1.
  int64_t aligned = 0, up = 0;
  uint32_t words = lattice->words;
  uint64_t* side = lattice->side;
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    const uint64_t* own = lattice->spins[0] + size_t(row) * words;
    const uint64_t* other = lattice->spins[1] + size_t(row) * words;
    Neighbours n = NeighboursOf(lattice, 0, row);
    SideWords(lattice, n, side);
    for (uint32_t w = 0; w < words; ++w) {
      uint64_t valid = w + 1 < words ? ~uint64_t(0) : lattice->lastMask;
      uint64_t s = own[w];
      aligned += __builtin_popcountll(~(s ^ n.above[w]) & valid) +
                 __builtin_popcountll(~(s ^ n.below[w]) & valid) +
                 __builtin_popcountll(~(s ^ n.same[w]) & valid) +
                 __builtin_popcountll(~(s ^ side[w]) & valid);
      up += __builtin_popcountll(s & valid) + __builtin_popcountll(other[w] & valid);
    }
  }
  int64_t bonds = 4 * int64_t(lattice->rows) * lattice->half;
  *energy = bonds - 2 * aligned;
  *magnetisation = 2 * up - int64_t(lattice->rows) * lattice->size;
}

void IsingLatticeGetSites(const IsingLattice* lattice, uint8_t* sites) {
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint32_t y = lattice->firstRow + row - 1;
    for (uint32_t x = 0; x < lattice->size; ++x) {
      const uint64_t* words = lattice->spins[(x + y) & 1] + size_t(row) * lattice->words;
      uint32_t j = x / 2;
      *sites++ = uint8_t((words[j / 64] >> (j % 64)) & 1);
    }
  }
}

void IsingLatticeSetSites(IsingLattice* lattice, const uint8_t* sites) {
  for (uint32_t row = 1; row <= lattice->rows; ++row) {
    uint32_t y = lattice->firstRow + row - 1;
    for (uint32_t x = 0; x < lattice->size; ++x) {
      uint64_t* words = lattice->spins[(x + y) & 1] + size_t(row) * lattice->words;
      uint32_t j = x / 2;
      uint64_t bit = uint64_t(1) << (j % 64);
      if (*sites++)
        words[j / 64] |= bit;
      else
        words[j / 64] &= ~bit;
    }
  }
}
