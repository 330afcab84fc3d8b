// The health report drawn as an A4 PDF: title, summary tiles, the CPU and memory chart,
// problems, services, system events and log lines, a footer on every page.
#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "internal/api/system/diagnostics.hpp"
#include "internal/api/system/readtext.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/platform/pdf/pdf.hpp"
#include "internal/reports/pdftext.hpp"

namespace kel::api {
namespace {

// Turns a diagReport into drawing calls on one pdf Writer. PDF creates the writer, lets drawReport
// fill it from top to bottom and returns its output. The helpers share that writer's position,
// font and colours, so each section starts where the previous one stopped, and the order of calls
// is the layout. Text passes through the translator before it is drawn, and ids become captions
// through small lookup tables. problemText, fmtUptime, fmtBytes and statsOf draw nothing; they
// only prepare wording and numbers.
constexpr double kMargin = 12;
// Used twice, as the writer's automatic page break and as the row limit in pdfTable. The two must
// stay equal, or a cell could trigger a page break in the middle of a row.
constexpr double kBottom = 18;
constexpr size_t kEventRows = 200;
constexpr size_t kLogRows = 400;
// Only quoted in the note under the log table; nothing here cuts the log to this number.
constexpr size_t kLogMax = 20000;
// A longer cell is cut without a mark: a message that wraps to 12 lines shows its first 8. The cap
// also keeps a row at most 8 * 4.2 + 1 = 34.6 high.
constexpr int kCellLines = 8;
constexpr double kLineH = 4.2;

using Tr = reports::Translator;

// Templates filled in by problemText: %n is the count, %of the total, %p the rounded percentage
// and %% a plain percent sign. A new problem id needs a row here, otherwise the report prints the
// bare id.
constexpr std::pair<std::string_view, std::string_view> problemTexts[] = {
    {"database_down", "Database not reachable"},
    {"logging_paused", "Data logging paused"},
    {"release_failed", "Controls not released: %n"},
    {"tables_failing", "Data tables failing: %n of %of"},
    {"disk_low", "Kelvanor disk %p %% full"},
    {"services_stopped", "Services stopped: %n of %of"},
    {"machines_offline", "Machines offline: %n of %of"},
    {"tags_bad", "Tags without a good value: %n of %of"},
    {"buffer_waiting", "Rows waiting to be stored: %n"},
    {"recovered_errors", "Internal errors recovered: %n"},
    {"failed_logins", "Failed sign-ins in the last hour: %n"},
    {"memory_high", "Kelvanor memory high: %p %%"},
    {"cpu_high", "Kelvanor CPU high: %p %%"},
    {"database_connections", "Database connections almost used up: %p %%"},
    {"recipe_variance", "Machines away from their recipe: %n"},
};
constexpr std::pair<std::string_view, std::string_view> logLevelLabels[] = {
    {"all", "All log lines"}, {"warn", "Warnings and errors"}, {"error", "Errors only"}};
constexpr std::pair<std::string_view, std::string_view> statusCaptions[] = {
    {"ok", "Running normally"}, {"warning", "Needs attention"}, {"degraded", "Critical problem"}};
constexpr std::pair<std::string_view, std::string_view> severityCaptions[] = {
    {"critical", "Critical"}, {"warning", "Warning"}};

// Linear search over a table of pairs; the first match wins. Callers mostly pass the key itself as
// missing, so an unknown status or level still shows up in the report as its raw id.
template <class Table>
std::string lookup(const Table& t, std::string_view key, std::string_view missing) {
  for (const auto& [k, v] : t)
    if (k == key) return std::string(v);
  return std::string(missing);
}

using system_detail::localTm;
// The result must fit in 63 characters plus the terminator, because strftime leaves the buffer
// unspecified when it does not.
std::string localText(core::WallTime t, const char* format) {
  const std::tm tm = localTm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
std::string minute(core::WallTime t) { return localText(t, "%Y-%m-%d %H:%M"); }

int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

double W(platform::pdf::Writer& w) { return w.PageWidth() - 2 * kMargin; }

// A field value in its plain form: a text without quotes, anything else as JSON.
std::string plain(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

// Appends the structured fields to the message as key=value, sorted so that equal field sets read
// the same on each line. With msg "saved" and fields {"rows":3,"db":"main"} the result is "saved
// db=main rows=3". Fields that are empty, not valid JSON or not an object are dropped and the
// message stands alone.
std::string logMessage(const logLine& l) {
  if (l.fields.empty()) return l.msg;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(l.fields, ec);
  if (ec || !v.is_object()) return l.msg;
  std::vector<std::string> parts;
  for (const auto& kv : v.as_object())
    parts.push_back(std::string(kv.key()) + "=" + plain(kv.value()));
  std::sort(parts.begin(), parts.end());
  std::string out = l.msg + " ";
  for (const std::string& p : parts) out += " " + p;
  return out;
}

// Leaves the small italic font selected, so whoever draws next has to set its own font; the text
// colour goes back to black.
void pdfNote(platform::pdf::Writer& w, const Tr& tr, std::string_view text, double width) {
  w.SetFont("Helvetica", "I", 8);
  w.SetTextColor(100, 100, 100);
  w.MultiCell(width, 4.5, tr(text));
  w.SetTextColor(0, 0, 0);
}

using rowColour = std::function<std::optional<platform::pdf::RGB>(size_t)>;

// Draws a table whose column widths are fractions of width, so the fractions should add up to 1
// and there must be one per header. A row shorter than the headers gets empty cells, and extra
// cells are ignored. An empty colour function leaves all rows black.
void pdfTable(platform::pdf::Writer& w, const Tr& tr, const std::vector<std::string>& headers,
              const std::vector<double>& fractions, const rowColour& colour, double width,
              const std::vector<std::vector<std::string>>& rows) {
  // Called again on each new page of the table. It leaves the bold font active, which is why the
  // body font is set again after both calls.
  auto header = [&] {
    w.SetFont("Helvetica", "B", 8);
    w.SetFillColor(31, 41, 55);
    w.SetTextColor(255, 255, 255);
    for (size_t c = 0; c < headers.size(); ++c)
      w.Cell(fractions[c] * width, 5.5, tr(headers[c]), "", 0, 'L', true);
    w.Ln(5.5);
    w.SetTextColor(0, 0, 0);
  };
  header();
  w.SetFont("Helvetica", "", 7.5);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    std::vector<std::vector<std::string>> cells;
    int lines = 1;
    // The row is measured before anything is drawn, since its height is that of its tallest cell.
    // The split width is 2 less than the column, matching the 1 of padding on each side when the
    // text is drawn.
    for (size_t c = 0; c < headers.size(); ++c) {
      std::vector<std::string> ls = c < row.size()
                                        ? w.SplitLines(tr(row[c]), fractions[c] * width - 2)
                                        : std::vector<std::string>{};
      // An empty cell still counts as one blank line.
      if (ls.empty()) ls.push_back("");
      lines = std::max(lines, std::min(static_cast<int>(ls.size()), kCellLines));
      cells.push_back(std::move(ls));
    }
    const double h = lines * kLineH + 1;
    // Breaking here moves the whole row to the new page, with the column titles repeated above it.
    if (w.GetY() + h > w.PageHeight() - kBottom) {
      w.AddPage();
      header();
      w.SetFont("Helvetica", "", 7.5);
    }
    const double x0 = w.GetX(), y0 = w.GetY();
    // The stripe must be painted before the text, or it would cover it.
    if (i % 2 == 1) {
      w.SetFillColor(247, 247, 245);
      w.Rect(x0, y0, width, h, "F");
    }
    // Set only after a possible page break, because header() resets the text colour to black.
    if (colour)
      if (std::optional<platform::pdf::RGB> c = colour(i)) w.SetTextColor(c->r, c->g, c->b);
    double x = x0;
    for (size_t c = 0; c < cells.size(); ++c) {
      for (int k = 0; k < kCellLines && k < static_cast<int>(cells[c].size()); ++k) {
        w.SetXY(x + 1, y0 + 0.5 + k * kLineH);
        // These lines went through tr before they were split, so they are drawn as they are.
        w.Cell(fractions[c] * width - 2, kLineH, cells[c][static_cast<size_t>(k)]);
      }
      x += fractions[c] * width;
    }
    w.SetTextColor(0, 0, 0);
    // Each Cell moved the position, so it is put back to the table's left edge, just below this
    // row, for the next one.
    w.SetXY(x0, y0 + h);
  }
}

void pdfMetricChart(platform::pdf::Writer& w, const Tr& tr, double x0, double width,
                    const diagReport& d) {
  const std::vector<services::Point>& pts = d.metrics;
  // A line needs two points, so a single one also gets the note instead of a chart.
  if (pts.size() < 2) {
    pdfNote(w, tr,
            "No CPU and memory history for this period. Kelvanor keeps one point per minute for "
            "7 days, in memory, so the history starts again after a restart.",
            width);
    return;
  }
  double top = 10;
  for (const services::Point& p : pts) top = std::max({top, p.cpu, p.mem});
  // The axis top is the highest value rounded up to a multiple of 20, at most 100. A peak of 37
  // gives 40 with grid lines at 0, 10, 20, 30 and 40; an idle machine still gets 20, since top
  // starts at 10, so M is never zero in yOf.
  const double M = std::min(100.0, std::ceil(top / 20) * 20);
  const double P = x0 + 12, Q = width - 12, H = 48;
  const double B = w.GetY() + 49;
  // The time axis covers the requested period, not the span of the points, so a history that began
  // late leaves the left part of the chart empty.
  const double start = static_cast<double>(unixMs(d.from));
  const double end = static_cast<double>(unixMs(d.to));
  // Page coordinates grow downwards, so larger values are subtracted from the baseline B. Values
  // above M are drawn on the top grid line.
  auto yOf = [&](double v) { return B - std::min(v, M) / M * H; };
  auto xOf = [&](int64_t t) {
    // A period of zero or negative length divides by 1 instead.
    return P + (static_cast<double>(t) - start) / (end > start ? end - start : 1) * Q;
  };
  w.SetFont("Helvetica", "", 6.5);
  w.SetDrawColor(215, 213, 208);
  w.SetLineWidth(0.1);
  for (int i = 0; i <= 4; ++i) {
    const double v = i * M / 4;
    const double y = yOf(v);
    w.Line(P, y, P + Q, y);
    w.SetXY(x0, y - 2);
    w.Cell(11, 4, tr(fmt::format("{:.0f} %", v)), "", 0, 'R');
  }
  // Up to 24 hours the clock time is enough; longer periods need the date to tell the labels
  // apart.
  const bool day = d.to - d.from <= std::chrono::hours(24);
  for (int i = 0; i <= 4; ++i) {
    const core::WallTime t = d.from + (d.to - d.from) * i / 4;
    // The label box is 24 wide and starts 12 left of its tick, which centres the text on it.
    w.SetXY(P - 12 + i * Q / 4, B + 0.5);
    w.Cell(24, 4, tr(localText(t, day ? "%H:%M" : "%m-%d %H:%M")), "", 0, 'C');
  }
  w.SetLineWidth(0.35);
  const platform::pdf::RGB cpu{25, 113, 194}, mem{232, 89, 12};
  for (int series = 0; series < 2; ++series) {
    const platform::pdf::RGB c = series == 0 ? cpu : mem;
    w.SetDrawColor(c.r, c.g, c.b);
    for (size_t i = 1; i < pts.size(); ++i) {
      // Timestamps are in milliseconds, so points more than five minutes apart are not joined. The
      // gap stays visible instead of a straight line suggesting values that were never measured.
      if (pts[i].ts - pts[i - 1].ts > 300000) continue;
      const double a = series == 0 ? pts[i - 1].cpu : pts[i - 1].mem;
      const double b = series == 0 ? pts[i].cpu : pts[i].mem;
      w.Line(xOf(pts[i - 1].ts), yOf(a), xOf(pts[i].ts), yOf(b));
    }
  }
  w.SetLineWidth(0.2);
  w.SetDrawColor(0, 0, 0);
  w.SetXY(P, B + 5);
  w.SetFont("Helvetica", "", 7.5);
  for (int series = 0; series < 2; ++series) {
    const platform::pdf::RGB c = series == 0 ? cpu : mem;
    // Translated once here, so that StringWidth measures exactly the text that Cell draws.
    const std::string label =
        tr(series == 0 ? "CPU (% of the computer)" : "Memory (% of the computer)");
    w.SetFillColor(c.r, c.g, c.b);
    w.Rect(w.GetX(), w.GetY() + 1, 2.5, 2.5, "F");
    w.SetX(w.GetX() + 3.5);
    w.Cell(w.StringWidth(label) + 2, 4.5, label);
    w.SetX(w.GetX() + 6);
  }
  w.Ln(7);
}

// Starts a new page when less than 50 is left above the page's lower edge, so that a title is not
// stranded without its content.
void heading(platform::pdf::Writer& w, const Tr& tr, std::string_view text) {
  if (w.GetY() > w.PageHeight() - 50) w.AddPage();
  w.SetX(kMargin);
  w.Ln(2);
  w.SetFont("Helvetica", "B", 11);
  w.Cell(W(w), 6, tr(text), "B", 1);
  w.Ln(1.5);
}

void line9(platform::pdf::Writer& w, const Tr& tr, std::string_view text) {
  w.SetFont("Helvetica", "", 9);
  w.Cell(W(w), 5, tr(text), "", 1);
}

}  // namespace

// Builds the sentence in one pass over the template. For tables_failing with count 2, of 9 and
// names a and b it gives "Data tables failing: 2 of 9 (a, b)". A percent sign followed by anything
// unknown is copied as it stands.
std::string problemText(const problem& p) {
  const std::string tpl = lookup(problemTexts, p.id, p.id);
  std::string out;
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '%' && i + 1 < tpl.size()) {
      const std::string_view rest = std::string_view(tpl).substr(i + 1);
      if (rest.starts_with("of")) {
        out += std::to_string(p.of);
        // Skips "of"; the loop's own increment then steps past the last letter. The one-letter
        // marks advance by one for the same reason.
        i += 2;
        continue;
      }
      if (rest[0] == 'n') {
        out += std::to_string(p.count);
        ++i;
        continue;
      }
      if (rest[0] == 'p') {
        out += fmt::format("{:.0f}", p.percent);
        ++i;
        continue;
      }
      if (rest[0] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += tpl[i];
  }
  if (!p.names.empty()) {
    out += " (";
    // The stopped services are named by id; people know them by their labels.
    const bool services = p.id == "services_stopped";
    for (size_t i = 0; i < p.names.size(); ++i)
      out += (i ? ", " : "") + (services ? std::string(serviceLabel(p.names[i])) : p.names[i]);
    // The list of names may be shorter than the count: 5 problems with 3 names end in "and 2
    // more". The size is cast to a signed type so that the comparison and subtraction stay signed.
    if (p.count > static_cast<int64_t>(p.names.size()))
      out += fmt::format(" and {} more", p.count - static_cast<int64_t>(p.names.size()));
    out += ")";
  }
  return out;
}

// Shows the two largest units and drops the rest without rounding: 93784 seconds is "1 d 2 h",
// 7384 is "2 h 3 min", and anything under a minute is "0 min".
std::string fmtUptime(int64_t s) {
  if (s >= 24 * 3600) return fmt::format("{} d {} h", s / 86400, (s % 86400) / 3600);
  if (s < 3600) return fmt::format("{} min", s / 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// Divides by 1024 until the value is below it or TB is reached, so 1536 becomes "1.5 KB" and very
// large sizes stay in TB. steps counts the divisions; zero means plain bytes, which have no entry
// in units.
std::string fmtBytes(double b) {
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  int steps = 0;
  while (b >= 1024 && steps < 4) {
    b /= 1024;
    ++steps;
  }
  if (steps == 0) return fmt::format("{:.0f} B", b);
  return fmt::format("{:.1f} {}", b, units[steps - 1]);
}

// The average is over points, not over time, so gaps in the history carry no weight. No points
// returns the default stats, which avoids dividing by zero.
metricStats statsOf(const std::vector<services::Point>& points) {
  metricStats m;
  if (points.empty()) return m;
  double cpu = 0, mem = 0;
  for (const services::Point& p : points) {
    cpu += p.cpu;
    mem += p.mem;
    m.cpuMax = std::max(m.cpuMax, p.cpu);
    m.memMax = std::max(m.memMax, p.mem);
  }
  m.cpuAvg = cpu / static_cast<double>(points.size());
  m.memAvg = mem / static_cast<double>(points.size());
  return m;
}

Result<std::string> PDF(const diagReport& d) {
  platform::pdf::Writer w(platform::pdf::Orientation::Portrait);
  drawReport(w, d);
  return w.Output();
}

void drawReport(platform::pdf::Writer& w, const diagReport& d) {
  const Tr& tr = reports::textTranslation();
  w.SetMargins(kMargin, kMargin, kMargin);
  w.SetAutoPageBreak(true, kBottom);
  const double width = W(w);
  w.SetFooter([&] {
    w.SetXY(kMargin, w.PageHeight() - 12);
    w.SetFont("Helvetica", "", 7);
    w.SetTextColor(120, 120, 120);
    w.Cell(0.5 * width, 4, tr("Kelvanor health report · " + d.server), "", 0, 'L');
    w.Cell(0.5 * width, 4, tr(fmt::format("Page {}", w.PageNo())), "", 0, 'R');
    w.SetTextColor(0, 0, 0);
  });
  w.AddPage();

  // Used both under the title and in the heading of the log section.
  const std::string levelCaption = lookup(logLevelLabels, d.level, d.level);
  w.SetFont("Helvetica", "B", 16);
  w.Cell(width, 8, tr("Kelvanor health report"), "", 1);
  w.SetFont("Helvetica", "", 9);
  w.SetTextColor(90, 90, 90);
  w.MultiCell(width, 4.5,
              tr(fmt::format("{} · version {}\nPeriod {} to {} · {}\nMade {}",
                             d.server.empty() ? "Kelvanor server" : d.server, d.build.version,
                             minute(d.from), minute(d.to), levelCaption, minute(d.generatedAt))));
  w.SetTextColor(0, 0, 0);
  w.Ln(3);

  const metricStats ms = statsOf(d.metrics);
  // The drawing loop below runs to 8 and puts four tiles in a row, so adding or removing a tile
  // means changing that bound too.
  const std::pair<std::string, std::string> tiles[] = {
      {"Status", lookup(statusCaptions, d.status, d.status)},
      {"Up for", fmtUptime(d.uptimeSeconds)},
      {"CPU now", fmt::format("{:.1f} %", d.app.cpuPercent)},
      {"Memory now", fmt::format("{} ({:.1f} %)", fmtBytes(static_cast<double>(d.app.memBytes)),
                                 d.app.memPercent)},
      {"CPU in period", fmt::format("avg {:.1f} % · peak {:.1f} %", ms.cpuAvg, ms.cpuMax)},
      {"Memory in period", fmt::format("avg {:.1f} % · peak {:.1f} %", ms.memAvg, ms.memMax)},
      {"Storage used", fmtBytes(static_cast<double>(d.app.storageBytes))},
      {"Database", fmt::format("{} · {}", d.database.status,
                               fmtBytes(static_cast<double>(d.database.sizeBytes)))},
  };
  const double T = 0.25 * width;
  double Y = w.GetY();
  for (int i = 0; i < 8; ++i) {
    const double L = kMargin + (i % 4) * T;
    w.SetFillColor(244, 243, 240);
    w.Rect(L + 0.6, Y, T - 1.2, 13, "F");
    w.SetXY(L + 2, Y + 1.5);
    w.SetFont("Helvetica", "", 7);
    w.SetTextColor(100, 100, 100);
    w.Cell(T - 4, 3.5, tr(tiles[i].first), "", 2);
    w.SetXY(L + 2, Y + 5);
    w.SetFont("Helvetica", "B", 9);
    w.SetTextColor(0, 0, 0);
    w.Cell(T - 4, 5, tr(tiles[i].second));
    // After the fourth tile the next row starts 14.5 lower, 1.5 of it space between the tiles. The
    // last pass also leaves the position below the grid for the next heading.
    if (i % 4 == 3) {
      Y += 14.5;
      w.SetXY(kMargin, Y);
    }
  }

  heading(w, tr, "CPU and memory used by Kelvanor");
  pdfMetricChart(w, tr, kMargin, width, d);

  heading(w, tr, "Needs attention");
  if (d.problems.empty()) {
    line9(w, tr, "No problems. Everything in Kelvanor is running normally.");
  } else {
    for (const problem& p : d.problems) {
      // Anything other than critical is drawn in orange; a severity without a caption leaves the
      // first column blank.
      if (p.severity == "critical")
        w.SetTextColor(201, 42, 42);
      else
        w.SetTextColor(200, 110, 0);
      w.SetFont("Helvetica", "B", 9);
      w.Cell(18, 5, tr(lookup(severityCaptions, p.severity, "")));
      w.SetTextColor(0, 0, 0);
      w.SetFont("Helvetica", "", 9);
      w.MultiCell(width - 18, 5, tr(problemText(p)));
    }
  }

  heading(w, tr, "Services");
  std::vector<std::vector<std::string>> rows;
  for (const serviceView& s : d.services)
    rows.push_back(
        {std::string(serviceLabel(s.status.id)), s.status.state, minute(s.status.since)});
  pdfTable(w, tr, {"Service", "State", "Since"}, {0.45, 0.25, 0.30}, {}, width, rows);

  heading(w, tr, "On and off history");
  if (d.events.empty()) {
    line9(w, tr, "Nothing went off or on in this period.");
  } else {
    rows.clear();
    // Takes rows from the front, so d.events has to be sorted newest first for the note below the
    // table to be true.
    for (size_t i = 0; i < d.events.size() && i < kEventRows; ++i) {
      const store::SystemEvent& e = d.events[i];
      std::string word = e.Event;
      std::replace(word.begin(), word.end(), '_', ' ');
      // A service's events name it by its label, as the services table does.
      const std::string what =
          e.Kind == "service" ? std::string(serviceLabel(e.Subject)) : e.Subject;
      // Trimming removes the joining space when either the detail or the user name is empty.
      rows.push_back({minute(e.TS), e.Kind, what, word,
                      std::string(core::TrimSpace(e.Detail + " " + e.Username))});
    }
    pdfTable(w, tr, {"Time", "Kind", "What", "Event", "Detail"}, {0.18, 0.12, 0.25, 0.17, 0.28}, {},
             width, rows);
    if (d.events.size() > kEventRows)
      pdfNote(w, tr,
              fmt::format("Showing the newest {} of {} events; the JSON download of this report "
                          "has all of them.",
                          kEventRows, d.events.size()),
              width);
  }

  heading(w, tr, "Server log · " + levelCaption);
  if (d.logs.empty()) {
    line9(w, tr, "No log lines in this period at this severity.");
  } else {
    rows.clear();
    // Kept parallel to rows, one level per row, so the colour function can find the level by row
    // index.
    std::vector<std::string> levels;
    for (size_t i = 0; i < d.logs.size() && i < kLogRows; ++i) {
      const logLine& l = d.logs[i];
      std::string when = l.time;
      // A time that cannot be parsed is printed as it came.
      if (Result<core::WallTime> t = core::ParseTime(l.time))
        when = localText(*t, "%Y-%m-%d %H:%M:%S");
      rows.push_back({when, l.level, logMessage(l)});
      levels.push_back(l.level);
    }
    pdfTable(
        w, tr, {"Time", "Level", "Message"}, {0.19, 0.09, 0.72},
        [&levels](size_t i) -> std::optional<platform::pdf::RGB> {
          if (levels[i] == "WARN") return platform::pdf::RGB{200, 110, 0};
          if (levels[i] == "ERROR") return platform::pdf::RGB{201, 42, 42};
          return std::nullopt;
        },
        width, rows);
    // Also shown when the log was already cut before it got here. With 1200 lines it reads "newest
    // 400 log lines of 1200"; with 300 lines and logsTruncated set, "newest 300 log lines of 300
    // or more".
    if (d.logs.size() > kLogRows || d.logsTruncated)
      pdfNote(w, tr,
              fmt::format("Showing the newest {} log lines of {}{}. The JSON download of this "
                          "report carries up to {}.",
                          std::min(kLogRows, d.logs.size()), d.logs.size(),
                          d.logsTruncated ? " or more" : "", kLogMax),
              width);
  }
}

}  // namespace kel::api
