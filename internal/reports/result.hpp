// The printed form of one computed report: its values, labels, totals, branding,
// logos, signatures and extra tables, as the report writers read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace date {
class time_zone;
}

namespace kel::reports {

struct Branding {
  std::string Company{}, Address{}, Footer{}, Logo{}, Color{}, Orientation{};
  bool Signoff = false;
  std::string Title{}, Subtitle{}, LogoLeft{}, Align{};
  bool Frame = false;
  std::string Chart{};
  std::optional<bool> ShowRange{};

  // Six upper-case hexadecimal digits without "#"; "2B2A27" when Color is no such text.
  std::string color() const;
};

struct Signature {
  int64_t ID = 0, RunID = 0;
  std::string Username{}, Meaning{}, Reason{}, FileHash{};
  core::WallTime SignedAt{};
  bool Valid = false;
};

// An extra table of a result; Widths are mm for every column but the last.
struct Table {
  std::string Title{};
  std::vector<std::string> Header{};
  std::vector<std::vector<std::string>> Rows{};
  std::string Empty{};
  std::vector<double> Widths{};
};

// Filled by the logbook section; until it exists a result carries none.
struct LogbookEntry {
  core::WallTime At{};
  std::string Type{}, User{}, Equipment{}, Note{};
};

// The closing outcomes of a report's form.
struct Conclusion {
  std::string Title{};
  std::vector<std::string> Options{};
};

// A box for a signature; Meaning names the signature that fills it.
struct SignBox {
  std::string Label{}, Meaning{};
};

// One field box of a filled form.
struct FormValue {
  std::string Label{}, Value{};
  bool Input = false;  // typed by the person who makes the report
};

// The filled form of a result.
struct FormResult {
  std::vector<FormValue> Fields{};
  int64_t PerRow = 2;
  std::optional<Table> Checklist{};
  std::optional<reports::Conclusion> Conclusion{};
  std::string Chosen{};
  std::optional<std::string> Remarks{};  // present exactly when the form asks for remarks
  std::vector<SignBox> Signatures{};
};

// The form as a table of two columns, "Field" and "Value".
Table formTable(const FormResult& f);

struct Result {
  std::string Report{};
  core::WallTime From{}, To{};
  std::string Title{};
  std::vector<std::string> Header{};  // "Period" first
  std::vector<std::vector<std::optional<double>>> Rows{};
  std::vector<std::string> Labels{};
  std::vector<std::optional<double>> Total{};
  std::vector<int> Decimals{};
  // The unit of each value column's figure, empty when it has none; a result made
  // without them charts its columns on one axis.
  std::vector<std::string> Units{};
  std::vector<std::string> Missing{};
  // The first rows lie wholly before logging began, at LoggingBegan; 0 when none do.
  size_t NotLoggedRows = 0;
  core::WallTime LoggingBegan{};
  Branding Brand;
  std::string Logo{}, LogoLeft{};  // bytes
  std::string LogoType{}, LogoLeftType{};
  std::vector<Signature> Signatures{};
  std::optional<std::vector<LogbookEntry>> Logbook{};
  // Printed after the last logbook entry when the list was cut; empty otherwise.
  std::string LogbookNote{};
  std::vector<Table> Tables{};
  bool Draft = false;
  std::optional<FormResult> Form{};
  const date::time_zone* Loc = nullptr;  // the zone instants print in; null: UTC

  // "bar" for 8 rows or fewer, else "line".
  std::string ChartKind() const;
  // The PDF document.
  kel::Result<std::string> PDF() const;
  // The spreadsheet workbook (xlsx.hpp).
  kel::Result<std::string> XLSX() const;
};

// When logging of the report's tags began inside the period: the first value of any of
// them (logged holds each loaded column's data table and first value), when none of those
// tables holds a row from before from; none otherwise.
kel::Result<std::optional<core::WallTime>> loggingBegan(
    const core::Context& ctx, store::Q& q,
    const std::vector<std::pair<std::string, std::optional<core::WallTime>>>& logged,
    core::WallTime from);

// The empty text for an absent or not-a-number value, else fixed-point with exactly
// decimals digits, correctly rounded.
std::string format(std::optional<double> v, int decimals);

}  // namespace kel::reports
