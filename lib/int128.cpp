// 128-bit integer arithmetic on two 64-bit halves.
#include "lib/int128.h"

#include <cmath>

namespace {

// The full 128-bit product of two 64-bit values, from 32-bit limbs.
VarnU128 Mul64(uint64_t a, uint64_t b) {
  uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Each of the three terms is below 2^32, so the sum cannot overflow, and its upper half is the
  // carry into r.hi. With a and b both 2^64 - 1, it is 0xFFFFFFFE + 1 + 1 = 2^32, giving carry 1
  // and r.lo 1.
  uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  VarnU128 r;
  r.lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
  r.hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  return r;
}

// Number of leading zero bits; 128 for zero.
uint32_t LeadingZeros(VarnU128 a) {
  // __builtin_clzll is undefined for 0, so each half is tested before it is counted.
  if (a.hi != 0) return uint32_t(__builtin_clzll(a.hi));
  if (a.lo != 0) return 64 + uint32_t(__builtin_clzll(a.lo));
  return 128;
}

int IsNegative(VarnS128 a) { return a.hi < 0; }

}  // namespace

VarnU128 VarnU128FromU32(uint32_t value) { return VarnU128{0, value}; }
VarnU128 VarnU128FromU64(uint64_t value) { return VarnU128{0, value}; }
VarnU128 VarnU128FromS32(int32_t value) {
  // The int64_t step extends the sign through lo, and hi repeats it: -1 sets all 128 bits.
  return VarnU128{value < 0 ? ~uint64_t(0) : 0, uint64_t(int64_t(value))};
}
VarnS128 VarnS128FromS32(int32_t value) { return VarnS128FromS64(value); }
VarnS128 VarnS128FromS64(int64_t value) { return VarnS128{value < 0 ? -1 : 0, uint64_t(value)}; }
VarnS128 VarnS128FromU128(VarnU128 value) { return VarnS128{int64_t(value.hi), value.lo}; }
VarnU128 VarnU128FromS128(VarnS128 value) { return VarnU128{uint64_t(value.hi), value.lo}; }

VarnU128 VarnU128Add(VarnU128 a, VarnU128 b) {
  VarnU128 r;
  r.lo = a.lo + b.lo;
  // An unsigned sum that wrapped is smaller than either operand, which reveals the carry out of
  // lo.
  r.hi = a.hi + b.hi + (r.lo < a.lo ? 1 : 0);
  return r;
}

VarnU128 VarnU128Neg(VarnU128 a) { return VarnU128Add(VarnU128Not(a), VarnU128{0, 1}); }
VarnU128 VarnU128Sub(VarnU128 a, VarnU128 b) { return VarnU128Add(a, VarnU128Neg(b)); }

VarnU128 VarnU128Mul(VarnU128 a, VarnU128 b) {
  VarnU128 r = Mul64(a.lo, b.lo);
  // The cross products weigh 2^64, so only their low 64 bits fit in hi; a.hi * b.hi weighs 2^128
  // and drops out.
  r.hi += a.hi * b.lo + a.lo * b.hi;
  return r;
}

VarnS128 VarnS128Add(VarnS128 a, VarnS128 b) {
  // Going through the unsigned type makes overflow wrap, where signed addition would be undefined.
  return VarnS128FromU128(VarnU128Add(VarnU128FromS128(a), VarnU128FromS128(b)));
}
VarnS128 VarnS128Sub(VarnS128 a, VarnS128 b) {
  return VarnS128FromU128(VarnU128Sub(VarnU128FromS128(a), VarnU128FromS128(b)));
}
VarnS128 VarnS128Neg(VarnS128 a) { return VarnS128FromU128(VarnU128Neg(VarnU128FromS128(a))); }

VarnU128 VarnU128DivMod(VarnU128 a, VarnU128 b, VarnU128* remainder) {
  VarnU128 quotient{0, 0};
  VarnU128 rest = a;
  // Past this test a is not zero and has no more leading zeros than b, so shift cannot wrap below
  // 0.
  if ((b.hi | b.lo) != 0 && !VarnU128Less(a, b)) {
    uint32_t shift = LeadingZeros(b) - LeadingZeros(a);
    // Lines up the top bits of b and a, losing none of b. For 13 / 3, shift is 2 and the divisor
    // runs 12, 6, 3: the quotient bits are 1, 0, 0, giving 4 with rest 1.
    VarnU128 divisor = VarnU128Shl(b, shift);
    for (uint32_t i = 0; i <= shift; i++) {
      quotient = VarnU128Shl(quotient, 1);
      if (!VarnU128Less(rest, divisor)) {
        rest = VarnU128Sub(rest, divisor);
        quotient.lo |= 1;
      }
      divisor = VarnU128Shr(divisor, 1);
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

VarnU128 VarnU128Div(VarnU128 a, VarnU128 b) { return VarnU128DivMod(a, b, nullptr); }

VarnU128 VarnU128Mod(VarnU128 a, VarnU128 b) {
  VarnU128 remainder;
  VarnU128DivMod(a, b, &remainder);
  return remainder;
}

VarnS128 VarnS128Div(VarnS128 a, VarnS128 b) {
  int negative = IsNegative(a) != IsNegative(b);
  // Divides magnitudes, then restores the sign: -7 / 2 gives -3. Negating -2^127 returns the same
  // bits, which read unsigned are the right magnitude, 2^127.
  VarnU128 x = VarnU128FromS128(IsNegative(a) ? VarnS128Neg(a) : a);
  VarnU128 y = VarnU128FromS128(IsNegative(b) ? VarnS128Neg(b) : b);
  VarnU128 q = VarnU128Div(x, y);
  return VarnS128FromU128(negative ? VarnU128Neg(q) : q);
}

VarnU128 VarnU128And(VarnU128 a, VarnU128 b) { return VarnU128{a.hi & b.hi, a.lo & b.lo}; }
VarnU128 VarnU128Or(VarnU128 a, VarnU128 b) { return VarnU128{a.hi | b.hi, a.lo | b.lo}; }
VarnU128 VarnU128Not(VarnU128 a) { return VarnU128{~a.hi, ~a.lo}; }

VarnU128 VarnU128Shl(VarnU128 a, uint32_t bits) {
  if (bits >= 128) return VarnU128{0, 0};
  if (bits >= 64) return VarnU128{a.lo << (bits - 64), 0};
  // Without this return, the next line would shift a.lo by 64, which is undefined.
  if (bits == 0) return a;
  return VarnU128{(a.hi << bits) | (a.lo >> (64 - bits)), a.lo << bits};
}

VarnU128 VarnU128Shr(VarnU128 a, uint32_t bits) {
  if (bits >= 128) return VarnU128{0, 0};
  if (bits >= 64) return VarnU128{0, a.hi >> (bits - 64)};
  if (bits == 0) return a;
  return VarnU128{a.hi >> bits, (a.lo >> bits) | (a.hi << (64 - bits))};
}

VarnU128 VarnU128PostInc(VarnU128* value) {
  VarnU128 old = *value;
  *value = VarnU128Add(old, VarnU128{0, 1});
  return old;
}

int VarnU128Equal(VarnU128 a, VarnU128 b) { return a.hi == b.hi && a.lo == b.lo; }
int VarnU128Less(VarnU128 a, VarnU128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
int VarnU128Greater(VarnU128 a, VarnU128 b) { return VarnU128Less(b, a); }
int VarnS128Equal(VarnS128 a, VarnS128 b) { return a.hi == b.hi && a.lo == b.lo; }
// The signed high halves decide; on a tie the low halves compare unsigned, which also orders
// negatives: -2 has the smaller lo than -1.
int VarnS128Less(VarnS128 a, VarnS128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
int VarnS128Greater(VarnS128 a, VarnS128 b) { return VarnS128Less(b, a); }

uint64_t VarnU64DivMod(uint64_t a, uint64_t b, uint64_t* remainder) {
  uint64_t quotient = 0;
  uint64_t rest = a;
  if (b != 0 && a >= b) {
    // The same shift-and-subtract as VarnU128DivMod: 100 / 7 starts at 7 << 4 = 112 and ends with
    // quotient 14, rest 2.
    uint32_t shift = uint32_t(__builtin_clzll(b) - __builtin_clzll(a));
    uint64_t divisor = b << shift;
    for (uint32_t i = 0; i <= shift; i++) {
      quotient <<= 1;
      if (rest >= divisor) {
        rest -= divisor;
        quotient |= 1;
      }
      divisor >>= 1;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

int VarnDoubleIsNaN(double value) { return std::isnan(value) ? 1 : 0; }

int VarnDoubleIsInf(double value) {
  // Not-a-number leaves here with 0, so the sign test sees only infinities.
  if (!std::isinf(value)) return 0;
  return value > 0 ? 1 : -1;
}
