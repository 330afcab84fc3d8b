// The outstation of the server program: the plant's tags as a read-only IEC 104
// controlled station. The catalogue decides which tags are information objects, the
// live cache supplies their values; changes go out spontaneously, commands are refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/iprange.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"
#include "internal/platform/iec104/server.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::outstation {

// What the outstation reads of the live cache.
using Live = live::Reader;
// The live cache itself as a Live; cache must outlive the result.
std::unique_ptr<Live> FromCache(const live::Cache& cache);

using CatalogFunc = std::function<std::shared_ptr<const catalog::Snapshot>()>;

struct PointInfo {
  int64_t IOA = 0;
  std::string Tag;
  std::string Type;
};

struct Info {
  bool Running = false;
  std::string Listen;
  int64_t CommonAddress = 0;
  int64_t Clients = 0;
  std::vector<PointInfo> Points;
};
// {"running","listen","commonAddress","clients","points":[{"ioa","tag","type"}]}.
void WriteJSON(core::JsonWriter& w, const Info& info);

// Which masters may connect: addresses or CIDR ranges; empty admits loopback only.
class Allow {
 public:
  // Fails with "iec104Server.allowedMasters[%d] is not an IP address or range".
  static Result<Allow> Parse(const std::vector<std::string>& entries);
  // peer: "host:port" or a bare address.
  bool Admits(const std::string& peer) const;

 private:
  std::vector<core::IPRange> ranges_;
};

struct Options {
  std::string Listen = "127.0.0.1:2404";
  int64_t CommonAddress = 1;
  std::vector<std::string> AllowedMasters;
  core::Logger Log;
  core::Duration Tick = std::chrono::milliseconds(500);
  platform::iec104::Timing LinkTiming{};
};

class Outstation {
 public:
  // Opens the listener; the address's error when it cannot be opened.
  static Result<std::unique_ptr<Outstation>> New(const Options& opt, CatalogFunc cat,
                                                 std::shared_ptr<const Live> live);
  ~Outstation();

  Info Status() const;
  const std::string& Listen() const { return listen_; }
  // Publishes changes every tick until ctx ends, then closes the server.
  void Run(const core::Context& ctx, const core::Clock& clock = core::RealClock());
  // The current point of every exposed tag (the interrogation answer).
  std::vector<platform::iec104::Point> Points() const;

 private:
  Outstation(CatalogFunc cat, std::shared_ptr<const Live> live)
      : cat_(std::move(cat)), live_(std::move(live)) {}

  CatalogFunc cat_;
  std::shared_ptr<const Live> live_;
  platform::iec104::Server srv_;
  std::string listen_;
  uint16_t ca_ = 1;
  core::Duration tick_{};
};

// The information object of one value (IOA and type from the caller).
platform::iec104::Point ToPoint(uint32_t ioa, uint8_t type, const std::optional<live::Value>& v);

}  // namespace kel::outstation
