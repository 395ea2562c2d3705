// Signed integers of any size, at the level that signature verification needs: 16-bit-digit
// multiplication, shift-and-subtract division and modular power (by Montgomery multiplication
// on 64-bit limbs when the modulus is odd). A cleared record is a valid
// zero. Results may be written into one of the operands. Storage that held a number is wiped
// before it is released.
#pragma once
#include <cstdint>

// The most words a number may hold.
constexpr uint32_t VARN_BIGNUM_MAX_WORDS = 67108862;
// The longest byte string, in bits, that VarnBignumFromBytes reads.
constexpr uint64_t VARN_BIGNUM_MAX_BYTE_BITS = 2147483584;

// A number: magnitude in 32-bit words, least significant first, and a sign.
struct VarnBignum {
  uint32_t* words;    // the magnitude
  uint32_t capacity;  // allocated words
  uint32_t used;      // words in use; 0 is the value zero
  int32_t negative;   // 1 when the value is negative
};

// All operations return 0 on success, -1 for a null argument or an allocation failure, unless
// stated otherwise.

// Clears a record.
int VarnBignumInit(VarnBignum* n);
// Wipes and releases its words and clears the record; null is ignored.
void VarnBignumFree(VarnBignum* n);
// Makes room for `words` words (new words are zero; storage never shrinks); -1 above the limit.
int VarnBignumGrow(VarnBignum* n, uint32_t words);
// destination = source; spare words of the destination become zero.
int VarnBignumCopy(VarnBignum* destination, const VarnBignum* source);
// n = value: one word with its magnitude (also for 0), the sign of `value`.
int VarnBignumSetInt(VarnBignum* n, int32_t value);
// Bits of the magnitude; 0 for zero or null.
uint32_t VarnBignumBitLength(const VarnBignum* n);
// Compares magnitudes only: -1, 0 or 1 (a null number counts as zero).
int VarnBignumCompare(const VarnBignum* a, const VarnBignum* b);
// result = a + b, signed.
int VarnBignumAdd(VarnBignum* result, const VarnBignum* a, const VarnBignum* b);
// result = a - b, signed.
int VarnBignumSubtract(VarnBignum* result, const VarnBignum* a, const VarnBignum* b);
// result = a * b (sign: exclusive-or of the signs).
int VarnBignumMultiply(VarnBignum* result, const VarnBignum* a, const VarnBignum* b);
// Quotient and remainder of a / b; either output may be null. A zero operand gives 0 and 0.
// When the signs differ both are negative and the remainder is corrected by b.
int VarnBignumDivide(VarnBignum* quotient, VarnBignum* remainder, const VarnBignum* a,
                     const VarnBignum* b);
// result = the remainder of a / b.
int VarnBignumModulus(VarnBignum* result, const VarnBignum* a, const VarnBignum* b);
// result = base^exponent mod modulus; 0 when base or modulus is 0 or the modulus is 1. Only the
// exponent's magnitude counts.
int VarnBignumModPower(VarnBignum* result, const VarnBignum* base, const VarnBignum* exponent,
                       const VarnBignum* modulus);
// n = the unsigned big-endian string of `bits` bits (a multiple of 8, at most
// VARN_BIGNUM_MAX_BYTE_BITS); -1 also for a bad length.
int VarnBignumFromBytes(VarnBignum* n, const uint8_t* bytes, uint64_t bits);
// Writes a non-negative n as exactly outBits/8 big-endian bytes, zeros in front; -1 when n is
// negative, has more than maxBits bits, or the widths are not multiples of 8 with
// maxBits <= outBits.
int VarnBignumToBytes(uint8_t* bytes, uint32_t outBits, uint32_t maxBits, const VarnBignum* n);
// n = n * 2^shift.
int VarnBignumShiftLeft(VarnBignum* n, uint32_t shift);
// n = n / 2 (magnitude).
int VarnBignumShiftRight1(VarnBignum* n);
// Sets bit `bit` of the magnitude.
int VarnBignumSetBit(VarnBignum* n, uint32_t bit);
