// The painting steps of the report PDF, each drawing at the writer's position and
// leaving it below what it drew, and the limits on the pictures it prints.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/pdf/pdf.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/result.hpp"

namespace kel::reports {

// Pictures larger than this are left out without being looked at.
constexpr size_t kMaxPictureBytes = 16u << 20;
// Either side in pixels; 0 or above this is refused before anything is decoded.
constexpr int kMaxPicturePixels = 6000;
bool PictureSizeOK(int width, int height);
// "png" or "jpeg" for bytes the writer may be given: within the limits by their header,
// then read cleanly by the picture decoder; none otherwise.
std::optional<std::string> printablePicture(std::string_view bytes);

void pdfHeading(const Result& r, platform::pdf::Writer& w, const Translator& tr, double left,
                double width);
void pdfChart(const Result& r, platform::pdf::Writer& w, const Translator& tr, double left,
              double width, double height);
void pdfSignatures(const Result& r, platform::pdf::Writer& w, const Translator& tr);
void pdfSignoff(platform::pdf::Writer& w, double width);
// The checklist table of the form first, then Tables.
std::vector<const Table*> allTables(const Result& r);
void pdfTables(const Result& r, platform::pdf::Writer& w, const Translator& tr, double width);
// The width of the value table's row-label column.
double firstColumn(const Result& r, platform::pdf::Writer& w, const Translator& tr, double W);
// The form's field boxes (after the heading) and its conclusion, remarks and signature
// boxes (after the tables).
kel::Err pdfFields(const Result& r, platform::pdf::Writer& w, const Translator& tr, double width);
kel::Err pdfConclusion(const Result& r, platform::pdf::Writer& w, const Translator& tr,
                       double width);
// The logbook block: its entries as a table, or the sentence that there are none.
kel::Err pdfLogbook(const Result& r, platform::pdf::Writer& w, const Translator& tr, double width);

}  // namespace kel::reports
