// The builder kit: what every building tool shares when it changes a screen draft. The
// draft is a generic JSON tree (unknown members pass through unchanged); the kit tidies
// what a tool added, checks the page rules and stores the draft through the server's own
// API as the person, so rights, revisions and audit apply.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kel::api {

// The canvas when the document says nothing usable.
inline constexpr double kCanvasW = 1600;
inline constexpr double kCanvasH = 900;
inline constexpr double kCanvasGrid = 8;

// The six trend pen colours, used in turn.
inline constexpr std::string_view kPenColours[6] = {"#2F80ED", "#F2994A", "#27AE60",
                                                    "#EB5757", "#9B51E0", "#56CCF2"};

struct box {
  double x = 0, y = 0, w = 0, h = 0;
  // Shares area; rectangles that only touch do not overlap.
  bool overlaps(const box& o) const {
    return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
  // Lies wholly within o.
  bool inside(const box& o) const {
    return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
  }
};

struct aiCanvas {
  boost::json::object* obj = nullptr;  // the document's own "canvas"
  double w = kCanvasW, h = kCanvasH, grid = kCanvasGrid;
};

// A member read as a double whatever its number kind; none when missing or not a number.
std::optional<double> numOf(const boost::json::object& o, std::string_view key);
std::optional<double> numOf(const boost::json::value& v);
// A member's text; empty when missing or not a text.
std::string textOf(const boost::json::object& o, std::string_view key);

// The canvas, made (empty) when missing or not an object, with the defaults applied to
// a width, height or grid that is missing, not a number, zero or negative.
aiCanvas canvasOf(boost::json::object& doc);
// "x", "y", "w", "h"; what is missing or not a number reads as 0.
box boxOf(const boost::json::object& c);
// g × round(v ÷ g), halves away from zero.
double snap(double v, double g);

// The "id" member as text: a text as it is, a number in its plain form; empty otherwise.
std::string idText(const boost::json::object& c);

// Trimmed, with the first code point in upper case.
std::string capitalise(std::string_view s);
// Lower-cased runs of Unicode letters and decimal digits.
std::vector<std::string> words(std::string_view s);
// words of the text written in Latin letters, each kept to a-z and 0-9: the parts of a
// component id made from a name in any script.
std::vector<std::string> idWords(std::string_view s);
// apiErr, then "; field: message" for the first three details of the envelope.
std::string apiErrDetail(int status, std::string_view body);
// A display name in curly quotes, at most 32 characters inside.
std::string quoteName(std::string_view name);
// s kept to at most n bytes, backed off to a whole character, and the mark after it when
// anything was left out.
std::string cutText(std::string_view s, size_t n, std::string_view mark = "…(cut)");

// The style reduced to the keys the page accepts (aliases carried over first).
void cleanStyle(boost::json::object& c);
// A trend's pens in the current form with labels, colours and axes; "minutes" as a range.
void fixTrend(boost::json::object& c);
// Cleans, snaps and places the components whose id is in added, then grows the canvas
// to hold every component. Gives the notes for the model.
std::vector<std::string> tidy(boost::json::object& doc, const std::set<std::string>& added);
// The page schema's findings as "path: message", at most eight and then "…".
std::vector<std::string> pageProblems(const boost::json::object& doc);

}  // namespace kel::api
