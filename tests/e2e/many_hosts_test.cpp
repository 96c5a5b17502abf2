// Ten services over a three-node cluster through broker and service faults, short: what the
// JetStream subjects promise (nothing lost, copied or reordered) must hold between every pair of
// hosts; what core NATS and a SIGKILL lose is counted and printed. bench/many_hosts.cpp runs the
// same simulation long, for its figures.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/many_hosts.h"

TEST(ManyHosts, TenServicesThroughFaultsKeepJetStreamExactlyOnceInOrder) {
  ManyHostsReport report = RunManyHosts(ManyHostsPlan{});
  ASSERT_EQ(report.failure, "");
  std::printf("%s", report.Summary().c_str());
  EXPECT_GT(report.jetStream.delivered, 0u);
  EXPECT_EQ(report.jetStream.lost, 0u);
  EXPECT_EQ(report.jetStream.duplicated, 0u);
  EXPECT_EQ(report.jetStream.reordered, 0u);
  EXPECT_EQ(report.atKilledReceiver.lost, 0u);
  EXPECT_EQ(report.atKilledReceiver.reordered, 0u);
  // What a SIGKILLed sender loses is what its bridge had not yet got into the stream: its last
  // posts, never a hole among them. Faults come one at a time, so graceful stops lose nothing.
  EXPECT_EQ(report.lostAtStopBound, 0u);
  EXPECT_TRUE(report.lossIsTail);
  EXPECT_EQ(report.core.duplicated, 0u);
  EXPECT_EQ(report.refusedPosts, 0u);
  EXPECT_GT(report.answers, 0u);
}
