// The part of a machine's configuration that a queued write depends on. A write job
// carries raw words and addresses computed from the configuration at the time it was
// queued; when any of this changes, the job may mean something else and is not sent.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "internal/model/model.hpp"

namespace kel::poller::detail {

struct tagLayout {
  std::string RegisterType;  // of the tag's group
  int64_t Address = 0;
  std::string Item;
  std::string DataType;
  int64_t BitIndex = -1;  // -1: none
  std::string ByteOrder;
  int64_t StringLength = 0;
  double Scale = 0;
  double Offset = 0;
  std::string Padding;
  // The raw words of a queued write were encoded through it, like scale and offset.
  std::string Formula;
  std::string BitWriteMode;
  bool Writable = false;
  double WriteMin = 0;
  double WriteMax = 0;
  bool HasMin = false;
  bool HasMax = false;

  bool operator==(const tagLayout&) const = default;
};

struct writeLayout {
  std::string Protocol;
  std::string IP;
  std::string BackupIP;
  int64_t Port = 0;
  int64_t UnitID = 0;
  int64_t AddressBase = 0;
  std::map<std::string, std::string> Settings;
  bool Simulated = false;
  bool Internal = false;
  std::map<int64_t, tagLayout> Tags;

  bool operator==(const writeLayout&) const = default;
};

writeLayout layoutOf(const model::Machine& m);

// SHA-256 digests of a machine's tags: of every field of every tag in group order, and of
// their write layouts. A runner keeps these instead of the tags, which the catalog holds
// already; at a million tags a second copy costs most of a gigabyte.
struct tagDigests {
  std::array<unsigned char, 32> config{};
  std::array<unsigned char, 32> layout{};

  bool operator==(const tagDigests&) const = default;
};

tagDigests digestOf(const model::Machine& m);

// sameConfig and sameWriteLayout of machines whose tags are given by their digests: a and
// b may hold their tags or not (the tags themselves are not compared).
bool sameConfig(const model::Machine& a, const tagDigests& da, const model::Machine& b,
                const tagDigests& db);
bool sameWriteLayout(const model::Machine& a, const tagDigests& da, const model::Machine& b,
                     const tagDigests& db);

}  // namespace kel::poller::detail
