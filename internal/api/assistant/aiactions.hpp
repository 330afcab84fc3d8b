// The operations catalogue behind find_actions, read once from the document carried
// in the program.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::api {

struct apiOp {
  std::string Method;  // GET, POST, PUT, PATCH or DELETE
  std::string Path;    // as in the document, with {placeholders}
  std::string Summary;
  std::string Description;
  std::string Tag;
  std::vector<std::string> Params;  // "name (location)"
  std::optional<boost::json::value> Body;
};

// Every operation of the document whose path is not blocked, sorted by path then
// method; empty when the document cannot be read. Loaded on first use.
const std::vector<apiOp>& aiAPIOps();
// Every operation of the document, blocked ones included (for checks of the document).
std::vector<apiOp> aiReadAPIDocument(std::string_view yaml);
// The operations document carried in the program.
std::string_view aiAPIDocument();
// A schema with only the keys the model needs; references resolved two levels deep.
boost::json::value schemaBrief(const boost::json::value& v, int depth);

}  // namespace kel::api
