// The project commands: export a project file from the database, and preview or apply
// one. They work on the database directly; a running server sees the result after a
// restart.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cmd/tolvane/cli.hpp"
#include "internal/app/app.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/pages/project.hpp"
#include "internal/pages/project_import.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

namespace kel::cli {

namespace {

// Entries hold at most 256 MiB together, so a much bigger file is no project; it is
// refused before it is read whole.
constexpr std::uintmax_t kMaxProjectFile = 320u << 20;

// What the project commands work with; the pool closes when this goes.
struct cliServices {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<pages::Service> svc;
  pages::Actor actor{0, "cli", ""};
  cliServices() = default;
  cliServices(cliServices&&) = default;
  ~cliServices() {
    svc.reset();
    cat.reset();
    if (st) st->Close();
  }
};

Result<cliServices> openServices(const config::Config& cfg) {
  store::SetMachineSecretKey(cfg.Auth.JWTSecret);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStoreWait);
  auto st = app::ConnectDB(ctx, cfg.Database.URL, core::DefaultLogger());
  cancel();
  if (!st) return st.err();
  cliServices s;
  s.st = std::move(*st);
  const core::Context bg;
  if (Err e = s.st->Migrate(bg)) return e;
  s.cat = catalog::New(s.st->Pool());
  if (Err e = s.cat->Reload(bg)) return e;
  s.svc = pages::NewService(s.st->Pool(), s.cat.get(), core::Logger());
  return s;
}

// Text padded with blanks to width characters (code points); never cut.
std::string padded(std::string_view s, size_t width) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace

Err ExportProject(const config::Config& cfg, bool machines, const std::string& file, Streams io) {
  auto s = openServices(cfg);
  if (!s) return s.err();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Err::Newf("create {}: cannot open the file", file);
  std::string zip;
  if (Err e = s->svc->Export(core::Context::Background(), s->actor, machines, BuildStamp().version,
                             cfg.Site, zip))
    return e;
  out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
  out.close();
  if (!out) return Err::Newf("write {}: the file could not be written", file);
  io.out << fmt::format("Exported to {}\n", file);
  return {};
}

Err ImportProject(const config::Config& cfg, bool apply, const std::string& file, Streams io) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return Err::Newf("read {}: {}", file, ec.message());
  if (size > kMaxProjectFile) return Err::New("The project file is too large.");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err::Newf("read {}: cannot open the file", file);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err::Newf("read {}: the file could not be read", file);
  // A file that is no project fails here, before the database is opened.
  auto read = pages::ReadProject(bytes);
  if (!read) return read.err();
  bytes.clear();
  bytes.shrink_to_fit();

  auto s = openServices(cfg);
  if (!s) return s.err();
  const core::Context ctx;
  auto items = s->svc->ImportPreview(ctx, read->project);
  if (!items) return items.err();
  for (const pages::ImportItem& it : *items)
    io.out << padded(it.Kind, 10) << ' ' << padded(it.Name, 40) << ' ' << padded(it.Status, 9)
           << " \u2192 " << it.Choice << ' ' << it.Detail << '\n';
  if (!apply) {
    io.out << "\nNothing changed. Run again with --apply to import with these choices (the "
              "running server picks up the changes after a restart).\n";
    return {};
  }
  auto res = s->svc->Import(ctx, s->actor, read->project, read->entries, {});
  if (!res) return res.err();
  io.out << fmt::format("Created {}, updated {}, skipped {}, published {}.\n", res->Created,
                        res->Updated, res->Skipped, res->Published);
  for (const std::string& w : res->Warnings) io.out << "Warning: " << w << '\n';
  return {};
}

}  // namespace kel::cli
