// bench/multispin_peer.h: the peer of the reference core's sweep in bench_core, written plainly
// and apart from the core: the checkerboard Metropolis sweep of the L x L torus, multi-spin
// coded (64 sites of one colour to a word), with random bit-planes from xoshiro256** compared
// bit-sliced against the acceptance thresholds from the top bit down, stopping as soon as every
// site of the word is decided. It shares no code with the core.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace peer {

class MultispinIsing {
 public:
  // L a multiple of 128, so that a row of one colour is whole words.
  MultispinIsing(uint32_t side, double temperature, uint64_t seed)
      : side_(side),
        words_(side / 128),
        spins_{std::vector<uint64_t>(size_t(side) * words_, ~0ull),
               std::vector<uint64_t>(size_t(side) * words_, ~0ull)} {
    for (int aligned = 3; aligned <= 4; ++aligned) {
      uint64_t t =
          uint64_t(std::floor(std::exp(-(4.0 * aligned - 8.0) / temperature) * 4294967296.0));
      for (int k = 0; k < 32; ++k) bits_[aligned - 3][k] = ((t >> (31 - k)) & 1) ? ~0ull : 0;
    }
    for (uint64_t& s : state_) {
      seed += 0x9e3779b97f4a7c15ull;  // splitmix64
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      s = z ^ (z >> 31);
    }
  }

  void Sweep() {
    for (int colour = 0; colour < 2; ++colour) HalfSweep(colour);
  }

  // Sum over bonds of -s s'.
  int64_t Energy() const {
    int64_t aligned = 0;
    for (uint32_t y = 0; y < side_; ++y)
      for (uint32_t w = 0; w < words_; ++w) {
        uint64_t s = Row(0, y)[w];
        uint64_t n[4];
        Neighbours(0, y, w, n);
        for (uint64_t x : n) aligned += __builtin_popcountll(~(s ^ x));
      }
    return 2 * int64_t(side_) * side_ - 2 * aligned;
  }

 private:
  const uint64_t* Row(int colour, uint32_t y) const {
    return spins_[colour].data() + size_t(y % side_) * words_;
  }
  uint64_t* Row(int colour, uint32_t y) { return spins_[colour].data() + size_t(y) * words_; }

  // The four neighbours of word w of row y, colour c: above, below, the same entry in the row,
  // and the entry one to the left (x even) or to the right.
  void Neighbours(int colour, uint32_t y, uint32_t w, uint64_t n[4]) const {
    const uint64_t* same = Row(1 - colour, y);
    n[0] = Row(1 - colour, y + side_ - 1)[w];
    n[1] = Row(1 - colour, y + 1)[w];
    n[2] = same[w];
    if ((y + colour) & 1) {  // entry j + 1
      n[3] = (same[w] >> 1) | (same[(w + 1) % words_] << 63);
    } else {  // entry j - 1
      n[3] = (same[w] << 1) | (same[(w + words_ - 1) % words_] >> 63);
    }
  }

  uint64_t Next() {  // xoshiro256**
    uint64_t* s = state_;
    uint64_t result = Rotate(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotate(s[3], 45);
    return result;
  }
  static uint64_t Rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  void HalfSweep(int colour) {
    for (uint32_t y = 0; y < side_; ++y) {
      uint64_t* own = Row(colour, y);
      for (uint32_t w = 0; w < words_; ++w) {
        uint64_t n[4];
        Neighbours(colour, y, w, n);
        uint64_t s = own[w];
        uint64_t a = ~(s ^ n[0]), b = ~(s ^ n[1]), c = ~(s ^ n[2]), d = ~(s ^ n[3]);
        // Bit-sliced count of the aligned neighbours: 3 and 4 cost energy.
        uint64_t ab = a ^ b, abCarry = a & b, cd = c ^ d, cdCarry = c & d;
        uint64_t four = abCarry & cdCarry;
        uint64_t three = (ab ^ cd) & (abCarry ^ cdCarry ^ (ab & cd));
        uint64_t open = three | four, below = 0;
        for (int k = 0; k < 32 && open; ++k) {
          uint64_t r = Next();
          uint64_t t = (three & bits_[0][k]) | (four & bits_[1][k]);
          below |= open & ~r & t;
          open &= ~(r ^ t);
        }
        own[w] = s ^ (~(three | four) | below);
      }
    }
  }

  uint32_t side_, words_;
  std::vector<uint64_t> spins_[2];
  uint64_t bits_[2][32];
  uint64_t state_[4];
};

}  // namespace peer
