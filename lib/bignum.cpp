// Signed integers of any size: the arithmetic that signature verification needs.
//
// Operations compute into a fresh record and then replace the result with it, so a result may
// be one of the operands. Every block that held a number is wiped before it is released. Zero
// top words are not counted wherever a magnitude is compared or used, so a value set from the
// integer 0 (which keeps its one word) behaves as every other zero.
#include "lib/bignum.h"

#include <cstring>

#include "lib/alloc.h"

namespace {

// Words of the magnitude without zero top words.
uint32_t Significant(const VarnBignum* n) {
  uint32_t used = n->used;
  while (used > 0 && n->words[used - 1] == 0) --used;
  return used;
}

// Drops zero top words; a zero is never negative.
void Normalize(VarnBignum* n) {
  n->used = Significant(n);
  if (n->used == 0) n->negative = 0;
}

void Wipe(void* block, uint64_t bytes) {
  if (block != nullptr) explicit_bzero(block, bytes);
}

// Frees `n`'s storage and moves `fresh` into it.
void Replace(VarnBignum* n, VarnBignum* fresh) {
  VarnBignumFree(n);
  *n = *fresh;
  *fresh = VarnBignum{};
}

int CompareWords(const uint32_t* a, uint32_t an, const uint32_t* b, uint32_t bn) {
  if (an != bn) return an < bn ? -1 : 1;
  for (uint32_t i = an; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// r = a + b over magnitudes (an >= bn); r has room for an + 1 words.
void AddWords(uint32_t* r, const uint32_t* a, uint32_t an, const uint32_t* b, uint32_t bn) {
  uint64_t carry = 0;
  for (uint32_t i = 0; i < an; ++i) {
    carry += uint64_t{a[i]} + (i < bn ? b[i] : 0);
    r[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  r[an] = static_cast<uint32_t>(carry);
}

// r = a - b over magnitudes, a >= b; r may be a.
void SubtractWords(uint32_t* r, const uint32_t* a, uint32_t an, const uint32_t* b, uint32_t bn) {
  uint32_t borrow = 0;
  uint32_t i = 0;
  for (; i < bn; ++i) {
    uint64_t t = uint64_t{a[i]} - b[i] - borrow;
    r[i] = static_cast<uint32_t>(t);
    borrow = static_cast<uint32_t>(t >> 63);
  }
  for (; i < an && (borrow != 0 || r != a); ++i) {
    uint64_t t = uint64_t{a[i]} - borrow;
    r[i] = static_cast<uint32_t>(t);
    borrow = static_cast<uint32_t>(t >> 63);
  }
}

bool IsZero(const VarnBignum* n) { return Significant(n) == 0; }

bool IsOne(const VarnBignum* n) { return Significant(n) == 1 && n->words[0] == 1; }

// result = a + b with b's sign taken as `bNegative`.
int AddSigned(VarnBignum* result, const VarnBignum* a, const VarnBignum* b, int32_t bNegative) {
  uint32_t an = Significant(a), bn = Significant(b);
  int32_t aNegative = a->negative != 0;
  VarnBignum t{};
  uint32_t larger = an > bn ? an : bn;
  if (VarnBignumGrow(&t, larger + 1) != 0) return -1;
  if (aNegative == bNegative) {
    if (an >= bn) {
      AddWords(t.words, a->words, an, b->words, bn);
    } else {
      AddWords(t.words, b->words, bn, a->words, an);
    }
    t.negative = aNegative;
  } else if (CompareWords(a->words, an, b->words, bn) >= 0) {
    SubtractWords(t.words, a->words, an, b->words, bn);
    t.negative = aNegative;
  } else {
    SubtractWords(t.words, b->words, bn, a->words, an);
    t.negative = bNegative;
  }
  t.used = larger + 1;
  Normalize(&t);
  Replace(result, &t);
  return 0;
}

// ---- Montgomery arithmetic for odd moduli, on 64-bit limbs (least significant first).

typedef unsigned __int128 Wide;

// The products' inner loops, unrolled: GCC does it at -O2 only when asked (a fifth of a
// signature check on 1,024-bit keys); clang unrolls them by itself.
#if defined(__GNUC__) && !defined(__clang__)
#define UNROLLED __attribute__((optimize("unroll-loops")))
#else
#define UNROLLED
#endif

// The largest modulus, in limbs, whose R^2 is kept for the next power (4,096 bits).
constexpr uint32_t kKeptSquareLimbs = 64;

// An odd modulus of `limbs` limbs with -n^-1 mod 2^64, and scratch room for one product.
struct Montgomery {
  uint64_t* n;
  uint64_t inverse;
  uint32_t limbs;
  uint64_t* scratch;  // 2 limbs + 2
};

// a >= b over `limbs` limbs.
bool AtLeast(const uint64_t* a, const uint64_t* b, uint32_t limbs) {
  for (uint32_t i = limbs; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// r = a - b over `limbs` limbs, ignoring a borrow out of the top; r may be a.
void SubtractLimbs(uint64_t* r, const uint64_t* a, const uint64_t* b, uint32_t limbs) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < limbs; ++i) {
    Wide t = Wide{a[i]} - b[i] - borrow;
    r[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
}

// r = a * b / 2^(64 limbs) mod n for a, b < n (operand scanning with the reduction folded in);
// r may be a or b.
UNROLLED void MontMultiply(const Montgomery* mont, uint64_t* r, const uint64_t* a,
                           const uint64_t* b) {
  uint32_t limbs = mont->limbs;
  const uint64_t* n = mont->n;
  uint64_t* t = mont->scratch;
  memset(t, 0, (uint64_t{limbs} + 2) * 8);
  for (uint32_t i = 0; i < limbs; ++i) {
    uint64_t ai = a[i];
    Wide c = 0;
    for (uint32_t j = 0; j < limbs; ++j) {
      c += Wide{ai} * b[j] + t[j];
      t[j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    c += t[limbs];
    t[limbs] = static_cast<uint64_t>(c);
    t[limbs + 1] = static_cast<uint64_t>(c >> 64);
    uint64_t q = t[0] * mont->inverse;
    c = (Wide{q} * n[0] + t[0]) >> 64;
    for (uint32_t j = 1; j < limbs; ++j) {
      c += Wide{q} * n[j] + t[j];
      t[j - 1] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    c += t[limbs];
    t[limbs - 1] = static_cast<uint64_t>(c);
    t[limbs] = t[limbs + 1] + static_cast<uint64_t>(c >> 64);
  }
  // t < 2n: one subtraction at most.
  if (t[limbs] != 0 || AtLeast(t, n, limbs)) {
    SubtractLimbs(r, t, n, limbs);
  } else {
    memcpy(r, t, uint64_t{limbs} * 8);
  }
}

// r = a^2 / 2^(64 limbs) mod n for a < n; r may be a. The square takes each cross product of
// two limbs once and doubles their sum, then the limbs' own squares are added and the whole is
// reduced limb by limb: about a quarter fewer products than a multiplication.
UNROLLED void MontSquare(const Montgomery* mont, uint64_t* r, const uint64_t* a) {
  uint32_t limbs = mont->limbs;
  const uint64_t* n = mont->n;
  uint64_t* t = mont->scratch;  // 2 limbs + 2
  memset(t, 0, (uint64_t{limbs} * 2 + 2) * 8);
  for (uint32_t i = 0; i + 1 < limbs; ++i) {
    Wide c = 0;
    for (uint32_t j = i + 1; j < limbs; ++j) {
      c += Wide{a[i]} * a[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    t[i + limbs] = static_cast<uint64_t>(c);
  }
  uint64_t shifted = 0;
  for (uint32_t k = 0; k < limbs * 2; ++k) {
    uint64_t top = t[k] >> 63;
    t[k] = (t[k] << 1) | shifted;
    shifted = top;
  }
  Wide c = 0;
  for (uint32_t i = 0; i < limbs; ++i) {
    Wide square = Wide{a[i]} * a[i];
    c += Wide{t[2 * i]} + static_cast<uint64_t>(square);
    t[2 * i] = static_cast<uint64_t>(c);
    c >>= 64;
    c += Wide{t[2 * i + 1]} + static_cast<uint64_t>(square >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  // t = a^2 < n^2; each step clears its lowest limb, the carry out of the top going along.
  uint64_t extra = 0;
  for (uint32_t i = 0; i < limbs; ++i) {
    uint64_t q = t[i] * mont->inverse;
    c = 0;
    for (uint32_t j = 0; j < limbs; ++j) {
      c += Wide{q} * n[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    c += Wide{t[i + limbs]} + extra;
    t[i + limbs] = static_cast<uint64_t>(c);
    extra = static_cast<uint64_t>(c >> 64);
  }
  // t / 2^(64 limbs) < 2n: one subtraction at most.
  const uint64_t* high = t + limbs;
  if (extra != 0 || AtLeast(high, n, limbs)) {
    SubtractLimbs(r, high, n, limbs);
  } else {
    memcpy(r, high, uint64_t{limbs} * 8);
  }
}

// x = 2x mod n for x < n.
void DoubleMod(const Montgomery* mont, uint64_t* x) {
  uint32_t limbs = mont->limbs;
  uint64_t carry = 0;
  for (uint32_t i = 0; i < limbs; ++i) {
    uint64_t top = x[i] >> 63;
    x[i] = (x[i] << 1) | carry;
    carry = top;
  }
  if (carry != 0 || AtLeast(x, mont->n, limbs)) SubtractLimbs(x, x, mont->n, limbs);
}

// r = 2^(128 limbs) mod n, which takes a number into Montgomery form by one multiplication.
// The Montgomery form of 2^k is 2^(64 limbs + k) mod n: doubling adds one to k, a Montgomery
// square doubles it. It starts from 2^(bits - 1) < n, doubles up to the form of 2^k0 for the
// leading seven bits k0 of 64 limbs, and squares (and doubles) along the remaining bits.
void MontSquareOfR(const Montgomery* mont, uint64_t* r, uint32_t modulusBits) {
  uint32_t limbs = mont->limbs;
  uint64_t target = uint64_t{limbs} * 64;
  int top = 63 - __builtin_clzll(target);  // at least 6
  int rest = top - 6;
  uint64_t k0 = target >> rest;
  memset(r, 0, uint64_t{limbs} * 8);
  r[(modulusBits - 1) / 64] = uint64_t{1} << ((modulusBits - 1) % 64);
  for (uint64_t k = modulusBits - 1; k < target + k0; ++k) DoubleMod(mont, r);
  for (int bit = rest; bit-- > 0;) {
    MontSquare(mont, r, r);
    if ((target >> bit) & 1) DoubleMod(mont, r);
  }
}

// -n0^-1 mod 2^64 for odd n0, by Newton's iteration (each step doubles the correct bits).
uint64_t NegativeInverse(uint64_t n0) {
  uint64_t x = n0;  // correct to 3 bits
  for (int i = 0; i < 5; ++i) x *= 2 - n0 * x;
  return 0 - x;
}

// result = base^exponent mod modulus for an odd modulus > 1, 0 <= base < modulus and an
// exponent of at least one bit.
int MontPower(VarnBignum* result, const VarnBignum* base, const VarnBignum* exponent,
              const VarnBignum* modulus) {
  uint32_t words = Significant(modulus);
  uint32_t limbs = (words + 1) / 2;
  // Modulus, product scratch, R^2, the base plain and in form, the accumulator, the constant 1.
  uint64_t area = uint64_t{limbs} * 8 + 2;
  // A key's modulus fits on the stack; larger ones are allocated.
  uint64_t onStack[kKeptSquareLimbs * 8 + 2];
  uint64_t* block =
      limbs <= kKeptSquareLimbs ? onStack : static_cast<uint64_t*>(VARN_ALLOC(area * 8));
  if (block == nullptr) return -1;
  memset(block, 0, area * 8);
  Montgomery mont{block, 0, limbs, block + limbs};
  uint64_t* square = mont.scratch + limbs * 2 + 2;
  uint64_t* plain = square + limbs;
  uint64_t* x = plain + limbs;
  uint64_t* acc = x + limbs;
  uint64_t* one = acc + limbs;
  for (uint32_t i = 0; i < words; ++i)
    mont.n[i / 2] |= uint64_t{modulus->words[i]} << (32 * (i % 2));
  uint32_t baseWords = Significant(base);
  for (uint32_t i = 0; i < baseWords; ++i) {
    plain[i / 2] |= uint64_t{base->words[i]} << (32 * (i % 2));
  }
  mont.inverse = NegativeInverse(mont.n[0]);
  one[0] = 1;
  // R^2 of the last modulus is kept: a key's signatures are checked one after another.
  thread_local struct {
    uint32_t limbs;
    uint64_t n[kKeptSquareLimbs];
    uint64_t square[kKeptSquareLimbs];
  } kept;
  uint64_t bytes = uint64_t{limbs} * 8;
  if (limbs <= kKeptSquareLimbs && kept.limbs == limbs && memcmp(kept.n, mont.n, bytes) == 0) {
    memcpy(square, kept.square, bytes);
  } else {
    MontSquareOfR(&mont, square, VarnBignumBitLength(modulus));
    if (limbs <= kKeptSquareLimbs) {
      kept.limbs = limbs;
      memcpy(kept.n, mont.n, bytes);
      memcpy(kept.square, square, bytes);
    }
  }
  MontMultiply(&mont, x, plain, square);
  // Left to right over the exponent's bits below the top one. The last step leaves the form:
  // a multiplication by the plain base does so by itself (the odd exponents of keys), else a
  // multiplication by 1.
  uint32_t bits = VarnBignumBitLength(exponent);
  if (bits == 1) {
    memcpy(acc, plain, bytes);
  } else {
    memcpy(acc, x, bytes);
    for (uint32_t i = bits - 1; i-- > 1;) {
      MontSquare(&mont, acc, acc);
      if ((exponent->words[i / 32] >> (i % 32)) & 1) MontMultiply(&mont, acc, acc, x);
    }
    MontSquare(&mont, acc, acc);
    MontMultiply(&mont, acc, acc, (exponent->words[0] & 1) != 0 ? plain : one);
  }
  VarnBignum r{};
  int status = VarnBignumGrow(&r, limbs * 2);
  if (status == 0) {
    for (uint32_t i = 0; i < limbs * 2; ++i) {
      r.words[i] = static_cast<uint32_t>(acc[i / 2] >> (32 * (i % 2)));
    }
    r.used = limbs * 2;
    Normalize(&r);
    Replace(result, &r);
  }
  Wipe(block, area * 8);
  if (block != onStack) VARN_FREE(block);
  return status;
}

}  // namespace

int VarnBignumInit(VarnBignum* n) {
  if (n == nullptr) return -1;
  *n = VarnBignum{};
  return 0;
}

void VarnBignumFree(VarnBignum* n) {
  if (n == nullptr) return;
  if (n->words != nullptr) {
    Wipe(n->words, uint64_t{n->capacity} * 4);
    VARN_FREE(n->words);
  }
  *n = VarnBignum{};
}

int VarnBignumGrow(VarnBignum* n, uint32_t words) {
  if (n == nullptr || words > VARN_BIGNUM_MAX_WORDS) return -1;
  if (words <= n->capacity) return 0;
  uint32_t* fresh = static_cast<uint32_t*>(VARN_ALLOC(uint64_t{words} * 4));
  if (fresh == nullptr) return -1;
  if (n->words != nullptr) {
    memcpy(fresh, n->words, uint64_t{n->capacity} * 4);
    Wipe(n->words, uint64_t{n->capacity} * 4);
    VARN_FREE(n->words);
  }
  n->words = fresh;
  n->capacity = words;
  return 0;
}

int VarnBignumCopy(VarnBignum* destination, const VarnBignum* source) {
  if (destination == nullptr || source == nullptr) return -1;
  if (destination == source) return 0;
  if (VarnBignumGrow(destination, source->used) != 0) return -1;
  if (source->used != 0) memcpy(destination->words, source->words, uint64_t{source->used} * 4);
  if (destination->capacity > source->used) {
    memset(destination->words + source->used, 0,
           uint64_t{destination->capacity - source->used} * 4);
  }
  destination->used = source->used;
  destination->negative = source->negative;
  return 0;
}

int VarnBignumSetInt(VarnBignum* n, int32_t value) {
  if (n == nullptr || VarnBignumGrow(n, 1) != 0) return -1;
  memset(n->words, 0, uint64_t{n->capacity} * 4);
  n->words[0] = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  n->used = 1;
  n->negative = value < 0;
  return 0;
}

uint32_t VarnBignumBitLength(const VarnBignum* n) {
  if (n == nullptr) return 0;
  uint32_t used = Significant(n);
  if (used == 0) return 0;
  return (used - 1) * 32 + (32 - static_cast<uint32_t>(__builtin_clz(n->words[used - 1])));
}

int VarnBignumCompare(const VarnBignum* a, const VarnBignum* b) {
  static const VarnBignum kZero{};
  if (a == nullptr) a = &kZero;
  if (b == nullptr) b = &kZero;
  return CompareWords(a->words, Significant(a), b->words, Significant(b));
}

int VarnBignumAdd(VarnBignum* result, const VarnBignum* a, const VarnBignum* b) {
  if (result == nullptr || a == nullptr || b == nullptr) return -1;
  return AddSigned(result, a, b, b->negative != 0);
}

int VarnBignumSubtract(VarnBignum* result, const VarnBignum* a, const VarnBignum* b) {
  if (result == nullptr || a == nullptr || b == nullptr) return -1;
  return AddSigned(result, a, b, b->negative == 0);
}

int VarnBignumMultiply(VarnBignum* result, const VarnBignum* a, const VarnBignum* b) {
  if (result == nullptr || a == nullptr || b == nullptr) return -1;
  uint32_t an = Significant(a), bn = Significant(b);
  VarnBignum t{};
  if (an == 0 || bn == 0) {
    Replace(result, &t);
    return 0;
  }
  if (uint64_t{an} + bn > VARN_BIGNUM_MAX_WORDS) return -1;
  // Both operands and the product in base 2^16, one digit per 32-bit entry, so that every
  // partial product with its carries fits in 32 bits.
  uint64_t ad = uint64_t{an} * 2, bd = uint64_t{bn} * 2, rd = ad + bd;
  uint64_t digitBytes = (ad + bd + rd) * 4;
  uint32_t* digits = static_cast<uint32_t*>(VARN_ALLOC(digitBytes));
  if (digits == nullptr) return -1;
  uint32_t* x = digits;
  uint32_t* y = digits + ad;
  uint32_t* r = y + bd;
  for (uint32_t i = 0; i < an; ++i) {
    x[2 * i] = a->words[i] & 0xFFFF;
    x[2 * i + 1] = a->words[i] >> 16;
  }
  for (uint32_t i = 0; i < bn; ++i) {
    y[2 * i] = b->words[i] & 0xFFFF;
    y[2 * i + 1] = b->words[i] >> 16;
  }
  if (x[ad - 1] == 0) --ad;
  if (y[bd - 1] == 0) --bd;
  for (uint64_t j = 0; j < bd; ++j) {
    uint32_t carry = 0;
    uint32_t bj = y[j];
    uint32_t* row = r + j;
    for (uint64_t i = 0; i < ad; ++i) {
      uint32_t t32 = x[i] * bj + row[i] + carry;
      row[i] = t32 & 0xFFFF;
      carry = t32 >> 16;
    }
    for (uint64_t i = ad; carry != 0; ++i) {
      uint32_t t32 = row[i] + carry;
      row[i] = t32 & 0xFFFF;
      carry = t32 >> 16;
    }
  }
  uint32_t words = an + bn;
  int status = VarnBignumGrow(&t, words);
  if (status == 0) {
    for (uint32_t i = 0; i < words; ++i) t.words[i] = r[2 * i] | (r[2 * i + 1] << 16);
    t.used = words;
    t.negative = (a->negative != 0) != (b->negative != 0);
    Normalize(&t);
    Replace(result, &t);
  }
  Wipe(digits, digitBytes);
  VARN_FREE(digits);
  return status;
}

int VarnBignumDivide(VarnBignum* quotient, VarnBignum* remainder, const VarnBignum* a,
                     const VarnBignum* b) {
  if (a == nullptr || b == nullptr) return -1;
  VarnBignum q{}, r{};
  uint32_t* table = nullptr;
  uint64_t tableWords = 0;
  int status = 0;
  uint32_t bn = Significant(b);
  if (!IsZero(a) && bn != 0) {
    status = VarnBignumCopy(&r, a);
    r.negative = 0;
    Normalize(&r);
    if (status == 0 && CompareWords(r.words, r.used, b->words, bn) >= 0) {
      // Shift and subtract: for k down to 0, when r >= |b|·2^k, set bit k of q and subtract.
      // |b|·2^k is |b| shifted by k % 32 bits (from a table of the 32 bit shifts) and then by
      // k / 32 whole words, which are zero and take no part in comparing or subtracting.
      uint32_t k = VarnBignumBitLength(a) - VarnBignumBitLength(b);
      uint32_t stride = bn + 1;
      tableWords = uint64_t{stride} * 32;
      table = static_cast<uint32_t*>(VARN_ALLOC(tableWords * 4));
      if (table == nullptr) status = -1;
      if (status == 0) status = VarnBignumGrow(&q, k / 32 + 1);
      uint32_t lengths[32];
      for (uint32_t bit = 0; status == 0 && bit < 32; ++bit) {
        uint32_t* shifted = table + uint64_t{stride} * bit;
        for (uint32_t j = 0; j <= bn; ++j) {
          uint32_t high = j < bn ? b->words[j] << bit : 0;
          uint32_t low = (bit != 0 && j > 0) ? b->words[j - 1] >> (32 - bit) : 0;
          shifted[j] = high | low;
        }
        lengths[bit] = shifted[bn] != 0 ? stride : bn;
      }
      for (uint32_t i = k + 1; status == 0 && i-- > 0;) {
        const uint32_t* d = table + uint64_t{stride} * (i % 32);
        uint32_t dn = lengths[i % 32], offset = i / 32;
        if (r.used < dn + offset) continue;
        if (r.used == dn + offset && CompareWords(r.words + offset, dn, d, dn) < 0) continue;
        q.words[i / 32] |= 1u << (i % 32);
        SubtractWords(r.words + offset, r.words + offset, r.used - offset, d, dn);
        Normalize(&r);
      }
      q.used = k / 32 + 1;
      Normalize(&q);
    }
    if (status == 0 && (a->negative != 0) != (b->negative != 0)) {
      q.negative = q.used != 0;
      // A remainder of zero stays zero: the divisor itself is never a remainder.
      if (r.used != 0) {
        r.negative = 1;
        status = b->negative != 0 ? VarnBignumSubtract(&r, &r, b) : VarnBignumAdd(&r, &r, b);
      }
    }
  }
  if (status == 0) {
    if (quotient != nullptr) Replace(quotient, &q);
    if (remainder != nullptr) Replace(remainder, &r);
  }
  if (table != nullptr) {
    Wipe(table, tableWords * 4);
    VARN_FREE(table);
  }
  VarnBignumFree(&q);
  VarnBignumFree(&r);
  return status;
}

int VarnBignumModulus(VarnBignum* result, const VarnBignum* a, const VarnBignum* b) {
  if (result == nullptr) return -1;
  return VarnBignumDivide(nullptr, result, a, b);
}

int VarnBignumModPower(VarnBignum* result, const VarnBignum* base, const VarnBignum* exponent,
                       const VarnBignum* modulus) {
  if (result == nullptr || base == nullptr || exponent == nullptr || modulus == nullptr) return -1;
  VarnBignum r{}, b{};
  int status = 0;
  if (IsZero(base) || IsZero(modulus) || IsOne(modulus)) {
    Replace(result, &r);
    return 0;
  }
  uint32_t bits = VarnBignumBitLength(exponent);
  if ((modulus->words[0] & 1) != 0 && base->negative == 0 && modulus->negative == 0 && bits > 0) {
    if (CompareWords(base->words, Significant(base), modulus->words, Significant(modulus)) < 0) {
      return MontPower(result, base, exponent, modulus);
    }
    status = VarnBignumModulus(&b, base, modulus);
    if (status == 0) status = MontPower(result, &b, exponent, modulus);
    VarnBignumFree(&b);
    return status;
  }
  status = VarnBignumSetInt(&r, 1);
  if (status == 0) status = VarnBignumCopy(&b, base);
  for (uint32_t i = 0; status == 0 && i < bits; ++i) {
    if ((exponent->words[i / 32] >> (i % 32)) & 1) {
      status = VarnBignumMultiply(&r, &r, &b);
      if (status == 0) status = VarnBignumModulus(&r, &r, modulus);
    }
    // The square after the top bit would not be used.
    if (status == 0 && i + 1 < bits) {
      status = VarnBignumMultiply(&b, &b, &b);
      if (status == 0) status = VarnBignumModulus(&b, &b, modulus);
    }
  }
  if (status == 0) Replace(result, &r);
  VarnBignumFree(&r);
  VarnBignumFree(&b);
  return status;
}

int VarnBignumFromBytes(VarnBignum* n, const uint8_t* bytes, uint64_t bits) {
  if (n == nullptr || (bytes == nullptr && bits != 0)) return -1;
  if (bits % 8 != 0 || bits > VARN_BIGNUM_MAX_BYTE_BITS) return -1;
  uint64_t length = bits / 8;
  uint32_t words = static_cast<uint32_t>((length + 3) / 4);
  VarnBignum t{};
  if (words != 0 && VarnBignumGrow(&t, words) != 0) return -1;
  for (uint64_t i = 0; i < length; ++i) {
    uint64_t place = length - 1 - i;  // byte position counted from the least significant
    t.words[place / 4] |= uint32_t{bytes[i]} << (8 * (place % 4));
  }
  t.used = words;
  Normalize(&t);
  Replace(n, &t);
  return 0;
}

int VarnBignumToBytes(uint8_t* bytes, uint32_t outBits, uint32_t maxBits, const VarnBignum* n) {
  if (bytes == nullptr || n == nullptr) return -1;
  if (outBits % 8 != 0 || maxBits % 8 != 0 || maxBits > outBits) return -1;
  if (n->negative != 0 && !IsZero(n)) return -1;
  if (VarnBignumBitLength(n) > maxBits) return -1;
  uint32_t length = outBits / 8;
  uint32_t used = Significant(n);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t place = length - 1 - i;
    bytes[i] =
        place / 4 < used ? static_cast<uint8_t>(n->words[place / 4] >> (8 * (place % 4))) : 0;
  }
  return 0;
}

int VarnBignumShiftLeft(VarnBignum* n, uint32_t shift) {
  if (n == nullptr) return -1;
  uint32_t used = Significant(n);
  if (used == 0) {
    Normalize(n);
    return 0;
  }
  uint32_t wordShift = shift / 32, bitShift = shift % 32;
  uint64_t words = uint64_t{used} + wordShift + 1;
  if (words > VARN_BIGNUM_MAX_WORDS || VarnBignumGrow(n, static_cast<uint32_t>(words)) != 0) {
    return -1;
  }
  uint32_t* w = n->words;
  for (uint32_t i = used + 1; i-- > 0;) {
    uint32_t high = i < used ? w[i] << bitShift : 0;
    uint32_t low = (bitShift != 0 && i > 0) ? w[i - 1] >> (32 - bitShift) : 0;
    w[i + wordShift] = high | low;
  }
  memset(w, 0, uint64_t{wordShift} * 4);
  n->used = static_cast<uint32_t>(words);
  Normalize(n);
  return 0;
}

int VarnBignumShiftRight1(VarnBignum* n) {
  if (n == nullptr) return -1;
  uint32_t used = Significant(n);
  uint32_t* w = n->words;
  for (uint32_t i = 0; i < used; ++i) {
    w[i] = (w[i] >> 1) | (i + 1 < used ? w[i + 1] << 31 : 0);
  }
  n->used = used;
  Normalize(n);
  return 0;
}

int VarnBignumSetBit(VarnBignum* n, uint32_t bit) {
  if (n == nullptr) return -1;
  uint32_t word = bit / 32;
  if (VarnBignumGrow(n, word + 1) != 0) return -1;
  n->words[word] |= 1u << (bit % 32);
  if (n->used < word + 1) n->used = word + 1;
  return 0;
}
