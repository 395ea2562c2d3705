// Big numbers against OpenSSL's BIGNUM for random operands up to 4,096 bits, and the edge cases
// of the arithmetic: full 16-bit digits, division by zero, signs, byte conversions.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/alloc.h"
#include "lib/bignum.h"

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn NewBn() { return Bn(BN_new()); }

// The oracle's value of a number, read from its words directly.
Bn ToBn(const VarnBignum& n) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = n.used; i-- > 0;) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(n.words[i] >> s));
  }
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  BN_set_negative(b.get(), n.negative);
  return b;
}

// A number holding the oracle's value, built word by word.
void FromBn(VarnBignum* n, const BIGNUM* b) {
  std::vector<uint8_t> bytes(BN_num_bytes(b));
  BN_bn2bin(b, bytes.data());
  uint32_t words = static_cast<uint32_t>((bytes.size() + 3) / 4);
  VarnBignumFree(n);
  ASSERT_EQ(VarnBignumGrow(n, words), 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    size_t place = bytes.size() - 1 - i;
    n->words[place / 4] |= uint32_t{bytes[i]} << (8 * (place % 4));
  }
  n->used = words;
  n->negative = BN_is_negative(b) && !BN_is_zero(b);
}

std::string Text(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string t(s);
  OPENSSL_free(s);
  return t;
}

std::string Text(const VarnBignum& n) { return Text(ToBn(n).get()); }

// A random number of up to `bits` bits (sometimes of exactly that size, sometimes with runs of
// all-one or all-zero words), negative when `sign` allows and the coin says so.
Bn RandomBn(std::mt19937& rng, int bits, bool sign) {
  Bn b = NewBn();
  int size = rng() % 4 == 0 ? bits : static_cast<int>(rng() % (bits + 1));
  if (size > 0) BN_rand(b.get(), size, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  if (size > 64 && rng() % 4 == 0) {
    for (int i = 0; i < size / 2; ++i) BN_set_bit(b.get(), i);  // low half all ones
  }
  if (sign && rng() % 2 == 0) BN_set_negative(b.get(), 1);
  return b;
}

class Bignums : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = VarnAllocTrackedCount(); }
  void TearDown() override {
    for (VarnBignum* n : {&a, &b, &c, &d}) VarnBignumFree(n);
    EXPECT_EQ(VarnAllocTrackedCount(), blocks_);
    BN_CTX_free(ctx);
  }
  VarnBignum a{}, b{}, c{}, d{};
  BN_CTX* ctx = BN_CTX_new();
  std::mt19937 rng{42};
  uint64_t blocks_ = 0;
};

TEST_F(Bignums, AddSubtractMultiplyMatchOracle) {
  for (int round = 0; round < 300; ++round) {
    Bn x = RandomBn(rng, 4096, true), y = RandomBn(rng, 4096, true);
    FromBn(&a, x.get());
    FromBn(&b, y.get());
    Bn want = NewBn();
    ASSERT_EQ(VarnBignumAdd(&c, &a, &b), 0);
    BN_add(want.get(), x.get(), y.get());
    ASSERT_EQ(Text(c), Text(want.get())) << "add " << round;
    ASSERT_EQ(VarnBignumSubtract(&c, &a, &b), 0);
    BN_sub(want.get(), x.get(), y.get());
    ASSERT_EQ(Text(c), Text(want.get())) << "subtract " << round;
    ASSERT_EQ(VarnBignumMultiply(&c, &a, &b), 0);
    BN_mul(want.get(), x.get(), y.get(), ctx);
    ASSERT_EQ(Text(c), Text(want.get())) << "multiply " << round;
    ASSERT_TRUE(c.used == 0 || c.words[c.used - 1] != 0) << "zero top word kept";
    // Results may be written into an operand.
    ASSERT_EQ(VarnBignumMultiply(&a, &a, &a), 0);
    BN_sqr(want.get(), x.get(), ctx);
    ASSERT_EQ(Text(a), Text(want.get())) << "square in place " << round;
  }
}

TEST_F(Bignums, DivideMatchesOracleWithTheSignRules) {
  for (int round = 0; round < 300; ++round) {
    Bn x = RandomBn(rng, 4096, true), y = RandomBn(rng, round % 3 == 0 ? 64 : 4096, true);
    FromBn(&a, x.get());
    FromBn(&b, y.get());
    ASSERT_EQ(VarnBignumDivide(&c, &d, &a, &b), 0);
    // Quotient and remainder of the magnitudes; when the signs differ the quotient is negated
    // and a non-zero remainder becomes |b| - remainder.
    Bn ax(BN_dup(x.get())), ay(BN_dup(y.get())), q = NewBn(), r = NewBn();
    BN_set_negative(ax.get(), 0);
    BN_set_negative(ay.get(), 0);
    if (BN_is_zero(ax.get()) || BN_is_zero(ay.get())) {
      BN_zero(q.get());
      BN_zero(r.get());
    } else {
      BN_div(q.get(), r.get(), ax.get(), ay.get(), ctx);
      if (BN_is_negative(x.get()) != BN_is_negative(y.get())) {
        BN_set_negative(q.get(), 1);
        if (!BN_is_zero(r.get())) BN_sub(r.get(), ay.get(), r.get());
      }
    }
    ASSERT_EQ(Text(c), Text(q.get())) << "quotient " << round;
    ASSERT_EQ(Text(d), Text(r.get())) << "remainder " << round;
    ASSERT_EQ(VarnBignumModulus(&a, &a, &b), 0);
    ASSERT_EQ(Text(a), Text(r.get())) << "modulus in place " << round;
  }
}

TEST_F(Bignums, ModularPowerMatchesOracle) {
  // Odd moduli take Montgomery multiplication, even ones the division path, which is costly
  // with full-size exponents: those come at small sizes and few up to 2,048 bits; 4,096-bit
  // operands have short exponents like those of signatures. Odd word counts (1,056 and 4,000
  // bits) leave the top limb half empty; bases run from 0 to beyond the modulus.
  struct Case {
    int modulusBits, exponentBits, rounds, bottom;
  } cases[] = {{64, 64, 40, BN_RAND_BOTTOM_ANY},    {64, 64, 40, BN_RAND_BOTTOM_ODD},
               {1024, 1024, 2, BN_RAND_BOTTOM_ANY}, {1024, 1024, 10, BN_RAND_BOTTOM_ODD},
               {2048, 2048, 1, BN_RAND_BOTTOM_ANY}, {2048, 2048, 4, BN_RAND_BOTTOM_ODD},
               {4096, 17, 3, BN_RAND_BOTTOM_ANY},   {4096, 96, 2, BN_RAND_BOTTOM_ANY},
               {1056, 17, 20, BN_RAND_BOTTOM_ODD},  {4000, 4000, 2, BN_RAND_BOTTOM_ODD},
               {33, 200, 40, BN_RAND_BOTTOM_ODD},   {96, 65537, 10, BN_RAND_BOTTOM_ODD}};
  for (const Case& k : cases) {
    for (int round = 0; round < k.rounds; ++round) {
      Bn m = NewBn(), x = RandomBn(rng, k.modulusBits + 32, false), e = NewBn();
      BN_rand(m.get(), k.modulusBits, BN_RAND_TOP_ONE, k.bottom);
      if (k.exponentBits == 65537) {
        BN_set_word(e.get(), 65537);
      } else {
        BN_rand(e.get(), k.exponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
      }
      if (round == 1) BN_sub(x.get(), m.get(), BN_value_one());  // the largest base below it
      FromBn(&a, x.get());
      FromBn(&b, e.get());
      FromBn(&c, m.get());
      Bn want = NewBn();
      BN_mod_exp(want.get(), x.get(), e.get(), m.get(), ctx);
      ASSERT_EQ(VarnBignumModPower(&d, &a, &b, &c), 0);
      ASSERT_EQ(Text(d), Text(want.get())) << k.modulusBits << "/" << k.exponentBits;
      // Into the base itself.
      ASSERT_EQ(VarnBignumModPower(&a, &a, &b, &c), 0);
      ASSERT_EQ(Text(a), Text(want.get())) << k.modulusBits << "/" << k.exponentBits << " in place";
    }
  }
}

TEST_F(Bignums, ModularPowerEdgeCases) {
  struct Case {
    int base, exponent, modulus, result;
  } cases[] = {
      {0, 5, 7, 0},  {3, 5, 0, 0},
      {3, 5, 1, 0},  {3, 0, 7, 1},
      {3, 5, 7, 5},  {10, 1, 7, 3},
      {7, 3, 7, 0},  {2, 31, 2147483647, 1},
      {14, 3, 7, 0}, {6, 1, 7, 6},
      {3, -5, 7, 5}, {-3, 5, 8, 5},
      {5, 1, 3, 2},  {2147483646, 2, 2147483647, 1},
  };
  for (const Case& k : cases) {
    VarnBignumSetInt(&a, k.base);
    VarnBignumSetInt(&b, k.exponent);
    VarnBignumSetInt(&c, k.modulus);
    ASSERT_EQ(VarnBignumModPower(&d, &a, &b, &c), 0);
    VarnBignum want{};
    VarnBignumSetInt(&want, k.result);
    EXPECT_EQ(VarnBignumCompare(&d, &want), 0)
        << k.base << "^" << k.exponent << " mod " << k.modulus;
    VarnBignumFree(&want);
  }
}

TEST_F(Bignums, FullDigitsAndDivisionByZero) {
  // Every 16-bit half 0xFFFF: the largest partial products and carries.
  for (int words : {1, 2, 33, 128}) {
    Bn x = NewBn();
    BN_set_word(x.get(), 0);
    for (int i = 0; i < 32 * words; ++i) BN_set_bit(x.get(), i);
    FromBn(&a, x.get());
    ASSERT_EQ(VarnBignumMultiply(&c, &a, &a), 0);
    Bn want = NewBn();
    BN_sqr(want.get(), x.get(), ctx);
    EXPECT_EQ(Text(c), Text(want.get())) << words;
  }
  VarnBignumSetInt(&b, 0);
  VarnBignumSetInt(&c, 99);
  VarnBignumSetInt(&d, 99);
  ASSERT_EQ(VarnBignumDivide(&c, &d, &a, &b), 0);
  EXPECT_EQ(VarnBignumBitLength(&c), 0u);
  EXPECT_EQ(VarnBignumBitLength(&d), 0u);
  ASSERT_EQ(VarnBignumDivide(&c, nullptr, &b, &a), 0);  // zero divided, remainder omitted
  EXPECT_EQ(VarnBignumBitLength(&c), 0u);
  EXPECT_EQ(VarnBignumDivide(&c, &d, nullptr, &a), -1);
}

TEST_F(Bignums, SmallValuesSignsAndCompare) {
  VarnBignumSetInt(&a, INT_MIN);
  EXPECT_EQ(a.used, 1u);
  EXPECT_EQ(a.words[0], 0x80000000u);
  EXPECT_EQ(a.negative, 1);
  VarnBignumSetInt(&b, 0);
  EXPECT_EQ(b.used, 1u);  // keeps its one word
  EXPECT_EQ(VarnBignumBitLength(&b), 0u);
  VarnBignum zero{};
  EXPECT_EQ(VarnBignumCompare(&b, &zero), 0);
  VarnBignumSetInt(&c, -5);
  VarnBignumSetInt(&d, 5);
  EXPECT_EQ(VarnBignumCompare(&c, &d), 0);  // magnitudes only
  EXPECT_EQ(VarnBignumCompare(&a, &d), 1);
  EXPECT_EQ(VarnBignumCompare(&d, &a), -1);
  // -5 + 5 is a zero that is not negative.
  ASSERT_EQ(VarnBignumAdd(&c, &c, &d), 0);
  EXPECT_EQ(c.used, 0u);
  EXPECT_EQ(c.negative, 0);
  struct Case {
    int x, y, sum, difference, product;
  } cases[] = {{7, -9, -2, 16, -63}, {-7, -9, -16, 2, 63}, {-7, 9, 2, -16, -63}, {0, -3, -3, 3, 0}};
  for (const Case& k : cases) {
    VarnBignumSetInt(&a, k.x);
    VarnBignumSetInt(&b, k.y);
    VarnBignum want{};
    ASSERT_EQ(VarnBignumAdd(&c, &a, &b), 0);
    VarnBignumSetInt(&want, k.sum);
    EXPECT_EQ(Text(c), Text(want)) << k.x << "+" << k.y;
    ASSERT_EQ(VarnBignumSubtract(&c, &a, &b), 0);
    VarnBignumSetInt(&want, k.difference);
    EXPECT_EQ(Text(c), Text(want)) << k.x << "-" << k.y;
    ASSERT_EQ(VarnBignumMultiply(&c, &a, &b), 0);
    VarnBignumSetInt(&want, k.product);
    EXPECT_EQ(Text(c), Text(want)) << k.x << "*" << k.y;
    VarnBignumFree(&want);
  }
}

TEST_F(Bignums, DivisionSignRules) {
  // The quotient is that of the magnitudes, negated when the signs differ; the remainder is
  // then corrected by the divisor, except when it is zero.
  struct Case {
    int x, y, quotient, remainder;
  } cases[] = {{7, 2, 3, 1},   {-7, 2, -3, 1}, {7, -2, -3, 1}, {-7, -2, 3, 1}, {-6, 2, -3, 0},
               {6, -3, -2, 0}, {1, 5, 0, 1},   {-1, 5, 0, 4},  {5, 5, 1, 0}};
  for (const Case& k : cases) {
    VarnBignumSetInt(&a, k.x);
    VarnBignumSetInt(&b, k.y);
    ASSERT_EQ(VarnBignumDivide(&c, &d, &a, &b), 0);
    VarnBignum want{};
    VarnBignumSetInt(&want, k.quotient);
    EXPECT_EQ(Text(c), Text(want)) << k.x << "/" << k.y;
    VarnBignumSetInt(&want, k.remainder);
    EXPECT_EQ(Text(d), Text(want)) << k.x << "%" << k.y;
    VarnBignumFree(&want);
  }
}

TEST_F(Bignums, StorageGrowsCopiesAndShifts) {
  EXPECT_EQ(VarnBignumGrow(&a, VARN_BIGNUM_MAX_WORDS + 1), -1);
  ASSERT_EQ(VarnBignumGrow(&a, 3), 0);
  a.words[0] = 0x12345678;
  a.used = 1;
  ASSERT_EQ(VarnBignumGrow(&a, 10), 0);
  EXPECT_EQ(a.capacity, 10u);
  EXPECT_EQ(a.words[0], 0x12345678u);
  for (uint32_t i = 1; i < 10; ++i) EXPECT_EQ(a.words[i], 0u);
  ASSERT_EQ(VarnBignumGrow(&a, 2), 0);
  EXPECT_EQ(a.capacity, 10u);  // never shrinks

  // Copy into a larger record clears its spare words.
  ASSERT_EQ(VarnBignumGrow(&b, 8), 0);
  for (uint32_t i = 0; i < 8; ++i) b.words[i] = 0xFFFFFFFF;
  b.used = 8;
  ASSERT_EQ(VarnBignumCopy(&b, &a), 0);
  EXPECT_EQ(b.used, 1u);
  for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(b.words[i], 0u);

  for (uint32_t shift : {0u, 1u, 31u, 32u, 33u, 100u}) {
    ASSERT_EQ(VarnBignumCopy(&c, &a), 0);
    ASSERT_EQ(VarnBignumShiftLeft(&c, shift), 0);
    Bn want(BN_new());
    BN_lshift(want.get(), ToBn(a).get(), static_cast<int>(shift));
    EXPECT_EQ(Text(c), Text(want.get())) << shift;
    EXPECT_EQ(VarnBignumBitLength(&c), 29 + shift);
    for (uint32_t i = 0; i < shift; ++i) ASSERT_EQ(VarnBignumShiftRight1(&c), 0);
    EXPECT_EQ(Text(c), Text(a));
  }
  VarnBignumFree(&d);
  ASSERT_EQ(VarnBignumSetBit(&d, 70), 0);
  EXPECT_EQ(d.used, 3u);
  EXPECT_EQ(VarnBignumBitLength(&d), 71u);
}

TEST_F(Bignums, ByteConversions) {
  // Leading zero bytes are dropped; the value comes back in exactly the width asked for.
  const uint8_t bytes[] = {0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_EQ(VarnBignumFromBytes(&a, bytes, 80), 0);
  EXPECT_EQ(a.used, 2u);
  EXPECT_EQ(a.words[0], 0x02030405u);
  EXPECT_EQ(a.words[1], 0x01u);
  uint8_t out[16];
  memset(out, 0xAA, sizeof out);
  ASSERT_EQ(VarnBignumToBytes(out, 128, 40, &a), 0);
  const uint8_t wide[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(memcmp(out, wide, 16), 0);
  EXPECT_EQ(VarnBignumToBytes(out, 128, 32, &a), -1);  // 33 bits of value, 32 allowed
  EXPECT_EQ(VarnBignumToBytes(out, 32, 40, &a), -1);   // maxBits above outBits
  EXPECT_EQ(VarnBignumToBytes(out, 44, 40, &a), -1);   // not whole bytes
  EXPECT_EQ(VarnBignumFromBytes(&b, bytes, 12), -1);
  EXPECT_EQ(VarnBignumFromBytes(&b, bytes, VARN_BIGNUM_MAX_BYTE_BITS + 8), -1);
  ASSERT_EQ(VarnBignumFromBytes(&b, bytes, 40), 0);  // all zero
  EXPECT_EQ(b.used, 0u);
  memset(out, 0xAA, sizeof out);
  ASSERT_EQ(VarnBignumToBytes(out, 64, 8, &b), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0);
  VarnBignumSetInt(&c, -1);
  EXPECT_EQ(VarnBignumToBytes(out, 64, 64, &c), -1);

  for (int round = 0; round < 50; ++round) {
    Bn x = RandomBn(rng, 4096, false);
    std::vector<uint8_t> image(520);
    BN_bn2binpad(x.get(), image.data(), static_cast<int>(image.size()));
    ASSERT_EQ(VarnBignumFromBytes(&a, image.data(), image.size() * 8), 0);
    EXPECT_EQ(Text(a), Text(x.get()));
    std::vector<uint8_t> back(520);
    ASSERT_EQ(VarnBignumToBytes(back.data(), 520 * 8, 4096, &a), 0);
    EXPECT_EQ(back, image);
  }
}

}  // namespace
