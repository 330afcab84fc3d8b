// The load client of the broker benchmark: one publisher of 100-byte QoS 0 messages
// over 1,000 topics and N subscribers on "uns/#", on plain blocking sockets and our own
// codec. Each payload carries its send time, so subscribers measure latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::bench {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int subscribers = 10;
  int topics = 1000;
  size_t payloadSize = 100;
  std::chrono::milliseconds warmup{500};
  std::chrono::milliseconds duration{3000};
  // Messages the publisher may be ahead of the slowest subscriber (closed loop: the
  // highest rate a broker sustains without dropping). 0 with a rate: open loop.
  int64_t window = 2000;
  // Messages per second in open loop (window 0).
  int64_t rate = 0;
  // Cores the publisher and subscriber threads run on, apart from the broker's; empty:
  // those of the calling thread.
  std::vector<int> cores;
};

// The cores of a list as taskset takes it ("6,7" or "4-7"); empty when it is empty or
// malformed.
std::vector<int> ParseCores(const std::string& list);

struct LoadResult {
  bool ok = false;
  std::string error;
  double published = 0;  // messages per second sent
  double delivered = 0;  // messages per second received, all subscribers
  double p50us = 0, p99us = 0, maxus = 0;
  uint64_t lost = 0;     // sent in the measured period but never received
  double wall = 0;       // seconds the run took, connecting and draining included
  double loadCpu = 0;    // CPU seconds of the load's threads over wall: cores in use
  double serverCpu = 0;  // the same of the broker, where the caller measures it
};

LoadResult RunLoad(const LoadOptions& o);

}  // namespace kel::bench
