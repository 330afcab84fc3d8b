// libFuzzer entry point for page documents as project import and the designer hand them
// in: the text decoded, then analysed against a small plant (tags, write targets, pages,
// tables, links) with its symbol instances resolved to the document itself, so instance
// expansion runs over fuzzed symbols too. The first byte picks a page or a symbol
// definition and whether instances take their symbol's current version.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/document.hpp"

namespace {

using namespace kel;

std::shared_ptr<const catalog::Snapshot> plant() {
  static const auto snap = [] {
    catalog::Machine m;
    m.ID = 1;
    m.Name = "Press1";
    m.Enabled = true;
    m.LineID = 1;
    m.LineName = "Line 1";
    m.LineSlug = "l1";
    std::vector<catalog::Tag> tags;
    struct Row {
      int64_t id;
      const char* name;
      const char* type;
      const char* reg;
      bool writable;
    };
    for (const Row& r : {Row{11, "speed", "FLOAT32", "input_register", false},
                         Row{12, "setpoint", "FLOAT32", "holding_register", true},
                         Row{13, "running", "BOOL", "coil", true},
                         Row{14, "label", "STRING", "holding_register", true}}) {
      catalog::Tag t;
      t.ID = r.id;
      t.MachineID = 1;
      t.Name = r.name;
      t.RegisterType = model::RegisterType(r.reg);
      t.Spec.DataType = decode::DataType(r.type);
      t.Spec.StringLength = 8;
      t.Writable = r.writable;
      tags.push_back(std::move(t));
    }
    return catalog::Snapshot::Build({m}, std::move(tags));
  }();
  return snap;
}

// Every symbol is the document under test, at version 1.
class selfSymbols final : public pages::SymbolSource {
 public:
  explicit selfSymbols(std::shared_ptr<const pages::Document> doc) : doc_(std::move(doc)) {}
  Found Symbol(std::string_view, int64_t version) override {
    if (version > 1) return {};
    return {doc_, 1, true};
  }

 private:
  std::shared_ptr<const pages::Document> doc_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto doc = pages::Parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!doc) return 0;
  selfSymbols symbols(std::make_shared<const pages::Document>(*doc));
  const auto snap = plant();
  (void)pages::Analyze(
      *doc, snap.get(), &symbols,
      [](std::string_view id) -> std::optional<std::string> {
        if (id.starts_with("pu_")) return "popup";
        if (id.starts_with("pg_")) return "page";
        return std::nullopt;
      },
      [](int64_t table) { return table > 0 && table < 10; },
      [](std::string_view url) { return url.starts_with("https://ok.example/"); },
      (data[0] & 1) != 0, [](int64_t tag) { return tag % 2 == 0; }, (data[0] & 2) != 0);
  return 0;
}
