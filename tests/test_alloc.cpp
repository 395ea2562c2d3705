// Memory blocks, the tracked allocator, raw memory operations, bounded strings and UTF-8.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/alloc.h"
#include "lib/text.h"

namespace {

// Exercises the library's memory and text functions through their public calls and compares return
// codes, block contents and buffers with fixed expectations. AllZero is the helper with which the
// allocation tests check that fresh blocks arrive cleared. The tracked tests share one count of
// live records that outlasts a single test, so each reads it first, checks differences from that
// value, and must free what it allocated before the last comparison. The string and UTF-8 tests
// are mostly tables of inputs at a limit and just past it.
bool AllZero(const void* block, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < length; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Sizes go up to the next multiple of 16: 17 becomes 32, and 1000 becomes 1008, which is 63 times
// 16. Zero is refused, and so is VARN_MEM_LIMIT itself, so an accepted size has to lie below it.
TEST(Alloc, SizesAreRoundedZeroFilledAndBounded) {
  struct Case {
    uint64_t size;
    bool expect_block;
    size_t rounded;
  } cases[] = {
      {0, false, 0},
      {1, true, 16},
      {16, true, 16},
      {17, true, 32},
      {1000, true, 1008},
      {VARN_MEM_LIMIT, false, 0},
      {~uint64_t(0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = VarnAlloc(c.size);
    ASSERT_EQ(block != nullptr, c.expect_block);
    // Reached with null only when the case expects a refusal; the checks below need a real block.
    if (block == nullptr) continue;
    // The C library may hand out more than was asked for, so the rounded size is a lower bound and
    // not an exact value.
    EXPECT_GE(malloc_usable_size(block), c.rounded);
    // The padding counts too: a request for 17 bytes must have all 32 cleared.
    EXPECT_TRUE(AllZero(block, c.rounded));
    VarnFree(block);
  }
  VarnFree(nullptr);
}

TEST(Alloc, ReallocKeepsContentAndRefusesHugeSizes) {
  char* block = static_cast<char*>(VarnAlloc(10));
  ASSERT_NE(block, nullptr);
  // Nine letters and the terminator fill the ten requested bytes exactly, which lets the string
  // comparisons below stop inside the block.
  memcpy(block, "abcdefghi", 10);
  EXPECT_EQ(VarnRealloc(block, VARN_MEM_LIMIT), nullptr);  // refused, block untouched
  EXPECT_STREQ(block, "abcdefghi");
  block = static_cast<char*>(VarnRealloc(block, 5000));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abcdefghi");
  // 5000 rounds up to 5008, so growing follows the same multiple of 16 as a first allocation.
  EXPECT_GE(malloc_usable_size(block), 5008u);
  EXPECT_EQ(VarnRealloc(block, 0), nullptr);  // frees
  // With no old block the call acts as an allocation, zero fill included: 3 bytes give 16 cleared
  // ones.
  char* fresh = static_cast<char*>(VarnRealloc(nullptr, 3));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(AllZero(fresh, 16));
  VarnFree(fresh);
}

TEST(AllocTracked, RecordsOriginAndFollowsReallocation) {
  // Records of other tests may be alive in the same process, so only the change from this count
  // means anything.
  uint64_t before = VarnAllocTrackedCount();
  void* block = VarnAllocTracked(40, "lib/thing.cpp", 12);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllZero(block, 48));
  EXPECT_EQ(VarnAllocTrackedCount(), before + 1);
  VarnAllocInfo info;
  ASSERT_EQ(VarnAllocQuery(block, &info), 0);
  EXPECT_STREQ(info.alloc_file, "lib/thing.cpp");
  EXPECT_EQ(info.alloc_line, 12u);
  // The record holds the requested 40 bytes, although 48 were cleared for the block.
  EXPECT_EQ(info.size, 40u);
  EXPECT_STREQ(info.realloc_file, "");
  EXPECT_EQ(info.realloc_line, 0u);

  void* grown = VarnReallocTracked(block, 100000, "lib/other.cpp", 99);
  ASSERT_NE(grown, nullptr);
  // Growing carries the existing record over to the new address instead of adding a second one.
  EXPECT_EQ(VarnAllocTrackedCount(), before + 1);
  ASSERT_EQ(VarnAllocQuery(grown, &info), 0);
  // The place of the first allocation survives; the reallocation is noted beside it and only the
  // size is replaced.
  EXPECT_STREQ(info.alloc_file, "lib/thing.cpp");
  EXPECT_EQ(info.alloc_line, 12u);
  EXPECT_STREQ(info.realloc_file, "lib/other.cpp");
  EXPECT_EQ(info.realloc_line, 99u);
  EXPECT_EQ(info.size, 100000u);
  // The block may have grown in place, and then the old address is still the live one. Only after
  // a move must the old address be unknown to the tracker.
  if (grown != block) {
    EXPECT_EQ(VarnAllocQuery(block, &info), -1);
  }

  // A failed reallocation leaves the block and its record alone.
  EXPECT_EQ(VarnReallocTracked(grown, VARN_MEM_LIMIT, "x", 1), nullptr);
  ASSERT_EQ(VarnAllocQuery(grown, &info), 0);
  EXPECT_EQ(info.size, 100000u);

  // Size 0 frees the block and drops its record.
  EXPECT_EQ(VarnReallocTracked(grown, 0, "x", 2), nullptr);
  EXPECT_EQ(VarnAllocTrackedCount(), before);
}

TEST(AllocTracked, UntrackedBlocksAndFrees) {
  uint64_t before = VarnAllocTrackedCount();
  void* plain = VarnAlloc(8);
  VarnAllocInfo info;
  EXPECT_EQ(VarnAllocQuery(plain, &info), -1);
  // Reallocating an untracked block through the tracked call gives it a record. This call counts
  // as its origin, so the file and line land in the allocation fields and the reallocation fields
  // stay empty.
  void* adopted = VarnReallocTracked(plain, 64, "lib/adopt.cpp", 7);
  ASSERT_NE(adopted, nullptr);
  ASSERT_EQ(VarnAllocQuery(adopted, &info), 0);
  EXPECT_STREQ(info.alloc_file, "lib/adopt.cpp");
  EXPECT_EQ(info.alloc_line, 7u);
  EXPECT_STREQ(info.realloc_file, "");
  EXPECT_EQ(VarnFreeTracked(adopted), 0);
  EXPECT_EQ(VarnAllocTrackedCount(), before);

  // Plain realloc to 0 of a tracked block goes through the tracked free as well.
  void* tracked = VARN_ALLOC(5);
  ASSERT_NE(tracked, nullptr);
  ASSERT_EQ(VarnAllocQuery(tracked, &info), 0);
  // The macro records the line it is used on, three above this one. Adding or removing a line
  // between the two breaks the check.
  EXPECT_EQ(info.alloc_line, uint32_t(__LINE__ - 3));
  EXPECT_EQ(VarnRealloc(tracked, 0), nullptr);
  EXPECT_EQ(VarnAllocTrackedCount(), before);

  // A tracked block freed the plain way leaves no record behind.
  void* mixed = VARN_ALLOC(24);
  ASSERT_NE(mixed, nullptr);
  VarnFree(mixed);
  EXPECT_EQ(VarnAllocTrackedCount(), before);

  EXPECT_EQ(VarnFreeTracked(nullptr), 0);
  // A refused request must leave no record, which the unchanged count below confirms.
  EXPECT_EQ(VarnAllocTracked(0, "x", 1), nullptr);
  EXPECT_EQ(VarnAllocTrackedCount(), before);

  // Long file names are kept to 255 characters.
  std::string name(400, 'n');
  void* block = VarnAllocTracked(1, name.c_str(), 3);
  ASSERT_EQ(VarnAllocQuery(block, &info), 0);
  EXPECT_EQ(strlen(info.alloc_file), 255u);
  VarnFreeTracked(block);
}

// Four threads allocate, grow and free at once. Each keeps its blocks in its own vector, so the
// tracker's records are what they contend for, and a lost or doubled update would show in the
// final count.
TEST(AllocTracked, ThreadsShareTheTracker) {
  uint64_t before = VarnAllocTrackedCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; i++) {
        blocks.push_back(VARN_ALLOC(uint64_t(i % 100 + 1)));
        // The address may change on growth, so the entry just pushed is overwritten with the
        // returned pointer.
        if (i % 3 == 0) blocks.back() = VARN_REALLOC(blocks.back(), 300);
        // Every second round frees the oldest block. Of 2000 blocks 1000 go this way, and the
        // other 1000 are freed after the loop, so allocations and frees of different ages
        // interleave.
        if (i % 2 == 1) {
          VARN_FREE(blocks.front());
          blocks.erase(blocks.begin());
        }
      }
      for (void* block : blocks) VARN_FREE(block);
    });
  }
  // The count is settled only once all threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(VarnAllocTrackedCount(), before);
}

TEST(Mem, CopyHandlesOverlapAndRefusesBadArguments) {
  char forward[] = "0123456789";
  // Source and destination overlap by six bytes. A plain copy from the front would read bytes it
  // had already overwritten and give 0101010101.
  EXPECT_EQ(VarnMemCopy(forward + 2, forward, 8), 0);
  EXPECT_STREQ(forward, "0101234567");
  char backward[] = "0123456789";
  EXPECT_EQ(VarnMemCopy(backward, backward + 2, 8), 0);
  EXPECT_STREQ(backward, "2345678989");
  char same[] = "abc";
  EXPECT_EQ(VarnMemCopy(same, same, 3), 0);
  EXPECT_EQ(VarnMemCopy(same, "xyz", 0), 0);
  EXPECT_STREQ(same, "abc");
  EXPECT_EQ(VarnMemCopy(nullptr, same, 1), -1);
  EXPECT_EQ(VarnMemCopy(same, nullptr, 1), -1);
  // The length is refused before a byte is written, as the unchanged text below shows.
  EXPECT_EQ(VarnMemCopy(same, same + 1, VARN_MEM_LIMIT), -1);
  EXPECT_STREQ(same, "abc");
}

TEST(Mem, SetCompareAndPointerAddition) {
  uint8_t area[8] = {};
  EXPECT_EQ(VarnMemSet(area, 5, 0xAB), 0);
  EXPECT_EQ(area[4], 0xAB);
  // The byte just behind the five that were set shows that the fill stops in time.
  EXPECT_EQ(area[5], 0);
  EXPECT_EQ(VarnMemSet(nullptr, 1, 0), -1);
  EXPECT_EQ(VarnMemSet(area, VARN_MEM_LIMIT, 0), -1);

  const uint8_t a[] = {1, 2, 200};
  const uint8_t b[] = {1, 2, 100};
  // The result is the difference of the first unequal bytes taken as unsigned: 200 - 100 = 100,
  // where signed bytes would give -156. Equal pointers compare as 0 even when both are null or the
  // length is 0, while different pointers with length 0 or one null give -1.
  struct Case {
    const void* x;
    const void* y;
    uint64_t length;
    int expected;
  } cases[] = {
      {a, b, 3, 100}, {b, a, 3, -100}, {a, b, 2, 0},        {a, a, 3, 0},
      {a, b, 0, -1},  {a, a, 0, 0},    {nullptr, b, 3, -1}, {nullptr, nullptr, 3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VarnMemCompare(c.x, c.y, c.length), c.expected);

  EXPECT_EQ(VarnPtrAdd(area, 3), area + 3);
  EXPECT_EQ(VarnPtrAdd(nullptr, 3), nullptr);
  EXPECT_EQ(VarnPtrAdd(area, VARN_MEM_LIMIT), nullptr);
  // Four below the highest address: adding 4 just reaches the top, adding 5 would wrap round to 0
  // and is refused. The pointer is only computed with, not read through.
  void* top = reinterpret_cast<void*>(~uintptr_t(0) - 4);
  EXPECT_EQ(VarnPtrAdd(top, 4), reinterpret_cast<void*>(~uintptr_t(0)));
  EXPECT_EQ(VarnPtrAdd(top, 5), nullptr);
}

TEST(Str, LengthAndCopy) {
  EXPECT_EQ(VarnStrLen(nullptr), 0u);
  EXPECT_EQ(VarnStrLen("abc"), 3u);
  // With its terminator the first string fills the 64-byte buffer exactly; the second is one byte
  // too long.
  std::string fits(63, 'a'), too_long(64, 'b');
  char destination[64];
  memset(destination, 'z', sizeof destination);
  EXPECT_EQ(VarnStrCopy(destination, fits.c_str(), 64), 0);
  EXPECT_EQ(std::string(destination), fits);
  memset(destination, 'z', sizeof destination);
  EXPECT_EQ(VarnStrCopy(destination, too_long.c_str(), 64), -1);
  // A copy that does not fit is refused as a whole, with no shortened text left in the buffer.
  EXPECT_TRUE(std::all_of(destination, destination + 64, [](char c) { return c == 'z'; }));
  EXPECT_EQ(VarnStrCopy(destination, "", 1), 0);
  EXPECT_EQ(destination[0], 0);
  EXPECT_EQ(VarnStrCopy(destination, "a", 0), -1);
  EXPECT_EQ(VarnStrCopy(nullptr, "a", 4), -1);
  EXPECT_EQ(VarnStrCopy(destination, nullptr, 4), -1);
}

TEST(Str, Compare) {
  const char* text = "abc";
  // At most n characters count, and a terminator ends the comparison earlier, so the bytes after
  // the embedded zeros play no part. With n of 0, different pointers give -1 and the same pointer
  // gives 0.
  struct Case {
    const char* a;
    const char* b;
    uint64_t n;
    int sign;  // -1, 0, 1
  } cases[] = {
      {"abc", "abd", 2, 0},  {"abc", "abd", 3, -1},    {"abd", "abc", 3, 1},
      {"abc", "abd", 0, -1}, {text, text, 0, 0},       {"abc", "abc", 100, 0},
      {"ab", "abc", 10, -1}, {"ab\0x", "ab\0y", 4, 0}, {nullptr, "a", 1, -1},
      {"\x80", "a", 1, -1},  // bytes compare as signed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    int result = VarnStrCompare(c.a, c.b, c.n);
    // Reduces the result to its sign, as the table fixes only the direction.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  EXPECT_EQ(VarnStrCompare("abc", "abd", 3), 'c' - 'd');
}

TEST(Str, FindAndChar) {
  const char* kv = "k=v";
  const char* utf = "caf\xc3\xa9 \xe2\x82\xac";  // "café €"
  // A match must end before the limit, with one byte to spare: "=" at offset 1 ends at 2, so n = 3
  // finds it and n = 2 does not. An empty needle is not found, and "aab" shows that the search
  // resumes properly after a partial match.
  struct Case {
    const char* text;
    const char* needle;
    uint64_t n;
    int at;  // offset, -1 for not found
  } cases[] = {
      {kv, "=", 3, 1},      {kv, "=", 2, -1},  {kv, "=", 1, -1},      {kv, "=", 0, -1},
      {kv, "=v", 4, 1},     {kv, "=v", 3, -1}, {kv, "k=v", 4, 0},     {kv, "k=vv", 100, -1},
      {kv, "", 4, -1},      {"", "a", 4, -1},  {"aab", "ab", 100, 1}, {nullptr, "a", 4, -1},
      {kv, nullptr, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.needle ? c.needle : "(null)") + " n=" + std::to_string(c.n));
    const char* found = VarnStrFind(c.text, c.needle, c.n);
    EXPECT_EQ(found == nullptr ? -1 : int(found - c.text), c.at);
  }
  EXPECT_EQ(VarnStrChar(utf, 0xE9, 100), utf + 3);
  EXPECT_EQ(VarnStrChar(utf, 0xE9, 5), nullptr);  // the character would end past the limit
  EXPECT_EQ(VarnStrChar(utf, 0x20AC, 100), utf + 6);
  EXPECT_EQ(VarnStrChar(utf, 'f', 100), utf + 2);
  EXPECT_EQ(VarnStrChar(utf, 0, 100), nullptr);
  // A surrogate has no UTF-8 form, so there is nothing to search for.
  EXPECT_EQ(VarnStrChar(utf, 0xD800, 100), nullptr);
  char editable[] = "a=b";
  char* place = VarnStrChar(editable, '=', sizeof editable);
  ASSERT_NE(place, nullptr);
  *place = ':';
  EXPECT_STREQ(editable, "a:b");
}

TEST(Utf8, EncodesAndDecodesEveryLength) {
  struct Case {
    uint32_t code;
    const char* bytes;
  } cases[] = {
      {0x24, "\x24"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xFF, "\xc3\xbf"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    uint8_t out[4];
    int length = VarnUtf8Encode(c.code, out);
    // strlen can give the expected length because no encoding in the table contains a zero byte.
    ASSERT_EQ(length, int(strlen(c.bytes)));
    EXPECT_EQ(memcmp(out, c.bytes, size_t(length)), 0);
    uint32_t back = 0;
    // Up to four bytes are offered even for shorter codes, so the decoder must take the length
    // from the first byte and ignore the rest.
    EXPECT_EQ(VarnUtf8Decode(out, 4, &back), length);
    EXPECT_EQ(back, c.code);
    EXPECT_EQ(VarnUtf8Decode(out, uint64_t(length - 1), &back), 0);  // truncated
  }
  uint8_t out[4];
  EXPECT_EQ(VarnUtf8Encode(0xD800, out), 0);
  EXPECT_EQ(VarnUtf8Encode(0x110000, out), 0);
}

TEST(Utf8, RefusesInvalidSequences) {
  const char* invalid[] = {
      "\x80",              // lone continuation
      "\xc0\x80",          // overlong zero
      "\xe0\x80\xaf",      // overlong slash
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xc3\x28",          // bad continuation
      "\xff",              // never valid
  };
  for (const char* bytes : invalid) {
    uint32_t code;
    EXPECT_EQ(VarnUtf8Decode(reinterpret_cast<const uint8_t*>(bytes), strlen(bytes), &code), 0)
        << bytes;
  }
}

}  // namespace
