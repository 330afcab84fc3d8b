// The schema corpus checked by an independent validator (npm ajv, its draft 2020-12
// build): both must agree on every document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testing/child.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/testing/corpus.hpp"

namespace kel::pages {
namespace {

// Writes each corpus document to a temporary folder, has a Node child judge the whole folder
// against the schemas, and compares its verdicts with ValidateSchema. The document's index in the
// corpus is its file name and the key of its verdict, so both sides line up again afterwards.
TEST(SchemaPeer, AjvAgreesOnTheCorpus) {
  const std::string peer = KEL_JSONSCHEMA_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(peer + "/node_modules/ajv"))
      << "run scripts/setup to install the peer in " << peer;
  auto corpus = testing::LoadCorpus(KEL_PAGES_TESTDATA);
  // A floor on the size, because with a wrong path and an empty corpus the loops below would
  // compare nothing and pass.
  ASSERT_GE(corpus.size(), 200u);

  auto dir =
      std::filesystem::temp_directory_path() / ("kel-pages-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < corpus.size(); ++i) {
    ASSERT_FALSE(corpus[i].text.empty()) << corpus[i].line;
    std::ofstream(dir / (std::to_string(i) + (corpus[i].symbol ? ".symbol.json" : ".page.json")))
        << corpus[i].text;
  }
  kel::testing::Child node({"node", peer + "/check.js", KEL_PAGES_SCHEMA_DIR, dir.string()});
  ASSERT_TRUE(node.Started());
  std::map<size_t, bool> ajv;
  for (std::string line = node.ReadLine(std::chrono::seconds(60)); !line.empty();
       line = node.ReadLine(std::chrono::seconds(60))) {
    auto sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    if (line.rfind("error ", 0) == 0) FAIL() << line;
    // A line "12.page.json pass" gives key 12 and true; any word other than "pass" counts as a
    // rejection.
    ajv[std::stoul(line.substr(0, line.find('.')))] = line.substr(sp + 1) == "pass";
  }
  std::filesystem::remove_all(dir);
  // Must come before the comparison: ajv[i] would quietly insert false for a document that got no
  // verdict.
  ASSERT_EQ(ajv.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    bool ours = ValidateSchema(corpus[i].text, corpus[i].symbol).empty();
    EXPECT_EQ(ours, ajv[i]) << corpus[i].line;
  }
}

}  // namespace
}  // namespace kel::pages
