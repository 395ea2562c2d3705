// Core bundle verification and installation: nothing of a bundle is unpacked before its
// signature has been checked against the built-in key.
#pragma once
#include <cstdint>

#include "protocol/bundle.h"

// Largest signature block the client accepts in a bundle (a signature blob is a few hundred
// bytes).
constexpr uint64_t CORE_BUNDLE_SIGNATURE_MAX = 65536;

// Checks the bundle's signature against the built-in key: 0 valid; -1 (logged) otherwise.
int VerifyCoreBundle(const char* bundleFileName);
// Verifies the bundle, then unpacks its payload into `coreProgramName` (made executable) or into
// the file its signed name gives: 0; -1 (logged) otherwise. An existing core program file is only
// ever replaced whole.
int InstallCore(const char* bundleFileName, const char* coreProgramName);
