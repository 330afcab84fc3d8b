// Sparkplug B payloads in the protocol-buffers wire format, written and read by hand:
// only the fields below are understood, others are skipped. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/decode/value.hpp"

namespace kel::sparkplug {

// Sparkplug B data type codes.
enum DataType : uint32_t {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
  kText = 14,
};

// What a data type code carries: its name, the Metric field its value goes in and the
// kind of value Encode takes for it.
enum class Accepts : uint8_t { Number, Boolean, Text };
struct DataTypeInfo {
  uint32_t Code;
  std::string_view Name;
  uint32_t Field;  // 10 int, 11 long, 12 float, 13 double, 14 boolean, 15 string
  Accepts Takes;
};
// The row of code; null for 0 and codes above 14.
const DataTypeInfo* DataTypeOf(uint32_t code);

struct Metric {
  std::string Name;  // may be empty when the metric is sent by alias
  uint64_t Alias = 0;
  bool HasAlias = false;
  uint64_t Timestamp = 0;  // Unix milliseconds
  uint32_t Datatype = 0;
  decode::Value Value;  // None: a null metric
  bool operator==(const Metric&) const = default;
};

struct Payload {
  uint64_t Timestamp = 0;
  uint64_t Seq = 0;
  bool HasSeq = false;
  std::vector<Metric> Metrics;
  bool operator==(const Payload&) const = default;
};

// The payload's wire form, or the first metric's error.
Result<std::string> Encode(const Payload& p);
// The payload read from bytes; an error for a truncated or malformed message.
Result<Payload> Decode(std::string_view bytes);

// An integer value field (int_value or long_value) as the data type code reads it:
// 1/2/3 sign-extend 8/16/32 bits, 4 and 13 are signed 64-bit, 5/6/7 the low 32 bits
// unsigned (as int64), 11 a boolean, every other code an unsigned 64-bit number.
decode::Value IntValue(uint32_t code, uint64_t raw);

}  // namespace kel::sparkplug
