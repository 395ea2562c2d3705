// The big-number operations against OpenSSL's BIGNUM as an oracle, on operands, signs and
// in-place use chosen by the input.
//
// Input: an operation byte, a flags byte (signs of a and b, result in place of a), then three
// length-prefixed operands a, b, c (one length byte each, big-endian magnitudes).
#include "lib/bignum.h"

#include <openssl/bn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Reader {
  const uint8_t* at;
  size_t left;
};

// The next length-prefixed operand (up to 255 bytes, or `limit` when smaller).
std::vector<uint8_t> Take(Reader* in, size_t limit) {
  if (in->left == 0) return {};
  size_t n = in->at[0];
  in->at++;
  in->left--;
  if (n > limit) n = limit;
  if (n > in->left) n = in->left;
  std::vector<uint8_t> bytes(in->at, in->at + n);
  in->at += n;
  in->left -= n;
  return bytes;
}

BIGNUM* Oracle(const std::vector<uint8_t>& bytes, bool negative) {
  BIGNUM* b = BN_bin2bn(bytes.data(), int(bytes.size()), nullptr);
  BN_set_negative(b, negative);
  return b;
}

void Load(VarnBignum* n, const std::vector<uint8_t>& bytes, bool negative) {
  if (VarnBignumFromBytes(n, bytes.data(), bytes.size() * 8) != 0) abort();
  if (n->used != 0) n->negative = negative;
}

// The oracle's view of a number, read from its words.
BIGNUM* View(const VarnBignum& n) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = n.used; i-- > 0;)
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(n.words[i] >> s));
  BIGNUM* b = BN_bin2bn(bytes.data(), int(bytes.size()), nullptr);
  BN_set_negative(b, n.negative);
  return b;
}

// A result must be normalised (no zero top word, zero never negative) and equal the oracle's.
void Expect(const VarnBignum& n, const BIGNUM* want) {
  if (n.used != 0 && n.words[n.used - 1] == 0) abort();
  if (n.used == 0 && n.negative) abort();
  BIGNUM* got = View(n);
  if (BN_cmp(got, want) != 0) abort();
  BN_free(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0] % 9, flags = data[1];
  Reader in{data + 2, size - 2};
  // Shift-and-subtract division costs a pass per bit of the quotient, and the modular power
  // two divisions per bit of the exponent: operands stay short enough for many runs a second
  // (the word and digit boundaries lie within them; the tests cover the large sizes).
  const size_t limit = op == 6 ? 40 : 96;
  std::vector<uint8_t> x = Take(&in, limit), y = Take(&in, op == 6 ? 4 : limit),
                       z = Take(&in, limit);
  bool xNegative = flags & 1, yNegative = (flags >> 1) & 1;
  const bool inPlace = (flags >> 2) & 1;
  if (op == 6) xNegative = yNegative = false;

  static BN_CTX* ctx = BN_CTX_new();
  VarnBignum a{}, b{}, c{}, r{}, q{};
  Load(&a, x, xNegative);
  Load(&b, y, yNegative);
  Load(&c, z, false);
  BIGNUM *ax = Oracle(x, xNegative && a.used != 0), *by = Oracle(y, yNegative && b.used != 0),
         *cz = Oracle(z, false), *want = BN_new(), *rest = BN_new();
  VarnBignum* out = inPlace ? &a : &r;

  switch (op) {
    case 0:
      if (VarnBignumAdd(out, &a, &b) != 0) abort();
      BN_add(want, ax, by);
      Expect(*out, want);
      break;
    case 1:
      if (VarnBignumSubtract(out, &a, &b) != 0) abort();
      BN_sub(want, ax, by);
      Expect(*out, want);
      break;
    case 2:
      if (VarnBignumMultiply(out, &a, inPlace ? &a : &b) != 0) abort();
      BN_mul(want, ax, inPlace ? ax : by, ctx);
      Expect(*out, want);
      break;
    case 3:
    case 4: {
      // Quotient and remainder of the magnitudes; when the signs differ the quotient is negated
      // and a non-zero remainder becomes |b| - remainder. A zero operand gives 0 and 0.
      BIGNUM *absA = BN_dup(ax), *absB = BN_dup(by);
      BN_set_negative(absA, 0);
      BN_set_negative(absB, 0);
      if (!BN_is_zero(absA) && !BN_is_zero(absB)) {
        BN_div(want, rest, absA, absB, ctx);
        if (BN_is_negative(ax) != BN_is_negative(by)) {
          BN_set_negative(want, 1);
          if (!BN_is_zero(rest)) BN_sub(rest, absB, rest);
        }
      }
      if (op == 3) {
        if (VarnBignumDivide(&q, out, &a, &b) != 0) abort();
        Expect(q, want);
      } else if (VarnBignumModulus(out, &a, &b) != 0) {
        abort();
      }
      Expect(*out, rest);
      BN_free(absA);
      BN_free(absB);
      break;
    }
    case 5:
      if (VarnBignumCompare(&a, &b) != (BN_ucmp(ax, by) > 0) - (BN_ucmp(ax, by) < 0)) abort();
      if (VarnBignumBitLength(&a) != uint32_t(BN_num_bits(ax))) abort();
      break;
    case 6:
      // The power of a modulus of 0 or 1 is 0, like that of base 0.
      if (VarnBignumModPower(out, &a, &b, &c) != 0) abort();
      if (BN_is_zero(cz) || BN_is_one(cz) || BN_is_zero(ax)) {
        BN_zero(want);
      } else {
        BN_mod_exp(want, ax, by, cz, ctx);
      }
      Expect(*out, want);
      break;
    case 7: {
      const uint32_t shift = y.empty() ? 0 : y[0];
      if (VarnBignumShiftLeft(&a, shift) != 0) abort();
      BN_lshift(want, ax, int(shift));
      Expect(a, want);
      if (VarnBignumShiftRight1(&a) != 0) abort();
      BN_rshift1(want, want);
      Expect(a, want);
      break;
    }
    case 8: {
      // Bytes out and back: exactly outBits/8 bytes with zeros in front, refused when too wide.
      const uint32_t outBytes = y.empty() ? 0 : y[0];
      std::vector<uint8_t> bytes(outBytes + 1, 0xA5);
      VarnBignum absolute{};
      Load(&absolute, x, false);
      const int status = VarnBignumToBytes(bytes.data(), outBytes * 8, outBytes * 8, &absolute);
      const bool fits = uint32_t(BN_num_bytes(ax)) <= outBytes;
      if ((status == 0) != fits) abort();
      if (bytes[outBytes] != 0xA5) abort();
      if (status == 0) {
        std::vector<uint8_t> padded(outBytes);
        BN_bn2binpad(ax, padded.data(), int(outBytes));
        if (outBytes > 0 && memcmp(padded.data(), bytes.data(), outBytes) != 0) abort();
      }
      if (VarnBignumToBytes(bytes.data(), 8, 8, &a) == 0 && a.negative) abort();
      VarnBignumFree(&absolute);
      break;
    }
  }
  VarnBignumFree(&a);
  VarnBignumFree(&b);
  VarnBignumFree(&c);
  VarnBignumFree(&r);
  VarnBignumFree(&q);
  BN_free(ax);
  BN_free(by);
  BN_free(cz);
  BN_free(want);
  BN_free(rest);
  return 0;
}
