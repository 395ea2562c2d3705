// Ring buffer: growth, wrap-around, queue and stack order, failures that leave it unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "lib/buffer.h"

namespace {

std::vector<uint8_t> Bytes(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::vector<uint8_t> Take(VarnBuffer* b, uint64_t n) {
  std::vector<uint8_t> out(n + 1, 0xEE);
  uint64_t got = VarnBufferTake(out.data(), n, b);
  EXPECT_LE(got, n);
  out.resize(got <= n ? got : 0);
  return out;
}

bool SameRecord(const VarnBuffer& a, const VarnBuffer& b) {
  return a.length == b.length && a.capacity == b.capacity && a.growthStep == b.growthStep &&
         a.writePosition == b.writePosition && a.readPosition == b.readPosition &&
         a.storage == b.storage && a.mode == b.mode;
}

TEST(Buffer, WrapAroundThenGrowKeepsQueueOrder) {
  VarnBuffer b{};
  ASSERT_EQ(VarnBufferInit(&b, 8, BUFFER_QUEUE, 8, nullptr, 0), 0);
  ASSERT_EQ(VarnBufferPut(&b, Bytes(1, 5).data(), 5), 0);
  EXPECT_EQ(Take(&b, 3), Bytes(1, 3));
  ASSERT_EQ(VarnBufferPut(&b, Bytes(10, 6).data(), 6), 0);
  EXPECT_EQ(b.length, 8u);
  EXPECT_EQ(b.capacity, 8u);
  EXPECT_EQ(b.readPosition, 3u);
  EXPECT_EQ(b.writePosition, 3u);
  std::vector<uint8_t> expected = {4, 5, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(Take(&b, 8), expected);

  // Empty with both positions at 3: ten bytes grow it to 16 and come back intact.
  ASSERT_EQ(VarnBufferPut(&b, Bytes(50, 10).data(), 10), 0);
  EXPECT_EQ(b.capacity, 16u);
  EXPECT_EQ(Take(&b, 10), Bytes(50, 10));
  EXPECT_EQ(VarnBufferLength(&b), 0u);
  VarnBufferFree(&b);
  EXPECT_TRUE(SameRecord(b, VarnBuffer{}));
}

TEST(Buffer, GrowthKeepsTheOrderOfHeldBytes) {
  // Puts (positive) and takes (negative) of numbered bytes; every take must return the next
  // numbers in order, and the storage ends at the capacity given.
  struct Case {
    const char* what;
    uint64_t capacity, step;
    std::vector<int> ops;
    uint64_t finalCapacity;
  } cases[] = {
      // Positions meet in the middle of a full buffer: growth must move the wrapped tail.
      {"full and wrapped", 8, 4, {8, -5, 5, 3, -11}, 12},
      // Filled exactly to its end, so the write position has wrapped to 0.
      {"exactly full", 4, 4, {4, 1, -5}, 8},
      {"wrapped, not full", 8, 8, {6, -4, 4, 7, -9}, 16},
      {"smallest multiple of the step that holds them", 4, 3, {3, -2, 20, -21}, 21},
  };
  for (const Case& c : cases) {
    VarnBuffer b{};
    ASSERT_EQ(VarnBufferInit(&b, c.capacity, BUFFER_QUEUE, c.step, nullptr, 0), 0);
    uint8_t put = 0, taken = 0;
    for (int op : c.ops) {
      if (op > 0) {
        ASSERT_EQ(VarnBufferPut(&b, Bytes(put, op).data(), op), 0) << c.what;
        put = static_cast<uint8_t>(put + op);
      } else {
        EXPECT_EQ(Take(&b, -op), Bytes(taken, -op)) << c.what;
        taken = static_cast<uint8_t>(taken - op);
      }
    }
    EXPECT_EQ(b.capacity, c.finalCapacity) << c.what;
    VarnBufferFree(&b);
  }
}

TEST(Buffer, FailuresLeaveTheBufferAsItWas) {
  VarnBuffer b{};
  ASSERT_EQ(VarnBufferInit(&b, 4, BUFFER_QUEUE, 0, nullptr, 0), 0);
  VarnBuffer before = b;
  EXPECT_EQ(VarnBufferPut(&b, Bytes(1, 5).data(), 5), -2);
  EXPECT_TRUE(SameRecord(b, before));
  EXPECT_EQ(VarnBufferInit(&b, 16, BUFFER_STACK, 4, nullptr, 0), -2);
  EXPECT_TRUE(SameRecord(b, before));

  ASSERT_EQ(VarnBufferPut(&b, Bytes(1, 3).data(), 3), 0);
  EXPECT_EQ(Take(&b, 10), Bytes(1, 3));
  VarnBufferFree(&b);

  // Growth that would pass the allocator's limit fails and keeps what is held.
  ASSERT_EQ(VarnBufferInit(&b, 4, BUFFER_QUEUE, 4, "abc", 3), 0);
  before = b;
  static const uint8_t kByte = 0;
  EXPECT_EQ(VarnBufferPut(&b, &kByte, 0x100000000ull), -1);
  EXPECT_TRUE(SameRecord(b, before));
  EXPECT_EQ(VarnBufferPut(&b, nullptr, 1), -1);
  EXPECT_EQ(Take(&b, 3), std::vector<uint8_t>({'a', 'b', 'c'}));
  VarnBufferFree(&b);
}

TEST(Buffer, ArgumentAndStateCodes) {
  VarnBuffer b{};
  uint8_t out[4];
  EXPECT_EQ(VarnBufferInit(nullptr, 4, BUFFER_QUEUE, 0, nullptr, 0), -4);
  EXPECT_EQ(VarnBufferInit(&b, 4, 0, 0, nullptr, 0), -3);
  EXPECT_EQ(VarnBufferInit(&b, 4, 3, 0, nullptr, 0), -3);
  EXPECT_EQ(b.mode, 0);
  EXPECT_EQ(VarnBufferPut(nullptr, "a", 1), -4);
  EXPECT_EQ(VarnBufferTake(out, 1, nullptr), 0u);
  EXPECT_EQ(VarnBufferTake(out, 1, &b), VARN_BUFFER_NOT_SET_UP);
  EXPECT_EQ(VarnBufferLength(nullptr), 0u);
  VarnBufferFree(nullptr);
  // Initial data that does not fit a fixed buffer: the append's result.
  EXPECT_EQ(VarnBufferInit(&b, 2, BUFFER_QUEUE, 0, "abc", 3), -2);
  EXPECT_EQ(b.mode, BUFFER_QUEUE);
  EXPECT_EQ(VarnBufferTake(out, 0, &b), 0u);
  VarnBufferFree(&b);
  // Initial data is appended and lies at the start of the storage.
  ASSERT_EQ(VarnBufferInit(&b, 0, BUFFER_QUEUE, 16, "head", 4), 0);
  EXPECT_EQ(memcmp(b.storage, "head", 4), 0);
  EXPECT_EQ(b.capacity, 16u);
  VarnBufferFree(&b);
}

TEST(Buffer, StackTakesNewestBlockInItsOrder) {
  VarnBuffer b{};
  ASSERT_EQ(VarnBufferInit(&b, 4, BUFFER_STACK, 4, nullptr, 0), 0);
  ASSERT_EQ(VarnBufferPut(&b, "ABC", 3), 0);
  ASSERT_EQ(VarnBufferPut(&b, "de", 2), 0);
  EXPECT_EQ(Take(&b, 2), std::vector<uint8_t>({'d', 'e'}));
  EXPECT_EQ(Take(&b, 3), std::vector<uint8_t>({'A', 'B', 'C'}));
  EXPECT_EQ(Take(&b, 3), std::vector<uint8_t>());
  VarnBufferFree(&b);
}

// Random appends and takes against a plain model, in both modes, with and without growth.
TEST(Buffer, RandomOperationsMatchModel) {
  std::mt19937 rng(7);
  for (int32_t mode : {BUFFER_QUEUE, BUFFER_STACK}) {
    for (uint64_t step : {0ull, 1ull, 5ull, 64ull}) {
      VarnBuffer b{};
      ASSERT_EQ(VarnBufferInit(&b, 13, mode, step, nullptr, 0), 0);
      std::deque<uint8_t> model;
      uint8_t next = 0;
      for (int op = 0; op < 3000; ++op) {
        if (rng() % 2 == 0) {
          std::vector<uint8_t> piece(rng() % 20);
          for (auto& c : piece) c = next++;
          int expected = (step == 0 && model.size() + piece.size() > 13) ? -2 : 0;
          ASSERT_EQ(VarnBufferPut(&b, piece.data(), piece.size()), expected);
          if (expected == 0) model.insert(model.end(), piece.begin(), piece.end());
        } else {
          uint64_t n = rng() % 24;
          std::vector<uint8_t> got = Take(&b, n);
          size_t k = n < model.size() ? n : model.size();
          std::vector<uint8_t> want;
          if (mode == BUFFER_QUEUE) {
            want.assign(model.begin(), model.begin() + k);
            model.erase(model.begin(), model.begin() + k);
          } else {
            want.assign(model.end() - k, model.end());
            model.erase(model.end() - k, model.end());
          }
          ASSERT_EQ(got, want) << "mode " << mode << " step " << step << " op " << op;
        }
        ASSERT_EQ(VarnBufferLength(&b), model.size());
        ASSERT_LE(b.length, b.capacity);
        if (step > 1 && b.capacity != 13) {
          ASSERT_EQ(b.capacity % step, 0u);
        }
      }
      VarnBufferFree(&b);
    }
  }
}

}  // namespace
