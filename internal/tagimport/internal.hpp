// What the readers of the tag import share: the error texts, the skip counter, the
// type maps and the name rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/tagimport/tagimport.hpp"

namespace kel::tagimport {

// Every failure text of a parse, in one place.
namespace msg {
// Holds what the tag import's readers have in common, from limits and texts to helper functions.
// Tabular text goes through readRows() to parseRows(), which finds the header row and hands the
// rows below it to parseTIA(), parseLogixCSV() or parseGX(); L5X files take their own path through
// parseL5X(). Each of these parsers fills a Result and counts what it leaves out in a skipper,
// whose list ends up in that Result.
inline constexpr std::string_view kTooLarge = "the file is larger than 16 MB";
inline constexpr std::string_view kEmpty = "the file is empty";
inline constexpr std::string_view kTable = "the file could not be read as a table";
inline constexpr std::string_view kTooManyRows = "the file has too many rows";
inline constexpr std::string_view kUnknown =
    "this file is not a tag list Kelvanor knows: use a TIA Portal PLC tag table, a Studio "
    "5000 L5X or tag CSV, or a GX Works label or device comment list";
inline constexpr std::string_view kL5XRead = "the L5X file could not be read";
inline constexpr std::string_view kL5XNoTags =
    "the L5X file has no tags: export the whole controller";
inline constexpr std::string_view kZipOpen = "the file could not be opened as a workbook";
inline constexpr std::string_view kWorkbookTooLarge = "the workbook is too large";
inline constexpr std::string_view kWorkbookRead = "the workbook could not be read";
inline constexpr std::string_view kNoSheet = "the workbook has no first sheet";
// The {} is a fmt placeholder, so this text is a format string and not a finished message.
inline constexpr std::string_view kBeyondXFD = "the workbook has a cell beyond column XFD ({})";
}  // namespace msg

// Every skip reason, in one place.
namespace why {
// skipper::list() puts the count in front, as in "3 tags without an address", so a reason has to
// read well after a number.
inline constexpr std::string_view kNoAddress = "tags without an address";
inline constexpr std::string_view kTIAType = "tags of a data type Kelvanor does not read";
inline constexpr std::string_view kLogixType =
    "tags of a user-defined or other type (export as L5X to get their members)";
inline constexpr std::string_view kWholeArray =
    "whole arrays (add one element by address, e.g. Grid[0])";
inline constexpr std::string_view kGXType = "labels of a data type Kelvanor does not read";
inline constexpr std::string_view kAliasNoType = "aliases without a data type";
inline constexpr std::string_view kArrayMember = "array members (add one element by address)";
inline constexpr std::string_view kUndescribed = "tags of a type the file does not describe";
inline constexpr std::string_view kTooMany = "members beyond the size this import reads";
}  // namespace why

namespace fmtname {
inline constexpr std::string_view kTIA = "TIA Portal PLC tag table";
inline constexpr std::string_view kLogixCSV = "Studio 5000 tag CSV";
inline constexpr std::string_view kGX = "GX Works list";
inline constexpr std::string_view kL5X = "Studio 5000 L5X";
}  // namespace fmtname

inline constexpr size_t kMaxRecords = 40'000;
// Checked before each tag is added; once it is reached, the rest of the input yields no more tags.
inline constexpr size_t kMaxTags = 20'000;
inline constexpr size_t kDelimiterSample = 4'000;
inline constexpr size_t kL5XSniff = 2'000;
// Bounds the work on nested types, which the tag limit alone does not if members yield no tags:
// ten members per type over eight levels would make 10^8 visits.
inline constexpr int64_t kMaxVisits = 200'000;
// Also ends the walk through a type that contains itself.
inline constexpr int kMaxDepth = 8;
// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
inline constexpr uint64_t kMaxPartBytes = 64u << 20;
// Column XFD in numbers: 24 * 676 + 6 * 26 + 4 = 16384.
inline constexpr int kMaxColumns = 16'384;

// The skip counter of one parse.
class skipper {
 public:
  // Equal texts share one count, and the reasons keep the order in which they first came up.
  void add(std::string_view reason);
  std::vector<std::string> list() const;

 private:
  std::vector<std::pair<std::string, int64_t>> reasons_;  // few: a linear scan serves
};

using Row = std::vector<std::string>;
using HeaderKeys = std::map<std::string, size_t, std::less<>>;

std::string toUTF8(std::string_view bytes);
kel::Result<std::vector<Row>> readRows(std::string_view text);
// Fails with msg::kUnknown when no row looks like a known header.
kel::Result<Result> parseRows(const std::vector<Row>& rows);
HeaderKeys headerKeys(const Row& row);
// Tries the names in order and returns the first cell that is not blank, or an empty string. The
// names must be in lower case, as headerKeys() stores them.
std::string cell(const Row& row, const HeaderKeys& keys,
                 std::initializer_list<std::string_view> names);
// Here and in the two parsers below, from is the index of the first row after the header.
Result parseTIA(const std::vector<Row>& rows, size_t from, const HeaderKeys& keys);
Result parseLogixCSV(const std::vector<Row>& rows, size_t from, const HeaderKeys& keys);
Result parseGX(const std::vector<Row>& rows, size_t from, const HeaderKeys& keys);
kel::Result<Result> parseL5X(std::string_view bytes);
kel::Result<Result> parseXLSX(std::string_view bytes);
int columnIndex(std::string_view ref);
std::string tagName(std::string_view s);
std::string scoped(std::string_view scope, std::string_view name);

// The value codec's type for a vendor type; empty when the map has none.
std::string_view logixType(std::string_view upper);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
// The result points into the argument's characters and must not outlive them.
std::string_view trimSpace(std::string_view s);

}  // namespace kel::tagimport
