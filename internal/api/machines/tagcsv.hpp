// The tag list CSV of one register group: download a stored group's tags or any tags
// the browser sends, and check an edited file against the group being edited. Nothing
// is stored here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/core/err.hpp"
#include "internal/model/model.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

// One problem of a file: the line on which its record starts (1 for the header or the
// whole file), the column concerned (empty for the whole record) and the sentence.
struct csvRowError {
  int64_t Row = 0;
  std::string Field;
  std::string Message;
  bool operator==(const csvRowError&) const = default;
};

// What parseTagCSV read: the tags without a problem, the line of each, the problems.
struct tagCSVRead {
  std::vector<model::Tag> tags;
  std::vector<int64_t> rows;
  std::vector<csvRowError> problems;
};

// The eleven columns the writer puts, in order, and the header text the messages show.
const std::vector<std::string>& tagCSVHeader();
// The column of a tag field key as it ends a validation path; empty when none.
std::string_view tagCSVColumn(std::string_view key);
// The offered data-type names joined by ", ".
const std::string& dataTypeList();

using ByteSink = std::function<kel::Err(std::string_view)>;
// The byte-order mark, the header and one record per tag; the sink's first error.
kel::Err writeTagCSV(const ByteSink& sink, const std::vector<model::Tag>& tags);
tagCSVRead parseTagCSV(std::string_view text);

// The CSV file of tags under a file name made of name.
void sendCSV(Response& w, std::string_view name, const std::vector<model::Tag>& tags);

// importCSV, exportTagCSV and exportGroupCSV by handler name, over db (the pool).
std::vector<std::pair<std::string_view, Handler>> TagCSVHandlers(Server& srv, store::Q* db);
// The same, handed to the route set.
void RegisterTagCSV(Server& srv, store::Q* db, RouteSet& s);

}  // namespace kel::api
