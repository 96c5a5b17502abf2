// Test entry for the tests that read the system log: enters the private mount namespace while
// the process is still single-threaded, adopts orphaned descendants (so a daemon's exit status
// can be read), then runs the tests.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/prctl.h>

#include "tests/support/syslog_sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
  }
  if (!listing) {
    EnterSyslogSandbox();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
