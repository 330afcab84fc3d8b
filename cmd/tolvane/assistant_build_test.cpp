// The assistant's builder tools against the real program, tried as a new site would: the
// scripted model asks for two machines with simulated tags and then an overview screen of
// them in one turn the person lets run; the machines, the screen's draft and the trend
// logging are read back from the database, and the model's next request carries what the
// tools answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(AssistantRun, AssistantBuildsEquipmentAndItsScreen) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  ASSERT_NO_FATAL_FAILURE(StartWithModel("assistant-trial-1"));
  std::string pageText;
  ASSERT_NO_FATAL_FAILURE(NewPage("Chiller overview", pageText));
  const int64_t pageID = std::stoll(pageText);

  const std::string equipment =
      R"({"machines":[{"name":"chiller_1","tags":[{"name":"running","type":"bool"},)"
      R"({"name":"supply_temp","type":"number","unit":"°C","description":"Supply temperature",)"
      R"("pattern":"sine","periodS":60,"min":6,"max":9},{"name":"cmd","type":"bool"}]},)"
      R"({"name":"chiller_2","tags":[{"name":"running","type":"bool"},)"
      R"({"name":"supply_temp","type":"number","unit":"°C"}]}]})";
  const std::string screen =
      R"({"page":"Chiller overview","title":"Chillers","kpis":[)"
      R"({"label":"Supply 1","tag":"chiller_1.supply_temp"},{"label":"Supply 2","tag":"chiller_2.supply_temp"}],)"
      R"("sections":[{"title":"Units","cards":[)"
      R"({"title":"Chiller 1","graphic":"compressor","status_tag":"chiller_1.running","start_stop_tag":"chiller_1.cmd",)"
      R"("rows":[{"label":"Supply","tag":"chiller_1.supply_temp"}]},)"
      R"({"title":"Chiller 2","graphic":"compressor","status_tag":"chiller_2.running",)"
      R"("rows":[{"label":"Supply","tag":"chiller_2.supply_temp"}]}]}],)"
      R"("trends":[{"title":"Supply","tags":["chiller_1.supply_temp","chiller_2.supply_temp"]}],)"
      R"("alarm_table":true})";
  peer->Push(ai::testing::Step{.calls = {{"toolu_E", "create_equipment", {equipment}}},
                               .stop = "tool_use"});
  peer->Push(ai::testing::Step{.calls = {{"toolu_S", "build_equipment_screen", {screen}}},
                               .stop = "tool_use"});
  peer->Push(ai::testing::Step{.text = {"The chillers and their screen are ready."}});
  auto chat = api::testing::Fetch(
      web, {"POST", "/api/v1/ai/chat", headers,
            R"({"message":"Make two chillers and an overview screen","autoApprove":true})"});
  ASSERT_TRUE(chat) << chat.err().Text();
  ASSERT_EQ(chat->status, 200) << chat->body;
  const std::string& events = chat->body;
  // Allowed by the chat: no question, both tools ran and the screen was shown.
  EXPECT_THAT(events, Not(HasSubstr(R"("type":"approval")")));
  EXPECT_THAT(events, HasSubstr(R"x("summary":"Creating equipment: 2 of 2 (chiller_2)")x"));
  EXPECT_THAT(events, HasSubstr(R"({"type":"refresh","summary":"/admin/machines"})"));
  EXPECT_THAT(events, HasSubstr(R"("type":"tool_done","id":"t_E","tool":"create_equipment",)"));
  EXPECT_THAT(events, HasSubstr(R"({"type":"screen","id":")" + std::to_string(pageID)));
  EXPECT_THAT(events,
              HasSubstr(R"("type":"tool_done","id":"t_S","tool":"build_equipment_screen",)"));
  EXPECT_THAT(events, Not(HasSubstr(R"("ok":false)")));
  EXPECT_THAT(events, HasSubstr(R"({"type":"done")"));

  // What the model was told, from the request that followed each call.
  ASSERT_TRUE(peer->WaitRequests(3));
  const auto requests = peer->Requests();
  // The component finder is offered with the builder tools.
  EXPECT_THAT(requests[0].body, HasSubstr(R"("name":"find_components")"));
  EXPECT_THAT(requests[1].body,
              HasSubstr("chiller_1: created with chiller_1.running, chiller_1.supply_temp, "
                        "chiller_1.cmd\\nchiller_2: created with chiller_2.running, "
                        "chiller_2.supply_temp"));
  EXPECT_THAT(requests[2].body,
              HasSubstr("Built the screen draft: 2 KPI tiles and 2 equipment cards"));
  EXPECT_THAT(requests[2].body, HasSubstr("Logging the 2 trend tags every 5 s in a new data "
                                          "table ai_trend_log; the trend fills from now on."));
  // The page rules of the real page service hold for what the tool built.
  EXPECT_THAT(requests[2].body, HasSubstr("\\nChecks: no problems.\\n"));

  // Stored: the machines as internal ones with their tags, the trend logging, the draft.
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  store::Pool& pool = (*st)->Pool();
  std::string machines;
  ASSERT_FALSE(pool.QueryRow(ctx,
                             "SELECT string_agg(m.name || ':' || m.internal::text || ':' || "
                             "(SELECT string_agg(t.name || '=' || t.data_type, ',' ORDER BY t.id) "
                             "FROM tags t WHERE t.machine_id = m.id), ' ' ORDER BY m.name) "
                             "FROM machines m")
                   .Scan(machines));
  EXPECT_EQ(machines,
            "chiller_1:true:running=BOOL,supply_temp=FLOAT32,cmd=BOOL "
            "chiller_2:true:running=BOOL,supply_temp=FLOAT32");
  std::string logged;
  ASSERT_FALSE(pool.QueryRow(ctx,
                             "SELECT d.interval_ms::text || ' ' || d.retention_days::text || ' ' "
                             "|| string_agg(c.column_name, ',' ORDER BY c.sort_order, c.id) "
                             "FROM data_tables d JOIN data_table_columns c ON "
                             "c.data_table_id = d.id WHERE d.name = 'ai_trend_log' "
                             "GROUP BY d.id")
                   .Scan(logged));
  EXPECT_EQ(logged, "5000 90 chiller_1_supply_temp,chiller_2_supply_temp");
  std::string draft;
  ASSERT_FALSE(
      pool.QueryRow(ctx, "SELECT draft::text FROM pages WHERE id = $1", {pageID}).Scan(draft));
  auto doc = core::ParseJSON(draft);
  ASSERT_TRUE(doc && doc->is_object()) << draft;
  std::map<std::string, std::string> types;
  for (const boost::json::value& c : doc->as_object().at("components").as_array()) {
    const boost::json::object& o = c.as_object();
    types[std::string(o.at("id").as_string())] = std::string(o.at("type").as_string());
  }
  EXPECT_EQ(types["chiller_1_card"], "basic.rect");
  EXPECT_EQ(types["chiller_2_card"], "basic.rect");
  EXPECT_EQ(types["chiller_1_graphic"], "process.compressor");
  EXPECT_EQ(std::count_if(types.begin(), types.end(),
                          [](const auto& t) { return t.second == "data.trend"; }),
            1);
  EXPECT_EQ(std::count_if(types.begin(), types.end(),
                          [](const auto& t) { return t.second == "data.alarmTable"; }),
            1);
  EXPECT_THAT(draft, HasSubstr(R"("tag": "chiller_2.supply_temp")"));
  (*st)->Close();
}

}  // namespace
}  // namespace kel
