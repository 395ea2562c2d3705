// tests/config_support.h: what the configuration, settings, log and status tests share: a
// private working directory that the test process moves into, and whole-file helpers.
#pragma once

#include <string>

#include "tests/test_support.h"

namespace configtest {

using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A fresh directory under the system's temporary directory, made the working directory for the
// test's lifetime and removed afterwards.
class WorkingDirectory : public testsupport::TempDirTest {
 protected:
  WorkingDirectory() : TempDirTest("clx-config", true) {}
};

}  // namespace configtest
