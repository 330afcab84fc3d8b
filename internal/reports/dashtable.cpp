// The row-table widget: logged rows shaped into a table and drawn over as many pages
// as they need, with header groups, group headings, rule colours, stripes, sums and
// cell links.
#include <algorithm>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/taglabel.hpp"

namespace kel::reports {

namespace {

// Any name but "mono" and "serif", the empty string included, gives Helvetica, so an unset font
// can be passed straight in.
std::string familyOf(std::string_view font) {
  return font == "mono" ? "Courier" : font == "serif" ? "Times" : "Helvetica";
}

char alignOf(std::string_view a) { return a == "left" ? 'L' : a == "right" ? 'R' : 'C'; }

void setText(platform::pdf::Writer& w, const platform::pdf::RGB& c) {
  w.SetTextColor(c.r, c.g, c.b);
}

}  // namespace

// Sizes the columns, draws the header, then walks the items with t as the top edge of the next 5
// mm row. x, w, widths and xs describe the table on the current page: a page break rewrites all
// four, and the lambdas capture by reference, so they see the new values. Each item's texts and
// raw cells are matched to names by index.
void dynTable(dashDoc& d, const std::vector<std::string>& names,
              const std::vector<tableItem>& items, double x, double y, double w, double h,
              const tableProps& p) {
  platform::pdf::Writer& wr = d.writer();
  const size_t n = names.size();
  if (n == 0) return;
  auto style = [&](size_t c) -> const colStyle* {
    auto it = p.colStyles.find(names[c]);
    return it == p.colStyles.end() ? nullptr : &it->second;
  };
  // 1. Column widths.
  std::vector<double> widths(n);
  bool own = false;
  double sum = 0;
  for (size_t c = 0; c < n; ++c) {
    const colStyle* s = style(c);
    // Widths are weights, and a column without one counts as 1: weights 2, none and 1 over 100 mm
    // sum to 4 and give 50, 25 and 25 mm.
    const double wt = s && s->width > 0 ? s->width : 1;
    if (s && s->width > 0) own = true;
    widths[c] = wt;
    sum += wt;
  }
  // With no width set, a leading time column takes 30 % of the table but at most 32 mm, and the
  // others share the rest: at 190 mm and three columns that is 32, 79 and 79.
  if (!own && names[0] == "ts" && n >= 2) {
    widths[0] = std::min(32.0, 0.3 * w);
    for (size_t c = 1; c < n; ++c) widths[c] = (w - widths[0]) / static_cast<double>(n - 1);
  } else {
    for (auto& cw : widths) cw = w * cw / sum;
  }
  // 2-4. Font, labels, header height.
  const std::string family = familyOf(p.font);
  // A text size of 10 gives 6 pt, 30 is held at 14 pt, and an unset one gives 7.5 pt.
  const double fs = p.textSize > 0 ? std::max(5.0, std::min(14.0, 0.6 * p.textSize)) : 7.5;
  std::vector<std::string> labels(n);
  for (size_t c = 0; c < n; ++c) {
    auto l = p.columnLabels.find(names[c]);
    std::string_view t = l != p.columnLabels.end() ? core::TrimSpace(l->second) : "";
    if (!t.empty())
      labels[c] = std::string(t);
    else if (names[c] == "ts")
      labels[c] = "Time";
    else
      labels[c] = nameWords(names[c]);
  }
  // The bold header font is set before wrapLines is handed the writer, so that the lines are
  // counted in the font of the header.
  wr.SetFont(family, "B", fs);
  size_t lines = 1;
  for (size_t c = 0; c < n; ++c)
    lines = std::max(lines, wrapLines(wr, d.tr()(labels[c]), widths[c] - 1.5).size());
  // Lines beyond the third add no height. At 7.5 pt one line would need 4.2 mm and gets the
  // minimum of 5, three get about 10.7.
  const double hh = std::max(5.0, 1 + static_cast<double>(std::min<size_t>(lines, 3)) * fs * 0.43);
  // 5. Header groups: runs of neighbouring columns with the same label.
  std::vector<std::string> groupOf(n);
  bool grouped = false;
  // The first group with a label that lists the column wins. Blank labels are skipped, so they
  // neither claim a column nor open the group strip.
  for (size_t c = 0; c < n; ++c)
    for (const auto& g : p.headerGroups) {
      if (core::TrimSpace(g.label).empty()) continue;
      if (std::find(g.columns.begin(), g.columns.end(), names[c]) == g.columns.end()) continue;
      groupOf[c] = std::string(core::TrimSpace(g.label));
      grouped = true;
      break;
    }
  const double gr = grouped ? 5 : 0;
  const platform::pdf::RGB fill = rgb(p.headerColor).value_or(platform::pdf::RGB{241, 243, 245});
  const auto headText = rgb(p.headerTextColor);

  std::vector<double> xs(n);
  // xs is derived from the left edge and widths, so this must run again whenever either changes.
  auto place = [&](double left) {
    double cx = left;
    for (size_t c = 0; c < n; ++c) {
      xs[c] = cx;
      cx += widths[c];
    }
  };
  place(x);
  auto drawHeader = [&](double top) {
    if (grouped) {
      size_t c = 0;
      // Each pass takes the run c to e of columns with equal labels. A label that returns after a
      // different column starts a new box, and a run without a label leaves its part of the strip
      // empty.
      while (c < n) {
        size_t e = c + 1;
        while (e < n && groupOf[e] == groupOf[c]) ++e;
        double span = 0;
        for (size_t k = c; k < e; ++k) span += widths[k];
        if (!groupOf[c].empty()) {
          wr.SetFillColor(fill.r, fill.g, fill.b);
          wr.Rect(xs[c], top, span, 5, "F");
          if (headText) setText(wr, *headText);
          d.fitTextAs(groupOf[c], 'C', "B", true, false, xs[c], top, span, 5, fs, family);
          // The text colour stays set in the writer, so it goes back to the default dark grey
          // before anything else is drawn.
          setText(wr, {17, 17, 17});
        }
        c = e;
      }
    }
    for (size_t c = 0; c < n; ++c) {
      wr.SetFillColor(fill.r, fill.g, fill.b);
      wr.Rect(xs[c], top + gr, widths[c], hh, "F");
      if (headText) setText(wr, *headText);
      const colStyle* s = style(c);
      d.fitTextAs(labels[c], 'C', "B", true, true, xs[c], top + gr, widths[c], hh, fs,
                  familyOf(s ? s->font : ""));
      setText(wr, {17, 17, 17});
    }
  };
  // 7. The header; without room for one row nothing more.
  drawHeader(y);
  // A box of 8 mm with a 5 mm header leaves 3 mm, less than one row, so the table ends here even
  // if the page has room further down.
  if (std::floor((h - gr - hh) / 5) < 1) return;
  // 8. The body may grow below the box down to the grid's end.
  double t = y + gr + hh;
  double bottom = std::max(y + h, d.gridBottom());
  bool continued = false;
  int changes = 0;
  int stripe = 0;
  for (const auto& it : items) {
    // The 0.01 absorbs rounding, so a row that ends exactly at the bottom stays on this page.
    if (t + 5 > bottom + 0.01) {
      // 12. The next page: the flow bottom of the page left, the room there, the table
      // moved to the left margin and widened to the content width.
      if (changes++ > 0) {
        // The first break records nothing, as changes is still 0 then; later breaks record the
        // page they leave. This has to come before pageBreak, while PageNo() still names that
        // page.
        double& fb = d.flowBottoms()[wr.PageNo()];
        fb = std::max(fb, t);
      }
      auto [top, bot] = d.pageBreak();
      bottom = bot;
      // Scaling by one factor keeps the column proportions: a 95 mm table on 190 mm doubles each
      // width. Once w equals the content width the test fails, so later breaks do not scale again.
      if (w > 0 && w < d.contentWidth() - 0.5) {
        const double f = d.contentWidth() / w;
        for (auto& cw : widths) cw *= f;
        w = d.contentWidth();
      }
      x = 10;
      place(x);
      drawHeader(top);
      t = top + gr + hh;
      continued = true;
    }
    // A column's own font, size and alignment win over the table's. Its size gets the same 0.6
    // factor but not the limits of 5 and 14 pt.
    auto cellFont = [&](size_t c, std::string& fam, double& size, char& align) {
      const colStyle* s = style(c);
      fam = familyOf(s && !s->font.empty() ? s->font : p.font);
      size = s && s->size > 0 ? 0.6 * s->size : fs;
      align = alignOf(s && !s->align.empty() ? s->align : p.align);
    };
    if (it.kind == "group") {
      wr.SetFillColor(233, 236, 239);
      wr.Rect(x, t, w, 5, "DF");
      wr.SetFont(family, "B", fs);
      wr.SetXY(x + 1, t);
      wr.Cell(w - 2, 5, d.tr()(clip(wr, it.label, w - 2)), "", 0, 'L');
      // The row after a group heading starts unstriped again.
      stripe = 0;
    } else if (it.kind == "subtotal" || it.kind == "total") {
      const platform::pdf::RGB f = it.kind == "total" ? platform::pdf::RGB{222, 226, 230}
                                                      : platform::pdf::RGB{241, 245, 249};
      for (size_t c = 0; c < n; ++c) {
        std::string fam;
        double size = fs;
        char align = 'C';
        cellFont(c, fam, size, align);
        wr.SetFillColor(f.r, f.g, f.b);
        wr.Rect(xs[c], t, widths[c], 5, "F");
        // An item with fewer texts than columns leaves the remaining cells blank but filled.
        d.fitTextAs(c < it.texts.size() ? it.texts[c] : "", align, "B", true, false, xs[c], t,
                    widths[c], 5, size, fam);
      }
    } else {
      for (size_t c = 0; c < n; ++c) {
        const colStyle* s = style(c);
        const Cell none;
        // The time column takes no cell rules, and a row with too few raw values has its rules
        // tested against an empty cell.
        const Cell& raw = names[c] == "ts" || c >= it.raw.size() ? none : it.raw[c];
        const cellRule* rule = names[c] == "ts" ? nullptr : firstRule(p.cellRules, names[c], raw);
        // The background comes from the matching rule, then the column, then the stripe. A rule
        // that sets no background lets the column's through, and the stripe colours only the
        // second, fourth and following rows where both are empty.
        std::string bg = rule && !rule->bg.empty() ? rule->bg : s ? s->bg : "";
        if (bg.empty() && stripe % 2 == 1) bg = p.stripeColor;
        if (auto f = rgb(bg)) {
          wr.SetFillColor(f->r, f->g, f->b);
          wr.Rect(xs[c], t, widths[c], 5, "F");
        }
        std::string fg = s ? s->color : "";
        if (rule && !rule->fg.empty()) fg = rule->fg;
        if (auto f = rgb(fg)) setText(wr, *f);
        std::string st;
        // Bold may come from the column or the rule, italic only from the column.
        if ((s && s->bold) || (rule && rule->bold)) st += "B";
        if (s && s->italic) st += "I";
        std::string fam;
        double size = fs;
        char align = 'C';
        cellFont(c, fam, size, align);
        const std::string& text = c < it.texts.size() ? it.texts[c] : "";
        d.fitTextAs(text, align, st, true, false, xs[c], t, widths[c], 5, size, fam);
        setText(wr, {17, 17, 17});
        if (s) {
          // linkURL gives an empty string when there is nothing to link to; otherwise the whole
          // cell area becomes the link, not just its text.
          const std::string url = linkURL(s->event, text);
          if (!url.empty()) wr.Link(xs[c], t, widths[c], 5, url);
        }
      }
      // Only logged rows count, so a subtotal between two rows does not disturb the alternation.
      ++stripe;
    }
    t += 5;
  }
  // 13. Tell the layout where the table ended.
  if (continued || t > y + h + 0.01) d.flowEnd() = flowPos{wr.PageNo(), t};
  // The loop records only pages it leaves, so the last page is added here. The maximum keeps a
  // lower edge that is already noted for that page.
  if (continued) {
    double& fb = d.flowBottoms()[wr.PageNo()];
    fb = std::max(fb, t);
  }
}

// Builds the headings in layers: tag labels or the column's own name, then calculated columns,
// then the widget's labels, which overwrite both. Without a database the map is empty and no error
// is returned.
kel::Result<std::map<std::string, std::string, std::less<>>> rowHeadings(const dashDoc& d,
                                                                         const tableProps& t) {
  std::map<std::string, std::string, std::less<>> out;
  const DashboardOptions& o = d.options();
  if (!o.DB) return out;
  // The left joins keep columns that have no tag or machine, and coalesce turns their nulls into
  // empty strings.
  auto rows = o.DB->Query(d.ctx(),
                          "SELECT c.column_name, coalesce(m.name, ''), coalesce(t.name, ''), "
                          "coalesce(t.unit, '') FROM data_table_columns c LEFT JOIN tags t ON "
                          "t.id = c.tag_id LEFT JOIN machines m ON m.id = t.machine_id WHERE "
                          "c.data_table_id = $1 ORDER BY c.sort_order, c.id",
                          {t.tableId});
  if (!rows) return rows.err();
  std::vector<std::string> columns, units;
  std::vector<tagName> tags;
  while (rows->Next()) {
    std::string column, unit;
    tagName tag;
    if (kel::Err e = rows->Scan(column, tag.machine, tag.name, unit)) return e;
    columns.push_back(std::move(column));
    tags.push_back(std::move(tag));
    units.push_back(std::move(unit));
  }
  // Next() also ends the loop when reading fails, so the error is checked before the partial list
  // is used.
  if (kel::Err e = rows->Error()) return e;
  // All tags are labelled in one call, and the result is read by the same index as columns and
  // units. An empty label falls back to the words of the column name.
  const std::vector<std::string> labels = defaultTagLabels(tags);
  for (size_t i = 0; i < columns.size(); ++i)
    out[columns[i]] =
        labels[i].empty() ? nameWords(columns[i]) : columnHeading(labels[i], units[i]);
  // try_emplace keeps the heading of a logged column when a calculated one has the same name.
  for (const calcColumn& c : t.calcColumns)
    if (std::string name(core::TrimSpace(c.name)); !name.empty())
      out.try_emplace(name, nameWords(name));
  // The widget's own labels first.
  for (const auto& [column, label] : t.columnLabels)
    if (std::string_view l = core::TrimSpace(label); !l.empty()) out[column] = std::string(l);
  return out;
}

void loggedRows(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
                double w, double h) {
  if (p.table.tableId == 0) return d.note("No data table chosen.", x, y, w);
  // Every column headed as the screen heads it; a table whose columns cannot be read
  // keeps the labels the widget gives.
  tableProps t = p.table;
  if (auto heads = rowHeadings(d, t)) t.columnLabels = std::move(*heads);
  auto [from, to] = d.window(p);
  // A limit out of range is replaced, not clamped: 2000 gives 500 rows, not 1000.
  const int64_t limit = t.rowLimit >= 1 && t.rowLimit <= 1000 ? t.rowLimit : 500;
  // With calculated columns the widget's column choice is not passed to the read; shapeTable still
  // receives it in t.
  const std::vector<std::string> cols =
      t.calcColumns.empty() ? t.columns : std::vector<std::string>{};
  auto rows = readLogged(d.rows(), t.tableId, cols, from, to, limit, false);
  if (!rows) return d.note("The rows cannot be read.", x, y, w);
  if (rows->rows.empty()) return d.note("No rows for this time range and filter.", x, y, w);
  shapedTable shaped = shapeTable(*rows, t, d.options().Loc, d.formula());
  if (shaped.names.empty()) return;
  dynTable(d, shaped.names, shaped.items, x, y, w, h, t);
}

}  // namespace kel::reports
