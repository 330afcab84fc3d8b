// The part of a machine's configuration that a queued write depends on. A write job
// carries raw words and addresses computed from the configuration at the time it was
// queued; when any of this changes, the job may mean something else and is not sent.
#pragma once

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

}  // namespace kel::poller::detail
