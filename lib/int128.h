// 128-bit two's-complement integers kept as two 64-bit halves, high half first in memory,
// and their arithmetic; also an unsigned 64-bit division and two tests on doubles.
#pragma once
#include <cstdint>

// Unsigned 128-bit integer: hi * 2^64 + lo.
struct VarnU128 {
  uint64_t hi;  // most significant half
  uint64_t lo;  // least significant half
};

// Signed 128-bit integer in two's complement; the sign lies in hi.
struct VarnS128 {
  int64_t hi;   // most significant half, signed
  uint64_t lo;  // least significant half
};

// Construction.
VarnU128 VarnU128FromU32(uint32_t value);
VarnU128 VarnU128FromU64(uint64_t value);
VarnU128 VarnU128FromS32(int32_t value);  // sign-extended
VarnS128 VarnS128FromS32(int32_t value);  // sign-extended
VarnS128 VarnS128FromS64(int64_t value);  // sign-extended
// The same 128 bits seen with the other signedness.
VarnS128 VarnS128FromU128(VarnU128 value);
VarnU128 VarnU128FromS128(VarnS128 value);

// Arithmetic modulo 2^128.
VarnU128 VarnU128Add(VarnU128 a, VarnU128 b);
VarnU128 VarnU128Sub(VarnU128 a, VarnU128 b);
VarnU128 VarnU128Mul(VarnU128 a, VarnU128 b);
VarnU128 VarnU128Neg(VarnU128 a);  // two's complement: not, then plus 1
VarnS128 VarnS128Add(VarnS128 a, VarnS128 b);
VarnS128 VarnS128Sub(VarnS128 a, VarnS128 b);
VarnS128 VarnS128Neg(VarnS128 a);
// Unsigned quotient of a by b, the remainder into *remainder when not null. A zero divisor
// gives quotient 0 and remainder a.
VarnU128 VarnU128DivMod(VarnU128 a, VarnU128 b, VarnU128* remainder);
VarnU128 VarnU128Div(VarnU128 a, VarnU128 b);
VarnU128 VarnU128Mod(VarnU128 a, VarnU128 b);
// Signed quotient, truncating toward zero (a zero divisor gives 0).
VarnS128 VarnS128Div(VarnS128 a, VarnS128 b);

// Bits; shifts by 128 or more give 0.
VarnU128 VarnU128And(VarnU128 a, VarnU128 b);
VarnU128 VarnU128Or(VarnU128 a, VarnU128 b);
VarnU128 VarnU128Not(VarnU128 a);
VarnU128 VarnU128Shl(VarnU128 a, uint32_t bits);
VarnU128 VarnU128Shr(VarnU128 a, uint32_t bits);  // logical

// Returns the old value and adds 1 to *value.
VarnU128 VarnU128PostInc(VarnU128* value);

// Comparisons: 1 when true, else 0.
int VarnU128Equal(VarnU128 a, VarnU128 b);
int VarnU128Less(VarnU128 a, VarnU128 b);
int VarnU128Greater(VarnU128 a, VarnU128 b);
int VarnS128Equal(VarnS128 a, VarnS128 b);
int VarnS128Less(VarnS128 a, VarnS128 b);
int VarnS128Greater(VarnS128 a, VarnS128 b);

// Unsigned 64-bit quotient of a by b, the remainder into *remainder when not null; a zero
// divisor gives quotient 0 and remainder a.
uint64_t VarnU64DivMod(uint64_t a, uint64_t b, uint64_t* remainder);

// 1 when value is not a number, else 0.
int VarnDoubleIsNaN(double value);
// +1 for positive infinity, -1 for negative infinity, 0 when finite or not a number.
int VarnDoubleIsInf(double value);
