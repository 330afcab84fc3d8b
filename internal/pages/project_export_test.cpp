// Export against PostgreSQL: the archive read back by our reader and by Debian's
// zipinfo, and machines leaving without their secrets.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "internal/pages/project.hpp"
#include "internal/pages/publish_testing.hpp"

namespace kel::pages {
namespace {

class Export : public testing::PubTest {};

// Runs one export with machines through two readers, our own for the contents and zipinfo for the
// entry order and compression, then a second export without machines.
TEST_F(Export, TheArchiveHoldsAssetsThenProjectJSON) {
  Page p = create("Line");
  // as_b is inserted before as_a, so id order and alphabetical order differ and the listing below
  // can tell them apart.
  exec(
      "INSERT INTO assets (public_id, filename, mime, bytes, sha256) VALUES"
      " ('as_b', 'b.png', 'image/png', '\\x89504e47'::bytea, 'x'),"
      " ('as_a', 'a.png', 'image/png', '\\x00ff'::bytea, 'y')");
  // Covers each rule for settings at once: password, token and the unlisted bogus must go,
  // securityMode must stay, and the endpoint must lose only op:pw@.
  exec("UPDATE machines SET protocol = 'opcua', settings = $1::jsonb WHERE id = 1",
       {R"({"password":"pw","token":"t","bogus":"1","securityMode":"None",)"
        R"("endpoint":"opc.tcp://op:pw@host:4840/x"})"});
  std::string zip;
  ASSERT_FALSE(svc->Export(ctx, A, true, "1.4.0", "Riverside", zip));
  auto r = ReadProject(zip);
  ASSERT_TRUE(r) << r.err().Text();
  const Project& q = r->project;
  EXPECT_EQ(q.Format, 1);
  EXPECT_EQ(q.Site, "Riverside");
  ASSERT_EQ(q.Pages.size(), 1u);
  EXPECT_EQ(q.Pages[0].PublicID, p.Summary.PublicID);
  // The page was created but never published, so the left join must leave this unset.
  EXPECT_FALSE(q.Pages[0].Published);
  ASSERT_EQ(q.Assets.size(), 2u);
  EXPECT_EQ(r->entries.at("assets/as_b"), "\x89PNG");
  // The length is given because the content begins with a zero byte, which would end a plain C
  // string at once.
  EXPECT_EQ(r->entries.at("assets/as_a"), std::string("\x00\xff", 2));
  ASSERT_EQ(q.Machines.size(), 1u);
  EXPECT_THAT(q.Machines[0].Settings,
              ::testing::ElementsAre(::testing::Pair("endpoint", "opc.tcp://host:4840/x"),
                                     ::testing::Pair("securityMode", "None")));
  // jsonb orders keys by length first, which is why assets comes before symbols here although the
  // code passes symbols first.
  EXPECT_EQ(scalar<std::string>("SELECT details::text FROM audit_log WHERE action = 'export'"),
            R"({"pages": 1, "assets": 2, "symbols": 0, "machines": 1, "dataTables": 0})");

  // An independent reader: entry order, Deflate everywhere.
  const std::string path =
      ::testing::TempDir() + "kel-export-" + std::to_string(::getpid()) + ".zip";
  std::ofstream(path, std::ios::binary) << zip;
  std::string listing;
  if (FILE* f =
          popen(("zipinfo -1 " + path + " && zipinfo -v " + path + " | grep -c 'deflated'").c_str(),
                "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) listing.append(buf, n);
    pclose(f);
  }
  std::remove(path.c_str());
  // Three names in the order they were written, then grep's count: one deflated line for each of
  // the three entries.
  EXPECT_EQ(listing, "assets/as_b\nassets/as_a\nproject.json\n3\n");

  // Without machines: no machines and no lines.
  ASSERT_FALSE(svc->Export(ctx, A, false, "1.4.0", "Riverside", zip));
  r = ReadProject(zip);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->project.Machines.empty());
}

}  // namespace
}  // namespace kel::pages
