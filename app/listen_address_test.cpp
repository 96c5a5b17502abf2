/*
 * Checks parsing, opening and reporting together: each accepted form must open and report its
 * bound address, each refused form must leave a reason, and a second listener on a port already
 * listening must fail.
 */
#include "app/listen_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ListenAddress, AcceptsAPortAloneOnLoopbackAndNumericAddresses) {
  struct Case {
    const char* text;
    const char* bound;  // what a listener on it says, with port 0 left to the system
  } cases[] = {
      {"0", "127.0.0.1:"},
      {"127.0.0.1:0", "127.0.0.1:"},
      {"[::1]:0", "[::1]:"},
  };
  for (const Case& c : cases) {
    ListenAddress parsed;
    std::string error;
    ASSERT_TRUE(ParseListenAddress(c.text, &parsed, &error)) << c.text << ": " << error;
    int fd = OpenListener(parsed, &error);
    // Only an IPv6 address that cannot be opened is skipped; an IPv4 failure still fails the
    // ASSERT below.
    if (fd < 0 && parsed.address.ss_family == AF_INET6) {
      continue;  // a machine without IPv6 on loopback
    }
    ASSERT_GE(fd, 0) << c.text << ": " << error;
    // rfind from position 0 matches only at the start, so this is a prefix test, and the port the
    // system chose may be any.
    EXPECT_EQ(ListenerAddress(fd).rfind(c.bound, 0), 0u) << ListenerAddress(fd);
    close(fd);
  }
}

TEST(ListenAddress, RefusesWhatIsNotANumericAddressAndPort) {
  for (const char* text : {"", "localhost:9464", "127.0.0.1:", "127.0.0.1:65536", ":9464", "9464x",
                           "::1:9464", "[::1]9464", "[::1", "1.2.3.4:-1"}) {
    ListenAddress parsed;
    std::string error;
    EXPECT_FALSE(ParseListenAddress(text, &parsed, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ListenAddress, APortInUseIsReportedNotTaken) {
  ListenAddress parsed;
  std::string error;
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:0", &parsed, &error));
  int first = OpenListener(parsed, &error);
  ASSERT_GE(first, 0) << error;
  std::string taken = ListenerAddress(first);
  // The first listener's reported address, real port included, is parsed back, so the second open
  // aims at exactly that port.
  ASSERT_TRUE(ParseListenAddress(taken, &parsed, &error)) << taken;
  EXPECT_EQ(OpenListener(parsed, &error), -1);
  EXPECT_EQ(error, "Address already in use");
  close(first);
}

}  // namespace
