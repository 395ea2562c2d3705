// The main of every test program: each test starts from the client's state at process start, so
// that the tests of a program pass in any order and repeated (--gtest_shuffle --gtest_repeat).
#include <gtest/gtest.h>

#include "client/client_state.h"

namespace {

class FreshClientState : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { ResetClientState(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshClientState);
  return RUN_ALL_TESTS();
}
