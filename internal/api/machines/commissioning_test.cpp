// The tag file import route and the traffic routes of a polled machine.
#include "internal/api/machines/commissioning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/router.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/core/base64.hpp"
#include "internal/driver/tracer.hpp"

namespace kel::api {
namespace {

// Serves the commissioning handlers from a small router, with one traced machine and no driver
// behind it, and checks whole answers and refusals. Import bodies are built from raw bytes with
// padded() and importBody(); padded() fills the Base64 up to whole groups of four, because the
// route refuses any other length. The traffic test switches the capture on and off on the same
// tracer that it reads through the other routes.
std::string padded(std::string_view bytes) {
  std::string s = core::Base64Encode(bytes);
  while (s.size() % 4 != 0) s += '=';
  return s;
}

class Commissioning : public ::testing::Test {
 protected:
  std::shared_ptr<driver::Tracer> tracer = driver::NewTracer();
  // Built once per test while the members are initialised. Handlers are picked by name, so a
  // renamed handler would leave its path without a route and the tests on it would fail.
  Handler h = [this] {
    Router r;
    CommissioningDeps d;
    // Only machine 7 has a tracer; any other id stands for a machine that is not polled.
    d.traffic = [this](int64_t id) { return id == 7 ? tracer : nullptr; };
    for (auto& [name, fn] : CommissioningHandlers(d)) {
      if (name == "importTagFile") r.Post("/tags/import-file", fn);
      if (name == "machineDiagnostics") r.Get("/machines/{id}/diagnostics", fn);
      if (name == "machineTraffic") r.Get("/machines/{id}/traffic", fn);
      if (name == "machineCapture") r.Post("/machines/{id}/traffic", fn);
    }
    return r.Build();
  }();

  Response call(std::string m, std::string path, std::string body = {}) {
    return testing::Serve(h,
                          testing::RequestSpec(std::move(m), std::move(path), {}, std::move(body)));
  }
  static std::string importBody(std::string_view name, std::string_view b64) {
    return boost::json::serialize(boost::json::object{{"fileName", name}, {"contentBase64", b64}});
  }
};

TEST_F(Commissioning, ImportTagFile) {
  std::string csv = "TYPE,SCOPE,NAME,DESCRIPTION,DATATYPE\nTAG,MainProgram,Speed,,DINT\n";
  Response w = call("POST", "/tags/import-file", importBody("tags.csv", padded(csv)));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The scope column becomes part of the address, Program:MainProgram.Speed, and DINT is reported
  // as INT32.
  EXPECT_EQ(w.Body(), R"({"format":"Studio 5000 tag CSV","tags":[{"name":"Speed","address":)"
                      R"("Program:MainProgram.Speed","dataType":"INT32"}]})"
                      "\n");

  // Exactly 16 MiB is read; one byte more is the import's own refusal.
  std::string big = "device\nD1\n";
  // Line breaks fill the device list up to 16,777,216 bytes, and blank lines add no tags to read.
  big.resize(16u << 20, '\n');
  std::string body = importBody("a.csv", padded(big));
  // The Base64 takes 22,369,624 characters, which leaves 65,536 of the limit for the JSON and the
  // name.
  ASSERT_LE(body.size(), kTagFileBodyLimit);
  w = call("POST", "/tags/import-file", body);
  EXPECT_EQ(w.Status(), 200) << w.Body().substr(0, 200);
  // 16,777,217 bytes still fit the same 5,592,406 Base64 groups, so the body is no longer than
  // before. It passes the route's limit, and the refusal must come from the parser.
  big += '\n';
  w = call("POST", "/tags/import-file", importBody("a.csv", padded(big)));
  ASSERT_EQ(w.Status(), 422);
  auto v = boost::json::parse(w.Body());
  EXPECT_EQ(v.at("error").at("field"), "contentBase64");
  EXPECT_EQ(v.at("error").at("message"), "the file is larger than 16 MB");

  // The first body lacks its padding: two bytes encode to three characters. The second has a whole
  // group, but of characters outside the alphabet. The body of blanks is one byte over the limit
  // and is refused for its size. The last one decodes well but matches no known format, so the
  // parser's own text is shown.
  struct Case {
    std::string body, message;
  } cases[] = {
      {importBody("a.csv", core::Base64Encode("ab")), "The file could not be read."},
      {importBody("a.csv", "@@@@"), "The file could not be read."},
      {"not json", "The file could not be read, or it is larger than 16 MB."},
      {R"({"fileName":1,"contentBase64":""})",
       "The file could not be read, or it is larger than 16 MB."},
      {std::string(kTagFileBodyLimit + 1, ' '),
       "The file could not be read, or it is larger than 16 MB."},
      {importBody("a.csv", padded("x,y\n")),
       "this file is not a tag list Kelvanor knows: use a TIA Portal PLC tag table, a Studio "
       "5000 L5X or tag CSV, or a GX Works label or device comment list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    w = call("POST", "/tags/import-file", c.body);
    ASSERT_EQ(w.Status(), 422);
    v = boost::json::parse(w.Body());
    // Each refusal names contentBase64, even the one caused by a fileName of the wrong type.
    EXPECT_EQ(v.at("error").at("field"), "contentBase64");
    EXPECT_EQ(v.at("error").at("message").as_string(), c.message);
  }
}

TEST_F(Commissioning, Traffic) {
  Response w = call("GET", "/machines/8/traffic");
  ASSERT_EQ(w.Status(), 404);
  EXPECT_EQ(boost::json::parse(w.Body()).at("error").at("message"),
            "This machine is not being polled, so it has no traffic yet.");
  // An unknown machine is refused before its body is looked at.
  EXPECT_EQ(call("POST", "/machines/8/traffic", "not json").Status(), 404);
  EXPECT_EQ(call("GET", "/machines/x/diagnostics").Status(), 404);

  w = call("POST", "/machines/7/traffic", R"({"on":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = boost::json::parse(w.Body());
  EXPECT_EQ(v.at("capturing"), true);
  EXPECT_TRUE(v.as_object().contains("captureUntil"));

  // A position that is not a whole unsigned number is not an error but reads from the start. The
  // list is empty because no driver feeds this tracer.
  for (std::string q : {"", "?after=word", "?after=-1", "?after=0"}) {
    w = call("GET", "/machines/7/traffic" + q);
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\"capturing\":true,\"exchanges\":[]}\n") << q;
  }
  w = call("GET", "/machines/7/diagnostics");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(boost::json::parse(w.Body()).at("requests"), 0);
  // Switching off is answered with the state after the change, so capturing is already false.
  w = call("POST", "/machines/7/traffic", R"({"on":false})");
  EXPECT_EQ(boost::json::parse(w.Body()).at("capturing"), false);
}

}  // namespace
}  // namespace kel::api
