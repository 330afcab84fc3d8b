// Routing of CIP requests to endpoints by route bytes, and the in-memory tag table that
// a simulated controller serves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/types.hpp"
#include "internal/platform/cip/value.hpp"

namespace kel::platform::cip::server {

// A routed target: class-1 I/O and tag reads and writes.
class CIPEndpoint {
 public:
  virtual ~CIPEndpoint() = default;
  virtual Result<std::vector<uint8_t>> IORead() = 0;
  virtual Err IOWrite(const std::vector<CIPItem>& items) = 0;
  virtual Result<Value> TagRead(const std::string& tag, int16_t qty) = 0;
  virtual Err TagWrite(const std::string& tag, const Value& value) = 0;
};

struct ServerTagInfo {
  std::string Name;
  CIPType Type;
  uint32_t Elements = 0;  // a list's length; 0 for a scalar
};

// What an endpoint offers when it can list its symbols.
class TagLister {
 public:
  virtual ~TagLister() = default;
  virtual std::vector<ServerTagInfo> TagList() = 0;
};

// "[1 0]": route bytes as decimal numbers.
std::string FormatPath(std::span<const uint8_t> path);

// Route bytes to endpoint. Filled before Serve and only read afterwards: no lock.
class PathRouter {
 public:
  void Handle(std::vector<uint8_t> path, std::shared_ptr<CIPEndpoint> p);
  Result<std::shared_ptr<CIPEndpoint>> Resolve(std::span<const uint8_t> path) const;

 private:
  std::map<std::vector<uint8_t>, std::shared_ptr<CIPEndpoint>> Path;
};

struct elementTag {
  std::string base;
  int64_t index = 0;
  bool element = false;
};
// name[i] with i an optional sign and digits between the last "[" and a final "]".
elementTag parseElementTag(std::string_view name);
// v as a value of the variant alternative kind (an index of Value::V).
Result<Value> convertToElement(const Value& v, size_t kind);
// The %T name of a value kind.
std::string KindName(size_t kind);

// Named values under one lock; names are matched in lower case and listed as first
// written, as a controller lists its tags. A list remembers its element kind, also when
// empty.
class MapTagProvider final : public CIPEndpoint, public TagLister {
 public:
  Result<std::vector<uint8_t>> IORead() override;
  Err IOWrite(const std::vector<CIPItem>& items) override;
  Result<Value> TagRead(const std::string& tag, int16_t qty) override;
  Err TagWrite(const std::string& tag, const Value& value) override;
  std::vector<ServerTagInfo> TagList() override;

 private:
  struct Entry {
    Value v;
    size_t elem = 0;   // element kind of a list
    std::string name;  // as first written
    bool list() const { return v.Is<ValueList>(); }
  };
  std::mutex Mutex;
  std::map<std::string, Entry> Data;
};

}  // namespace kel::platform::cip::server
