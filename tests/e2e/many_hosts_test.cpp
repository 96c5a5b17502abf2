// Ten services over a three-node cluster through broker and service faults, short: what the
// JetStream subjects promise (nothing lost, copied or reordered) must hold between every pair of
// hosts; what core NATS and a SIGKILL lose is counted and printed. Longer, for its figures
// (bench/many_hosts.sh does this):
//   TILO_MANY_HOSTS_SECONDS=60 TILO_MANY_HOSTS_RATE=25 build/tests/tilo_many_hosts_tests
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/e2e/many_hosts.h"

TEST(ManyHosts, TenServicesThroughFaultsKeepJetStreamExactlyOnceInOrder) {
  ManyHostsPlan plan;
  if (const char* seconds = std::getenv("TILO_MANY_HOSTS_SECONDS")) {
    plan.traffic = std::chrono::seconds(std::atoi(seconds));
  }
  if (const char* rate = std::getenv("TILO_MANY_HOSTS_RATE")) {
    plan.perTick = std::max(1, std::atoi(rate) * static_cast<int>(plan.tick.count()) / 1000);
  }
  std::printf(
      "%d services, 3 nodes (streams of 3 replicas), %lld s of traffic, %d events/s per "
      "host on a JetStream subject and as many on a core subject\n",
      plan.hosts, static_cast<long long>(plan.traffic.count() / 1000),
      plan.perTick * 1000 / static_cast<int>(plan.tick.count()));
  ManyHostsReport report = RunManyHosts(plan);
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
