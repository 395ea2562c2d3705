// Core bundle verification and installation: nothing of a bundle is unpacked before its
// signature has been checked against the built-in key.
#pragma once
#include <cstdint>

#include "protocol/bundle.h"

// Checks the signature of the `length` bytes of a bundle at `bundle` against the key blob `key`
// (`keyLength` bytes): 0 valid; -1 (logged) otherwise.
int VerifyCoreBundleBytes(const uint8_t* bundle, uint64_t length, const uint8_t* key,
                          uint64_t keyLength);
// VerifyCoreBundleBytes of the bundle file with the built-in key.
int VerifyCoreBundle(const char* bundleFileName);
// Verifies the bundle, then unpacks its payload into `coreProgramName` (made executable) or into
// the file its signed name gives: 0; -1 (logged) otherwise. The payload is decompressed into a
// temporary file that replaces the target only when the bytes unpacked are the bytes signed, so
// an existing core program file is only ever replaced whole, by a verified one.
int InstallCore(const char* bundleFileName, const char* coreProgramName);
// InstallCore of a bundle in memory, verified against the key blob `key`; `bundleName` names it
// in the messages.
int InstallCoreBytes(const uint8_t* bundle, uint64_t length, const char* bundleName,
                     const char* coreProgramName, const uint8_t* key, uint64_t keyLength);
// The fingerprint of the built-in key (CoreKeyFingerprintOf), for the log.
void CoreKeyFingerprint(char* text, uint32_t size);
