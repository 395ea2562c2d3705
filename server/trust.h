// What the server believes of a client before it gives or credits anything: that its user ID
// was issued by this project, that a name's passkey is the one it was bound with, that its
// address keeps to its rate, and that a result forwarded by another server of the project comes
// from one that holds the project's key.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/settings.h"

constexpr size_t TRUST_KEY_BYTES = 32;
constexpr size_t TRUST_SIGNATURE_BYTES = 32;
constexpr size_t PASSKEY_BYTES = 32;

// The key the project's servers share (the `project_key` setting), when one is set.
struct TrustKey {
  int set;
  uint8_t key[TRUST_KEY_BYTES];
};

// Readies the cryptography and reads `text` (empty, or 64 hexadecimal digits) into `key`: 0, or
// -1 after a message on standard error (the key itself is never printed).
int TrustStart(const char* text, TrustKey* key);

// A user ID made from `random`: low five bits clear (ID + machine ID names one machine), the top
// bit clear, and, with a key set, bits 5 to 36 a tag of the key over the rest, so that every
// server holding the key knows the ID as issued by the project.
uint64_t TrustMakeUserId(const TrustKey* key, uint64_t random);
// Whether `userId` carries a valid tag of the key (false without a key).
bool TrustUserIdTagged(const TrustKey* key, uint64_t userId);

// A 32-bit tag of the key over `length` bytes (the units a server of the project made carry
// one, so that every server holding the key knows them).
uint32_t TrustTag(const TrustKey* key, const void* data, size_t length);

// Whether a 32-byte passkey field carries a passkey (not all zero).
bool PasskeyCarried(const char* field);
// A salted password hash of the 32-byte passkey (libsodium's crypto_pwhash_str): 0, or -1.
int PasskeyHash(const char* passkey, std::string* hash);
// Whether the 32-byte passkey is the one `hash` was made of. Verdicts are remembered for the
// life of the process under a keyed digest of hash and passkey, so that an honest volunteer's
// results pay the password hash once.
bool PasskeyMatches(const std::string& hash, const char* passkey);

// The signature of `message` with the key (32 bytes; crypto_auth), and its check.
std::string TrustSign(const TrustKey* key, const std::string& message);
bool TrustVerify(const TrustKey* key, const std::string& message, const std::string& signature);

// Requests per address per minute: a bucket per address that fills at the rate and holds a
// minute's worth. Guarded by its own lock; the table is bounded by forgetting full buckets.
struct RateLimiter {
  std::mutex lock;
  struct Bucket {
    double tokens;
    int64_t lastMs;
  };
  std::unordered_map<uint32_t, Bucket> buckets;
};

// Whether one more request from `address` keeps to `perMinute` (0: always).
bool RateAllow(RateLimiter* limiter, uint32_t address, uint32_t perMinute, int64_t nowMs);
