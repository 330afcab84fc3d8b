// Native records in the controller's structure layout: a runtime descriptor of the
// record's members, its alignment, the packer and unpacker (BOOLs bit-packed into host
// bytes), and the structure's type text with its CRC-16 handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/value.hpp"

namespace kel::platform::cip {

struct RecordType;

enum class MemberKind {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Record
};

struct MemberType {
  MemberKind kind = MemberKind::Int32;
  std::shared_ptr<const RecordType> record;  // kind Record
  int arrayLen = -1;                         // a fixed-length array when 0 or more
};

struct RecordMember {
  std::string name;
  MemberType type;
  bool nopack = false;  // a BOOL (or BOOL array) kept in a byte of its own
};

struct RecordType {
  std::string name;
  std::vector<RecordMember> members;
};

struct Record;
// One member's value: a scalar Value (a ValueList for an array), or records for a
// nested record (one) or an array of records.
struct RecordField {
  Value value;
  std::vector<Record> records;
};

struct Record {
  std::shared_ptr<const RecordType> type;
  std::vector<RecordField> fields;  // one per member
  // A record of type with every member zero.
  static Record Zero(std::shared_ptr<const RecordType> type);
};

// Values that pack, unpack or describe themselves.
class Packable {
 public:
  virtual ~Packable() = default;
  virtual Result<int> Pack(std::vector<uint8_t>& sink) const = 0;
};
class Unpackable {
 public:
  virtual ~Unpackable() = default;
  virtual Result<int> Unpack(CIPItem& src) = 0;
};
class KnownType {
 public:
  virtual ~KnownType() = default;
  virtual std::pair<std::string, uint16_t> TypeAbbr() const = 0;
};

struct cipPack {
  static int Align(const MemberType& t);
  static int Align(const RecordType& t);
};

Result<int> Pack(std::vector<uint8_t>& sink, const Record& r);
Result<int> Unpack(CIPItem& src, Record& r);
Result<int> Unpack(CIPItem& src, std::vector<Record>& list);
// The structure's type text and its CRC-16/ARC handle.
Result<std::pair<std::string, uint16_t>> TypeEncode(const RecordType& t);
uint16_t CRC16(std::string_view bytes);
std::string typeToLogixTypeName(MemberKind k);

}  // namespace kel::platform::cip
