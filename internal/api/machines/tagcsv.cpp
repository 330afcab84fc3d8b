// The tag list CSV routes: writing a group's tags with the cell guard, reading an
// edited file back with every problem tied to its line and column.
#include "internal/api/machines/tagcsv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <map>
#include <memory>

#include "internal/api/csv.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/decode/datatype.hpp"
#include "internal/model/json.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/model/text.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/machines.hpp"

namespace kel::api {

namespace {

// The order here is the order of the exported cells. writeTagCSV fills its record by position, so
// a column added or moved here must be added or moved there too.
constexpr std::string_view kCols[] = {"address",   "tag_name",      "data_type",     "byte_order",
                                      "bit_index", "string_length", "scale",         "offset",
                                      "unit",      "description",   "string_padding"};

// Leads from a tag's JSON key, as used in validation error paths, to the CSV column the user sees.
// For example dataType becomes data_type. A key without an entry, such as unit, gives an empty
// column name.
constexpr std::pair<std::string_view, std::string_view> kTagCSVColumns[] = {
    {"address", "address"},      {"name", "tag_name"},      {"dataType", "data_type"},
    {"byteOrder", "byte_order"}, {"bitIndex", "bit_index"}, {"stringLength", "string_length"},
    {"scale", "scale"},          {"offset", "offset"},      {"stringPadding", "string_padding"},
};

// Upper case here and lower case in the next list, because parseTagCSV folds the cell that way
// before it looks it up.
constexpr std::string_view kByteOrders[] = {"ABCD", "CDAB", "BADC", "DCBA"};
constexpr std::string_view kPaddings[] = {"null", "space", "terminated"};
// 8 MiB (8 x 1024 x 1024), the body limit for both routes that take a JSON body.
constexpr size_t kBodyLimit = 8'388'608;

template <size_t N>
bool oneOf(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string lowerASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string upperASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

// The header as one comma-separated line, shown in the message about a missing column. It is built
// from kCols, so the text follows the list.
const std::string& headerText() {
  static const std::string h = [] {
    std::string s;
    for (std::string_view c : kCols) s += (s.empty() ? "" : ",") + std::string(c);
    return s;
  }();
  return h;
}

// The file name with every run of other characters than letters, digits, '_' and '-'
// as one '_'.
std::string safeFileName(std::string_view name) {
  std::string o;
  // True while the last character written stands for a replaced run. A multi-byte character is one
  // run, so it gives a single '_'. A kept '_' ends the run: "a b" gives "a_b", but "a _ b" gives
  // "a___b".
  bool run = false;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) {
      o += c;
      run = false;
    } else if (!run) {
      o += '_';
      run = true;
    }
  }
  return o;
}

}  // namespace

const std::vector<std::string>& tagCSVHeader() {
  static const std::vector<std::string> h(std::begin(kCols), std::end(kCols));
  return h;
}

// Returns an empty view for an unknown key, and callers then show no column.
std::string_view tagCSVColumn(std::string_view key) {
  for (const auto& [k, c] : kTagCSVColumns)
    if (k == key) return c;
  return {};
}

const std::string& dataTypeList() {
  static const std::string l = [] {
    std::string s;
    for (std::string_view t : decode::DataTypes) s += (s.empty() ? "" : ", ") + std::string(t);
    return s;
  }();
  return l;
}

// Streams the list through the sink and stops at the first error it returns. The byte order mark
// goes first so that spreadsheet programs read the text as UTF-8; parseTagCSV drops it again.
kel::Err writeTagCSV(const ByteSink& sink, const std::vector<model::Tag>& tags) {
  if (auto e = sink("\xEF\xBB\xBF")) return e;
  CSVWriter w(sink, 4096);
  if (auto e = w.Write(tagCSVHeader())) return e;
  for (const model::Tag& t : tags) {
    // Cells stand in the order of kCols. An unset bit index or string length becomes an empty
    // cell, while bit 0 is written as "0", because the test is on the optional and not on its
    // value. The free-text cells go through csvSafe, which the reader reverses with csvUnsafe.
    std::vector<std::string> rec = {
        std::to_string(t.Address),
        csvSafe(t.Name),
        t.DataType.Name(),
        t.ByteOrder.Name(),
        t.BitIndex ? std::to_string(*t.BitIndex) : "",
        t.StringLength ? std::to_string(*t.StringLength) : "",
        core::FormatFloatV(t.Scale),
        core::FormatFloatV(t.Offset),
        csvSafe(t.Unit),
        csvSafe(t.Description),
        t.StringPadding.Name(),
    };
    if (auto e = w.Write(rec)) return e;
  }
  // The writer buffers, so rows can still be waiting here. Without the flush the end of the file
  // could be missing, and its error is the result of the whole write.
  return w.Flush();
}

// Reads on after a bad row, so one import can report the problems of the whole file. The tags and
// rows it returns run in parallel: rows[i] is the line of tags[i]. Addresses stay as written in
// the file; the caller takes off the address base.
tagCSVRead parseTagCSV(std::string_view text) {
  tagCSVRead out;
  // Left in place, the mark would be part of the first header cell, and the address column would
  // not be found.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  CSVReader rd(text);
  auto first = rd.Next();
  if (!first) {
    out.problems.push_back({1, "", "The file is empty"});
    return out;
  }
  if (first->err) {
    out.problems.push_back({1, "", "Not a valid CSV file: " + first->err.Text()});
    return out;
  }
  // Columns are found by name, trimmed and in any case, so their order is free and unknown ones
  // are ignored. The transparent comparison lets a string_view be looked up without making a
  // string.
  std::map<std::string, size_t, std::less<>> cols;
  for (size_t i = 0; i < first->fields.size(); ++i)
    cols[lowerASCII(core::TrimSpace(first->fields[i]))] = i;  // the later column wins
  // All missing columns are reported together before the read stops, since no row can be read
  // without them.
  for (std::string_view need : {"address", "tag_name", "data_type"})
    if (!cols.count(need))
      out.problems.push_back(
          {1, std::string(need),
           fmt::format("Missing column {}. The header must be: {}", need, headerText())});
  if (!out.problems.empty()) return out;

  while (auto rec = rd.Next()) {
    if (rec->err) {
      out.problems.push_back({rec->line, "", "Not a valid CSV row: " + rec->err.Text()});
      continue;
    }
    // A missing column and a row that is too short both give an empty cell. For optional columns
    // that means the default stays in place.
    auto cell = [&](std::string_view col) -> std::string {
      auto it = cols.find(col);
      if (it == cols.end() || it->second >= rec->fields.size()) return {};
      return csvUnsafe(core::TrimSpace(rec->fields[it->second]));
    };
    std::string name = cell("tag_name");
    // A row without a tag name is skipped with no problem recorded, even if its other cells are
    // filled.
    if (name.empty()) continue;
    model::Tag t;
    // Defaults for cells left empty: ABCD, scale 1 and null padding. They are set before the cells
    // are read, so a cell only has to replace them.
    t.ByteOrder = decode::ByteOrder("ABCD");
    t.Scale = 1;
    t.StringPadding = decode::StringPadding("null");
    t.Name = name;
    t.DataType = decode::DataType(upperASCII(cell("data_type")));
    t.Unit = cell("unit");
    t.Description = cell("description");
    // Comparing the count at the end of the row shows whether this row added a problem, without a
    // separate flag.
    size_t before = out.problems.size();
    auto problem = [&](std::string_view col, std::string msg) {
      out.problems.push_back({rec->line, std::string(col), std::move(msg)});
    };
    std::string v = cell("address");
    if (auto a = csvWholeNumber(v))
      t.Address = *a;
    else
      problem("address", fmt::format("Address {} is not a whole number", core::Quote(v)));
    // The check uses the upper-cased type, so int16 and INT16 are the same, but the message quotes
    // the cell as the user wrote it.
    v = cell("data_type");
    if (!t.DataType.Valid())
      problem("data_type",
              fmt::format("Unknown data type {}. Use one of {}", core::Quote(v), dataTypeList()));
    if (v = cell("byte_order"); !v.empty()) {
      std::string up = upperASCII(v);
      if (oneOf(kByteOrders, up))
        t.ByteOrder = decode::ByteOrder(up);
      else
        problem("byte_order",
                fmt::format("Unknown byte order {}. Use ABCD, CDAB, BADC or DCBA", core::Quote(v)));
    }
    if (v = cell("bit_index"); !v.empty()) {
      if (auto b = csvWholeNumber(v))
        t.BitIndex = *b;
      else
        problem("bit_index", fmt::format("Bit {} is not a whole number", core::Quote(v)));
    }
    if (v = cell("string_length"); !v.empty()) {
      if (auto n = csvWholeNumber(v))
        t.StringLength = *n;
      else
        problem("string_length",
                fmt::format("String length {} is not a whole number", core::Quote(v)));
    }
    if (v = cell("string_padding"); !v.empty()) {
      std::string lo = lowerASCII(v);
      if (oneOf(kPaddings, lo))
        t.StringPadding = decode::StringPadding(lo);
      else
        problem("string_padding", fmt::format("String padding {} must be null, space or terminated",
                                              core::Quote(lo)));
    }
    // Infinite and NaN factors have no JSON form and no meaning on a tag.
    if (v = cell("scale"); !v.empty()) {
      auto x = csvNumber(v);
      if (x && std::isfinite(*x))
        t.Scale = *x;
      else
        problem("scale", fmt::format("Scale {} is not a number", core::Quote(v)));
    }
    if (v = cell("offset"); !v.empty()) {
      auto x = csvNumber(v);
      if (x && std::isfinite(*x))
        t.Offset = *x;
      else
        problem("offset", fmt::format("Offset {} is not a number", core::Quote(v)));
    }
    // A bit index or length on a type that does not use it is dropped rather than refused. The
    // cells were read before this, so text such as "x" in bit_index is still a problem on any
    // type.
    const std::string& dt = t.DataType.Name();
    if (dt != "BOOL") t.BitIndex.reset();
    if (dt != "STRING" && dt != "WSTRING") t.StringLength.reset();
    // A faulty row adds neither a tag nor a line number, which keeps both lists in step for
    // importCSV.
    if (out.problems.size() != before) continue;
    out.tags.push_back(std::move(t));
    out.rows.push_back(rec->line);
  }
  return out;
}

// Collects the file in memory before any header is set, so a write error can still be answered as
// a proper error response.
void sendCSV(Response& w, std::string_view name, const std::vector<model::Tag>& tags) {
  std::string body;
  kel::Err e = writeTagCSV(
      [&](std::string_view b) -> kel::Err {
        body.append(b);
        return {};
      },
      tags);
  if (e) return writeError(w, "INTERNAL", "Could not write the CSV file");
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + safeFileName(name) + ".csv\"");
  w.WriteHeader(200);
  w.Write(body);
}

namespace {

// Holds only a reference to the server and the database pointer, both of which must outlive the
// handlers. It keeps no state between requests.
class tagCSVRoutes {
 public:
  tagCSVRoutes(Server& srv, store::Q* db) : srv_(srv), db_(db) {}

  // Addresses are stored from 0 and shown with the machine's address base: with base 1, a stored
  // range 0 to 9 is exported as 1 to 10. The group is searched for within the machine from the
  // path, so a group of another machine gives 404.
  void exportGroupCSV(Response& w, Request& r) {
    auto id = idParam(w, r, "id");
    if (!id) return;
    auto gid = idParam(w, r, "gid");
    if (!gid) return;
    auto m = store::GetMachine(r.ctx, *db_, *id);
    if (!m) return srv_.fail(w, r, m.err());
    const int64_t base = m->AddressBase;
    for (model::Group& g : m->Groups) {
      if (g.ID != *gid) continue;
      // Changes only the machine loaded for this request; nothing is written back.
      g.Start += base;
      g.End += base;
      for (model::Tag& t : g.Tags) t.Address += base;
      return sendCSV(w, fmt::format("{}_{}_{}-{}", m->Name, g.RegisterType.Name(), g.Start, g.End),
                     g.Tags);
    }
    writeError(w, "NOT_FOUND", "Not found");
  }

  // Exports the tags sent in the body, not stored ones. No address base is added, so the addresses
  // appear in the file just as they were sent.
  void exportTagCSV(Response& w, Request& r) {
    std::string filename;
    std::vector<model::Tag> tags;
    kel::Err bad;
    if (!readJSONLimit(
            w, r,
            [&](JsonIn& in) {
              in.Str("filename", filename);
              const boost::json::value* v = in.Value();
              const boost::json::object* o = v ? v->if_object() : nullptr;
              const boost::json::value* list = o ? o->if_contains("tags") : nullptr;
              // No list, or a null one, is no error: the result is a file with only the header.
              if (list == nullptr || list->is_null()) return;
              if (!list->is_array()) {
                bad = model::AsError(
                    model::Errors(std::vector<model::FieldError>{{"tags", "wrong type"}}));
                return;
              }
              for (const boost::json::value& el : list->get_array()) {
                auto t = model::FromJSON<model::Tag>(el, "tags");
                if (!t) {
                  bad = t.err();
                  return;
                }
                tags.push_back(std::move(*t));
              }
            },
            kBodyLimit))
      return;
    if (bad) return machinesarea::badBody(w, bad);
    if (filename.empty()) filename = "tags";
    sendCSV(w, filename, tags);
  }

  // Turns CSV text into tags for the client and stores nothing. The path is: check the range,
  // parse, take off the address base, validate, then either report all problems or return the tags
  // with the base added again.
  void importCSV(Response& w, Request& r) {
    std::string text, regType;
    int64_t start = 0, end = 0, base = 0;
    if (!readJSONLimit(
            w, r,
            [&](JsonIn& in) {
              in.Str("csv", text)
                  .Str("registerType", regType)
                  .Int("startAddress", start)
                  .Int("endAddress", end)
                  .Int("addressBase", base);
            },
            kBodyLimit))
      return;
    // Checked first because the base goes into every address calculation below.
    if (base != 0 && base != 1)
      return validationError(w, "addressBase", "Address base must be 0 or 1");
    model::Group g;
    g.RegisterType = model::RegisterType(regType);
    // Saturating: a hostile address is refused by the range check, never overflows.
    g.Start = model::detail::SatSub(start, base);
    g.End = model::detail::SatSub(end, base);
    // Checks the range while the group has no tags yet, so a bad range is reported on its own
    // before the text is parsed.
    if (model::Errors errs = model::ValidateGroups({g}, base); !errs.empty()) {
      std::string details;
      core::JsonWriter j(details);
      model::WriteJSON(j, errs);
      return writeErrorDetails(w, "VALIDATION_FAILED", errs[0].Message, errs[0].Field, details);
    }

    tagCSVRead read = parseTagCSV(text);
    // Brings the tags to the same zero-based form as the range: with base 1, address 1 in the file
    // becomes 0.
    for (model::Tag& t : read.tags) t.Address = model::detail::SatSub(t.Address, base);
    // A copy, because read.tags is still needed for the answer.
    g.Tags = read.tags;
    std::vector<csvRowError> problems = std::move(read.problems);
    // The "g" passed here is the start of each error path and must match kPrefix. A path
    // g.tags[2].dataType leads to read.rows[2], the line of the third accepted tag, and to the
    // column data_type.
    for (const model::FieldError& fe : model::ValidateTags(base, "g", g)) {
      // Row 1 and no column stand for an error that cannot be tied to a tag.
      csvRowError p{1, "", fe.Message};
      constexpr std::string_view kPrefix = "g.tags[";
      if (std::string_view(fe.Field).substr(0, kPrefix.size()) == kPrefix) {
        size_t close = fe.Field.find(']', kPrefix.size());
        auto pos = csvWholeNumber(
            std::string_view(fe.Field).substr(kPrefix.size(), close - kPrefix.size()));
        if (pos && *pos >= 0 && static_cast<size_t>(*pos) < read.rows.size())
          p.Row = read.rows[static_cast<size_t>(*pos)];
        size_t dot = fe.Field.rfind('.');
        if (dot != std::string::npos) p.Field = std::string(tagCSVColumn(fe.Field.substr(dot + 1)));
      }
      problems.push_back(std::move(p));
    }
    // Puts parse and validation problems into file order. The sort is stable, so within one line
    // the parse problems stay first, and the first entry supplies the message below.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const csvRowError& a, const csvRowError& b) { return a.Row < b.Row; });
    // One problem is enough to refuse the whole import; the details list all of them by row, field
    // and message.
    if (!problems.empty()) {
      std::string details;
      core::JsonWriter j(details);
      j.BeginArray();
      for (const csvRowError& p : problems) {
        j.BeginObject();
        j.Key("row").Int(p.Row);
        j.Key("field").String(p.Field);
        j.Key("message").String(p.Message);
        j.EndObject();
      }
      j.EndArray();
      return writeErrorDetails(w, "VALIDATION_FAILED",
                               fmt::format("Row {}: {}. Nothing was imported ({} problem(s)).",
                                           problems[0].Row, problems[0].Message, problems.size()),
                               "", details);
    }
    // Reverses the earlier subtraction, so the client gets the addresses as they stood in the
    // file.
    for (model::Tag& t : read.tags) t.Address += base;
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject();
      j.Key("tags").BeginArray();
      for (const model::Tag& t : read.tags) model::WriteJSON(j, t);
      j.EndArray();
      j.EndObject();
    });
  }

 private:
  Server& srv_;
  store::Q* db_;
};

}  // namespace

// Each handler holds a share of the same routes object, which therefore lives as long as any
// handler does.
std::vector<std::pair<std::string_view, Handler>> TagCSVHandlers(Server& srv, store::Q* db) {
  auto c = std::make_shared<tagCSVRoutes>(srv, db);
  return {
      {"importCSV", [c](Response& w, Request& r) { c->importCSV(w, r); }},
      {"exportTagCSV", [c](Response& w, Request& r) { c->exportTagCSV(w, r); }},
      {"exportGroupCSV", [c](Response& w, Request& r) { c->exportGroupCSV(w, r); }},
  };
}

// The list is a temporary that lives until the loop ends, so each handler can be moved out of it
// instead of copied.
void RegisterTagCSV(Server& srv, store::Q* db, RouteSet& s) {
  for (auto& [name, h] : TagCSVHandlers(srv, db)) s.Handle(name, std::move(h));
}

}  // namespace kel::api
