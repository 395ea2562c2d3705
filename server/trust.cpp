// User ID tags, passkey hashes, signatures (libsodium) and the per-address rate limits.
#include "server/trust.h"

#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// In a user ID the tag fills bits 5 to 36, between the five clear low bits and the random bits,
// with bit 63 clear. The two masks must not overlap, because TrustMakeUserId joins the parts with
// an OR.
constexpr int ID_TAG_SHIFT = 5;
constexpr uint64_t ID_TAG_MASK = 0xFFFFFFFFull << ID_TAG_SHIFT;
constexpr uint64_t ID_RANDOM_MASK = 0x7FFFFFE000000000ull;  // bits 37 to 62

// The 32-bit tag of the ID's random bits.
uint32_t IdTag(const TrustKey* key, uint64_t userId) {
  uint8_t message[8];
  // Dropping the tag's own bits gives the same message for a bare random part and for a finished
  // ID, so making and checking agree.
  uint64_t random = userId & ID_RANDOM_MASK;
  // Highest byte first, whatever the machine's byte order, so servers sharing a key compute the
  // same tag.
  for (int i = 0; i < 8; i++) message[i] = static_cast<uint8_t>(random >> (56 - 8 * i));
  uint8_t mac[crypto_auth_BYTES];
  crypto_auth(mac, message, sizeof message, key->key);
  return static_cast<uint32_t>(mac[0]) << 24 | static_cast<uint32_t>(mac[1]) << 16 |
         static_cast<uint32_t>(mac[2]) << 8 | mac[3];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Remembered passkey verdicts, under a digest keyed with a key of this process.
std::mutex verdictLock;
// Guarded by verdictLock. The map's keys are raw digest bytes, so neither passkeys nor their
// hashes are held here.
std::unordered_map<std::string, bool> verdicts;
uint8_t verdictKey[crypto_generichash_KEYBYTES];
std::once_flag verdictKeyMade;
constexpr size_t VERDICTS_KEPT = 65536;

// Argon2id with 19 MiB and two passes (the least commonly advised for a server), at most four
// at once: each holds its memory while it runs.
constexpr unsigned long long HASH_PASSES = 2;
constexpr size_t HASH_MEMORY = 19 * 1024 * 1024;
std::mutex hashLock;
std::condition_variable hashFree;
int hashesRunning = 0;
constexpr int HASHES_AT_ONCE = 4;

// Holds one of the HASHES_AT_ONCE places for its lifetime. The destructor gives the place back on
// every way out of the scope, including the early return in PasskeyHash.
struct HashTurn {
  HashTurn() {
    std::unique_lock<std::mutex> hold(hashLock);
    hashFree.wait(hold, [] { return hashesRunning < HASHES_AT_ONCE; });
    hashesRunning++;
  }
  ~HashTurn() {
    std::lock_guard<std::mutex> hold(hashLock);
    hashesRunning--;
    hashFree.notify_one();
  }
};

}  // namespace

int TrustStart(const char* text, TrustKey* key) {
  // Cleared first, so that every failure and an empty text leave `set` at 0.
  memset(key, 0, sizeof *key);
  if (sodium_init() < 0) {
    fprintf(stderr, "clx-server: libsodium cannot start\n");
    return -1;
  }
  // Having no key is a valid setting and also returns 0, so callers must look at `set` as well as
  // the return value.
  if (text == nullptr || *text == '\0') return 0;
  // The exact length keeps the paired reads below inside the text.
  if (strlen(text) != 2 * TRUST_KEY_BYTES) {
    fprintf(stderr, "clx-server: project_key must be %zu hexadecimal digits\n",
            2 * TRUST_KEY_BYTES);
    return -1;
  }
  for (size_t i = 0; i < TRUST_KEY_BYTES; i++) {
    int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Wipes the digits decoded before the bad one, so no partial key stays behind.
      sodium_memzero(key, sizeof *key);
      fprintf(stderr, "clx-server: project_key must be %zu hexadecimal digits\n",
              2 * TRUST_KEY_BYTES);
      return -1;
    }
    // Two digits make a byte: "a3" gives 10 << 4 | 3, which is 163.
    key->key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  key->set = 1;
  return 0;
}

uint64_t TrustMakeUserId(const TrustKey* key, uint64_t random) {
  if (!key->set) return random & 0x7FFFFFFFFFFFFFE0ull;
  uint64_t id = random & ID_RANDOM_MASK;
  // Widened before the shift, or the tag's top bits would be lost: 0x80000001 becomes
  // 0x1000000020.
  return id | static_cast<uint64_t>(IdTag(key, id)) << ID_TAG_SHIFT;
}

bool TrustUserIdTagged(const TrustKey* key, uint64_t userId) {
  // The low five bits and the top bit are outside the tag's message, so a change in them would go
  // unnoticed without these tests.
  if (!key->set || (userId & 0x1F) != 0 || (userId >> 63) != 0 || (userId & ID_RANDOM_MASK) == 0)
    return false;
  return ((userId & ID_TAG_MASK) >> ID_TAG_SHIFT) == IdTag(key, userId);
}

// Does not look at `set`; callers check it first, as IsingMake and IsingIssued do.
uint32_t TrustTag(const TrustKey* key, const void* data, size_t length) {
  uint8_t mac[crypto_auth_BYTES];
  crypto_auth(mac, static_cast<const uint8_t*>(data), length, key->key);
  return static_cast<uint32_t>(mac[0]) << 24 | static_cast<uint32_t>(mac[1]) << 16 |
         static_cast<uint32_t>(mac[2]) << 8 | mac[3];
}

bool PasskeyCarried(const char* field) {
  for (size_t i = 0; i < PASSKEY_BYTES; i++)
    if (field[i] != '\0') return true;
  return false;
}

int PasskeyHash(const char* passkey, std::string* hash) {
  char out[crypto_pwhash_STRBYTES];
  HashTurn turn;
  if (crypto_pwhash_str_alg(out, passkey, PASSKEY_BYTES, HASH_PASSES, HASH_MEMORY,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return -1;
  hash->assign(out);
  return 0;
}

// Looks the pair up by digest and runs the slow password hash only on a miss. A name bound to a
// new hash gets a new digest, so an old verdict cannot answer for it.
bool PasskeyMatches(const std::string& hash, const char* passkey) {
  std::call_once(verdictKeyMade, [] { randombytes_buf(verdictKey, sizeof verdictKey); });
  uint8_t digest[crypto_generichash_BYTES];
  crypto_generichash_state state;
  crypto_generichash_init(&state, verdictKey, sizeof verdictKey, sizeof digest);
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(hash.data()), hash.size());
  // The passkey has a fixed length and comes last, so the boundary between hash and passkey is
  // never ambiguous.
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(passkey), PASSKEY_BYTES);
  crypto_generichash_final(&state, digest, sizeof digest);
  std::string remembered(reinterpret_cast<char*>(digest), sizeof digest);
  {
    // Released before the slow hash, so other lookups go on meanwhile. Two threads missing on the
    // same pair both compute it.
    std::lock_guard<std::mutex> hold(verdictLock);
    auto found = verdicts.find(remembered);
    if (found != verdicts.end()) return found->second;
  }
  bool matches;
  {
    HashTurn turn;
    matches = crypto_pwhash_str_verify(hash.c_str(), passkey, PASSKEY_BYTES) == 0;
  }
  std::lock_guard<std::mutex> hold(verdictLock);
  // Emptying the whole map bounds its memory and costs only repeated hashing.
  if (verdicts.size() >= VERDICTS_KEPT) verdicts.clear();
  verdicts[remembered] = matches;
  return matches;
}

std::string TrustSign(const TrustKey* key, const std::string& message) {
  uint8_t mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const uint8_t*>(message.data()), message.size(), key->key);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

bool TrustVerify(const TrustKey* key, const std::string& message, const std::string& signature) {
  // The size is tested first because crypto_auth_verify reads exactly crypto_auth_BYTES bytes of
  // signature.
  return key->set && signature.size() == crypto_auth_BYTES &&
         crypto_auth_verify(reinterpret_cast<const uint8_t*>(signature.data()),
                            reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                            key->key) == 0;
}

bool RateAllow(RateLimiter* limiter, uint32_t address, uint32_t perMinute, int64_t nowMs) {
  if (perMinute == 0) return true;
  std::lock_guard<std::mutex> hold(limiter->lock);
  // A full bucket is the same as none: forget them when the table grows.
  if (limiter->buckets.size() > 65536) {
    for (auto at = limiter->buckets.begin(); at != limiter->buckets.end();) {
      double refill = static_cast<double>(nowMs - at->second.lastMs) * perMinute / 60000.0;
      // At 60 per minute, a bucket left with 10 tokens 50 seconds ago has refilled to 60 and is
      // dropped; its address would start again with the same 60.
      at = at->second.tokens + refill >= perMinute ? limiter->buckets.erase(at) : ++at;
    }
  }
  auto found = limiter->buckets.find(address);
  if (found == limiter->buckets.end())
    found = limiter->buckets.emplace(address, RateLimiter::Bucket{double(perMinute), nowMs}).first;
  RateLimiter::Bucket& bucket = found->second;
  // Refill is worked out on demand, with fractions kept: at 60 per minute, 500 ms adds half a
  // token. A new bucket gains nothing here, as its time is `nowMs`.
  bucket.tokens += static_cast<double>(nowMs - bucket.lastMs) * perMinute / 60000.0;
  if (bucket.tokens > perMinute) bucket.tokens = perMinute;
  bucket.lastMs = nowMs;
  // A refused request takes no token, so retrying early does not delay the next allowed one.
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}
