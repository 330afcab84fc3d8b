// The tag list CSV: the cell guard, the strict reader and the writer, reading a file
// back into tags and problems, and the import check and free download routes.
#include "internal/api/machines/tagcsv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/csv.hpp"
#include "internal/api/router.hpp"
#include "internal/api/testing/fakes.hpp"

namespace kel::api {

// GoogleTest finds PrintTo through the namespace of the argument's type. It therefore stands in
// kel::api itself, since a lookup by argument would not see it in the unnamed namespace below.
void PrintTo(const csvRowError& e, std::ostream* os) {
  *os << "{" << e.Row << " " << e.Field << " " << e.Message << "}";
}

namespace {

using ::testing::ElementsAre;

// A cell that a spreadsheet could run as a formula gets a leading apostrophe, unless the whole
// cell is a number: "-5" stays bare while "-mA" is guarded. Text that already looks guarded gets
// no second apostrophe, so "'=x" is the one case here that does not come back as it went in.
TEST(CSVGuard, SafeAndUnsafe) {
  struct Case {
    std::string in, safe, back;
  } cases[] = {
      {"=SUM(A1)", "'=SUM(A1)", "=SUM(A1)"},
      {"-5", "-5", "-5"},
      {"-mA", "'-mA", "-mA"},
      {"'=x", "'=x", "=x"},
      {"+0x1p3", "+0x1p3", "+0x1p3"},
      {"-inf", "-inf", "-inf"},
      {"1e999", "1e999", "1e999"},  // out of range: not a number, but no formula start
      {"-1e999", "'-1e999", "-1e999"},
      {"@x", "'@x", "@x"},
      {"\tx", "'\tx", "\tx"},
      {"plain", "plain", "plain"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(csvSafe(c.in), c.safe);
    EXPECT_EQ(csvUnsafe(csvSafe(c.in)), c.back);
  }
  // Hexadecimal floats count as numbers: 1.8 in base 16 is 1.5, and times 2 to the power 1 that
  // gives 3. Spaces around the digits and a NaN with a payload do not.
  EXPECT_EQ(csvNumber("0x1.8p1"), 3.0);
  EXPECT_FALSE(csvNumber(" 1"));
  EXPECT_FALSE(csvNumber("nan(1)"));
  EXPECT_EQ(csvWholeNumber("+12"), 12);
  // One more than the largest int64_t, so it is refused and not clamped.
  EXPECT_FALSE(csvWholeNumber("9223372036854775808"));
  EXPECT_FALSE(csvWholeNumber("1.0"));
}

TEST(CSVFile, ReaderAndWriter) {
  std::string out;
  CSVWriter w(
      [&](std::string_view b) -> kel::Err {
        out.append(b);
        return {};
      },
      8);
  // An empty field stays unquoted. A comma, a quote, a line break, a leading space or the cell \.
  // brings quotes, and a quote inside is doubled.
  ASSERT_FALSE(w.Write({"a,b", "say \"x\"", "", " lead", "\\.", "two\nlines", "plain"}));
  // The output is compared only after Flush, because the writer may still hold bytes back.
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out, "\"a,b\",\"say \"\"x\"\"\",,\" lead\",\"\\.\",\"two\nlines\",plain\n");

  CSVReader rd("h1,h2\r\n\n  x, \"q\"\"q\"\nbad\"x,1\n\"open\"x\n\"multi\nline\",z\nlast");
  std::vector<std::pair<int64_t, std::string>> got;
  while (auto rec = rd.Next()) {
    std::string s;
    if (rec->err)
      s = "ERR " + rec->err.Text();
    else
      for (const auto& f : rec->fields) s += "[" + f + "]";
    got.emplace_back(rec->line, s);
  }
  EXPECT_THAT(got,
              ElementsAre(std::pair<int64_t, std::string>{1, "[h1][h2]"},
                          std::pair<int64_t, std::string>{3, "[x][q\"q]"},
                          std::pair<int64_t, std::string>{
                              4, "ERR line 4, column 4: a quote inside a field that is not quoted"},
                          std::pair<int64_t, std::string>{
                              5, "ERR line 5, column 7: a quote in a quoted field must be doubled"},
                          std::pair<int64_t, std::string>{6, "[multi\nline][z]"},
                          std::pair<int64_t, std::string>{8, "[last]"}));
}

model::Tag tag(std::string name, int64_t addr, std::string type) {
  model::Tag t;
  t.Name = std::move(name);
  t.Address = addr;
  t.DataType = decode::DataType(type);
  return t;
}

TEST(TagCSV, WriteAndReadBack) {
  model::Tag a = tag("speed", 0, "FLOAT32");
  // Numbers are written in their shortest form, so 1000000 becomes 1e+06 and 0.00001 becomes
  // 1e-05. Both must read back to the same double for the equality checks below to hold.
  a.Scale = 1000000;
  a.Offset = -0.5;
  a.Unit = "-mA";
  a.Description = "=SUM(A1)";
  model::Tag b = tag("flag", 1, "BOOL");
  b.BitIndex = 3;
  // Looks like a formula start but is a number, so it is written without the apostrophe that the
  // unit "-mA" gets.
  b.Description = "-5";
  model::Tag c = tag("label", 2, "STRING");
  c.StringLength = 20;
  c.Scale = 0.00001;
  std::string file;
  ASSERT_FALSE(writeTagCSV(
      [&](std::string_view s) -> kel::Err {
        file.append(s);
        return {};
      },
      {a, b, c}));
  EXPECT_EQ(file,
            "\xEF\xBB\xBF"
            "address,tag_name,data_type,byte_order,bit_index,string_length,scale,offset,unit,"
            "description,string_padding\n"
            "0,speed,FLOAT32,ABCD,,,1e+06,-0.5,'-mA,'=SUM(A1),null\n"
            "1,flag,BOOL,ABCD,3,,1,0,,-5,null\n"
            "2,label,STRING,ABCD,,20,1e-05,0,,,null\n");
  tagCSVRead back = parseTagCSV(file);
  EXPECT_TRUE(back.problems.empty());
  EXPECT_THAT(back.rows, ElementsAre(2, 3, 4));
  ASSERT_EQ(back.tags.size(), 3u);
  EXPECT_EQ(back.tags[0], a);
  EXPECT_EQ(back.tags[1], b);
  EXPECT_EQ(back.tags[2], c);

  // A sink that fails ends the write with its error.
  int calls = 0;
  // The list is long enough that the output reaches the sink in more than one piece. The second
  // call fails, and the count of 2 shows that the writer does not call the sink again after an
  // error.
  kel::Err e = writeTagCSV(
      [&](std::string_view) -> kel::Err {
        return ++calls == 2 ? kel::Err::New("disk full") : kel::Err{};
      },
      std::vector<model::Tag>(500, a));
  EXPECT_EQ(e.Text(), "disk full");
  EXPECT_EQ(calls, 2);
}

TEST(TagCSV, ReadingProblems) {
  // The missing-column message quotes the whole header, so the expected text is built from this
  // copy of the eleven columns.
  const std::string header =
      "address,tag_name,data_type,byte_order,bit_index,string_length,"
      "scale,offset,unit,description,string_padding";
  struct Case {
    std::string label, text;
    std::vector<csvRowError> want;
    // How many tags must survive the reading. A row with a problem gives no tag, but the rows
    // around it still count.
    size_t tags = 0;
  };
  const std::vector<Case> cases = {
      {"empty", "\xEF\xBB\xBF", {{1, "", "The file is empty"}}},
      {"bad header",
       "\"a",
       {{1, "", "Not a valid CSV file: line 1: a quoted field is not closed"}}},
      {"missing column",
       " Address ,Data_Type\n1,INT16\n",
       {{1, "tag_name", "Missing column tag_name. The header must be: " + header}}},
      {"headings in other order and case",
       "Data_Type, TAG_NAME ,Address\nreal,a,1\nint16,,2\n",
       {},
       1},
      {"every cell check, in order, and rows after a bad one still read",
       "address,tag_name,data_type,byte_order,bit_index,string_length,string_padding,scale,"
       "offset\n"
       "x,a,FLOAT,abcx,b,l,Pad,nan,inf\n"
       "\"1,b,INT16\n",
       {{2, "address", "Address \"x\" is not a whole number"},
        {2, "data_type",
         "Unknown data type \"FLOAT\". Use one of BOOL, INT16, UINT16, INT32, UINT32, FLOAT32, "
         "INT64, UINT64, FLOAT64, BCD16, BCD32, DATETIME, STRING"},
        {2, "byte_order", "Unknown byte order \"abcx\". Use ABCD, CDAB, BADC or DCBA"},
        {2, "bit_index", "Bit \"b\" is not a whole number"},
        {2, "string_length", "String length \"l\" is not a whole number"},
        {2, "string_padding", "String padding \"pad\" must be null, space or terminated"},
        {2, "scale", "Scale \"nan\" is not a number"},
        {2, "offset", "Offset \"inf\" is not a number"},
        {3, "", "Not a valid CSV row: line 3: a quoted field is not closed"}}},
      {"stray quote in the first cell",
       "address,tag_name,data_type\n1\",a,INT16\n2,b,INT16\n",
       {{2, "",
         "Not a valid CSV row: line 2, column 2: a quote inside a field that is not quoted"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tagCSVRead r = parseTagCSV(c.text);
    EXPECT_EQ(r.problems, c.want);
    EXPECT_EQ(r.tags.size(), c.tags);
  }
  // Bit index and string length are kept only where the type uses them: INT16 drops both without a
  // problem, and WSTRING keeps its length of 20. WSTRING is read although the list in the
  // unknown-type message does not offer it.
  tagCSVRead kept = parseTagCSV(
      "address,tag_name,data_type,bit_index,string_length\n"
      "1,a,INT16,3,20\n2,b,wstring,3,20\n");
  ASSERT_EQ(kept.tags.size(), 2u);
  EXPECT_FALSE(kept.tags[0].BitIndex);
  EXPECT_FALSE(kept.tags[0].StringLength);
  EXPECT_EQ(kept.tags[1].DataType.Name(), "WSTRING");
  EXPECT_EQ(kept.tags[1].StringLength, 20);
}

// Runs the handlers through a bare router with no database. Only the import check and the free
// download are mounted; the group download reads a stored group and is tested against PostgreSQL.
class TagCSVRoutes : public ::testing::Test {
 protected:
  Server srv{ServerDeps{}};
  // Built from srv, so it must stay declared after it: members are initialised in the order of
  // declaration.
  Handler h = [this] {
    Router r;
    for (auto& [name, fn] : TagCSVHandlers(srv, nullptr)) {
      if (name == "importCSV") r.Post("/tags/csv/import", fn);
      if (name == "exportTagCSV") r.Post("/tags/csv/export", fn);
    }
    return r.Build();
  }();

  Response post(std::string_view path, const boost::json::value& body) {
    return testing::Serve(
        h, testing::RequestSpec("POST", std::string(path), {}, boost::json::serialize(body)));
  }
};

TEST_F(TagCSVRoutes, ImportCheck) {
  boost::json::object req{{"registerType", "holding_register"},
                          {"startAddress", 1},
                          {"endAddress", 100},
                          {"addressBase", 1}};
  // FLOAT32 at 100 needs registers 100 and 101, and the range ends at 100.
  req["csv"] = "address,tag_name,data_type\n1,a,INT16\n100,b,FLOAT32\n";  // b runs past the end
  Response w = post("/tags/csv/import", req);
  ASSERT_EQ(w.Status(), 422) << w.Body();
  auto v = boost::json::parse(w.Body());
  EXPECT_EQ(v.at("error").at("details").at(0).at("row"), 3);

  // A check problem (line 3) after a reading problem (line 8): sorted by row.
  req["csv"] =
      "address,tag_name,data_type\n1,a,INT16\n200,b,STRING\n3,c,INT16\n4,d,INT16\n"
      "5,e,INT16\n6,f,INT16\nx,g,INT16\n";
  w = post("/tags/csv/import", req);
  ASSERT_EQ(w.Status(), 422) << w.Body();
  v = boost::json::parse(w.Body());
  EXPECT_EQ(v.at("error").at("details").at(0).at("row"), 3);
  EXPECT_EQ(v.at("error").at("details").at(0).at("field"), "string_length");
  EXPECT_EQ(v.at("error").at("details").at(1).at("row"), 8);

  // Two reading problems on line 3, the duplicate name of line 7 found by the tag check.
  req["csv"] =
      "address,tag_name,data_type,byte_order\n1,dup,INT16,\nx,b,INT16,zz\n3,c,INT16,\n"
      "4,d,INT16,\n5,e,INT16,\n6,DUP,INT16,\n";
  w = post("/tags/csv/import", req);
  ASSERT_EQ(w.Status(), 422) << w.Body();
  v = boost::json::parse(w.Body());
  const auto& d = v.at("error").at("details").as_array();
  ASSERT_EQ(d.size(), 3u) << w.Body();
  // The message repeats the first problem after sorting and gives the total.
  EXPECT_EQ(v.at("error").at("message").as_string(),
            "Row 3: Address \"x\" is not a whole number. Nothing was imported (3 problem(s)).");
  // Problems of one row keep the order in which they were found: address before byte_order.
  EXPECT_EQ(d[0].at("row"), 3);
  EXPECT_EQ(d[1].at("row"), 3);
  EXPECT_EQ(d[1].at("field"), "byte_order");
  EXPECT_EQ(d[2].at("row"), 7);
  EXPECT_EQ(d[2].at("field"), "tag_name");

  // INT16 takes one register, so address 100 just fits.
  req["csv"] = "address,tag_name,data_type\n1,a,INT16\n100,b,INT16\n";
  w = post("/tags/csv/import", req);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  v = boost::json::parse(w.Body());
  EXPECT_EQ(v.at("tags").at(0).at("address"), 1);
  EXPECT_EQ(v.at("tags").at(1).at("address"), 100);

  // Bases 0 and 1 are accepted in this test; 2 is refused under its own field name.
  req["addressBase"] = 2;
  w = post("/tags/csv/import", req);
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(boost::json::parse(w.Body()).at("error").at("field"), "addressBase");

  req["addressBase"] = 0;
  req["startAddress"] = 10;
  req["endAddress"] = 5;
  // A lone quote cannot be read as CSV, so an error about groups[0] proves that the file was not
  // reached.
  req["csv"] = "\"";
  w = post("/tags/csv/import", req);  // the group is checked before the file is read
  ASSERT_EQ(w.Status(), 422);
  EXPECT_THAT(std::string(boost::json::parse(w.Body()).at("error").at("field").as_string()),
              ::testing::StartsWith("groups[0]"));
}

TEST_F(TagCSVRoutes, FreeDownload) {
  boost::json::object req{
      {"filename", "Line 2/Press #4"},
      {"tags", boost::json::array{{{"name", "a"}, {"address", 3}, {"dataType", "INT16"}}}}};
  Response w = post("/tags/csv/export", req);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/csv; charset=utf-8");
  // The blank and the slash each become an underscore, while the run " #" becomes just one.
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"Line_2_Press_4.csv\"");
  // No address base is sent here, so address 3 is written as it came. The fields left out get
  // their defaults: ABCD, scale 1, offset 0 and padding null.
  EXPECT_THAT(w.Body(), ::testing::EndsWith("\n3,a,INT16,ABCD,,,1,0,,,null\n"));
  // An empty name falls back to "tags".
  req["filename"] = "";
  w = post("/tags/csv/export", req);
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"tags.csv\"");
}

}  // namespace
}  // namespace kel::api
