// The group download of the tag list CSV over HTTP on 127.0.0.1 against PostgreSQL,
// and the file it gives read back by the import check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "internal/api/machines/machines_testing.hpp"
#include "internal/api/machines/tagcsv.hpp"

namespace kel::api {
namespace {

// Adds the tag CSV handlers to the routes MachineSite already sets up. The tests can then store a
// machine through the fixture and fetch its file over the same server.
class TagCSVSite : public testing::MachineSite {
 protected:
  RouteHooks makeHooks() override {
    RouteHooks h = MachineSite::makeHooks();
    RegisterTagCSV(*srv, &pool(), routes);
    return h;
  }
};

TEST_F(TagCSVSite, GroupDownloadNumbersAsTheMachineDoesAndReadsBack) {
  model::Machine m;
  m.Name = "press_1";
  m.IP = "127.0.0.1";
  m.Port = 5020;
  // With base 1 the stored addresses stay zero-based and only the shown numbers move up by one.
  // Stored range 0 to 99 becomes 1-100 in the file name, and stored address 98 becomes 99 in the
  // file.
  m.AddressBase = 1;
  model::Group g;
  g.Name = "regs";
  g.RegisterType = model::kHoldingRegister;
  g.Start = 0;
  g.End = 99;
  model::Tag a;
  a.Name = "speed";
  a.Address = 0;
  a.DataType = "INT16";
  a.Description = "=SUM(A1)";
  model::Tag b = a;
  b.Name = "level";
  b.Address = 98;
  // A FLOAT32 takes two registers, so at 98 it fills 98 and 99 and ends exactly on the last
  // register of the group.
  b.DataType = "FLOAT32";
  b.Description = "";
  b.Scale = 1000000;
  g.Tags = {a, b};
  m.Groups = {g};
  int64_t id = storeMachine(m);
  ASSERT_GT(id, 0);
  // The group's id is assigned on storing, so it is read back before the path can be built.
  int64_t gid = stored(id).Groups.at(0).ID;

  Response w = send("GET", fmt::format("/admin/machines/{}/groups/{}/tags.csv", id, gid));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            "attachment; filename=\"press_1_holding_register_1-100.csv\"");
  EXPECT_EQ(w.Body(),
            "\xEF\xBB\xBF"
            "address,tag_name,data_type,byte_order,bit_index,string_length,scale,offset,unit,"
            "description,string_padding\n"
            "1,speed,INT16,ABCD,,,1,0,,'=SUM(A1),null\n"
            "99,level,FLOAT32,ABCD,,,1e+06,0,,,null\n");

  // The range is sent in the same base-1 numbers the file shows. The reply keeps that numbering:
  // speed returns at 1, not at its stored 0.
  boost::json::object req{{"csv", w.Body()},
                          {"registerType", "holding_register"},
                          {"startAddress", 1},
                          {"endAddress", 100},
                          {"addressBase", 1}};
  Response back = send("POST", "/admin/tags/csv/import", boost::json::serialize(req));
  ASSERT_EQ(back.Status(), 200) << back.Body();
  auto v = boost::json::parse(back.Body());
  EXPECT_EQ(v.at("tags").at(0).at("address"), 1);
  // The apostrophe put before the formula in the file is gone again after the import.
  EXPECT_EQ(v.at("tags").at(0).at("description"), "=SUM(A1)");
  EXPECT_EQ(v.at("tags").at(1).at("address"), 99);
  EXPECT_EQ(boost::json::value_to<double>(v.at("tags").at(1).at("scale")), 1000000.0);

  // Hostile ranges and addresses are refused, never wrapped by the base arithmetic.
  struct Hostile {
    int64_t start, end;
    std::string csv;
  } hostile[] = {
      {INT64_MIN, 100, w.Body()},
      {1, INT64_MIN, w.Body()},
      {1, 100,
       "address,tag_name,data_type,byte_order,bit_index,string_length,scale,offset,unit,"
       "description,string_padding\n-9223372036854775808,a,INT16,ABCD,,,1,0,,,null\n"},
  };
  // Taking base 1 off INT64_MIN would overflow a signed 64-bit integer, so the start, the end and
  // a tag address are each tried with that value.
  for (const Hostile& h : hostile) {
    boost::json::object bad{{"csv", h.csv},
                            {"registerType", "holding_register"},
                            {"startAddress", h.start},
                            {"endAddress", h.end},
                            {"addressBase", 1}};
    Response r = send("POST", "/admin/tags/csv/import", boost::json::serialize(bad));
    EXPECT_EQ(r.Status(), 422) << r.Body();
  }

  EXPECT_EQ(
      send("GET", fmt::format("/admin/machines/{}/groups/{}/tags.csv", id, gid + 999)).Status(),
      404);
  // A group that exists is still not found under another machine's id.
  EXPECT_EQ(
      send("GET", fmt::format("/admin/machines/{}/groups/{}/tags.csv", id + 999, gid)).Status(),
      404);
  EXPECT_EQ(send("GET", fmt::format("/admin/machines/{}/groups/x/tags.csv", id)).Status(), 404);
}

}  // namespace
}  // namespace kel::api
