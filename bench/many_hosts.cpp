// Many services joined by the NATS bridge (tests/e2e/many_hosts.h), long: ten tiloserver
// processes over a three-node nats-server cluster with streams of three replicas, through a
// stream leader's node killed, two services stopped gracefully and one killed, printing what
// arrived, what was lost where, events per second, cross-host latency and CPU per service.
//
//   build/bench/many_hosts [--quick] [--seconds N] [--rate EVENTS_PER_SECOND_PER_SUBJECT]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/e2e/many_hosts.h"

int main(int argc, char** argv) {
  ManyHostsPlan plan;
  plan.traffic = std::chrono::seconds(60);
  int rate = 50;  // events per second, per host and subject
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      plan.traffic = std::chrono::seconds(6);
      rate = 20;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      plan.traffic = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--seconds N] [--rate N]\n", argv[0]);
      return 2;
    }
  }
  plan.perTick = std::max(1, rate / 5);
  plan.tick = std::chrono::milliseconds(200);
  std::printf(
      "%d services, 3 nodes (streams R3), %lld s of traffic, %d events/s per host on a "
      "JetStream subject and as many on a core subject\n",
      plan.hosts, static_cast<long long>(plan.traffic.count() / 1000), plan.perTick * 5);
  ManyHostsReport report = RunManyHosts(plan);
  if (!report.failure.empty()) {
    std::printf("the run did not complete: %s\n", report.failure.c_str());
    return 1;
  }
  std::printf("%s", report.Summary().c_str());
  return 0;
}
