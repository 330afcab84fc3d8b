// The colours and pen settings the report PDFs share.
#pragma once

#include "internal/platform/pdf/pdf.hpp"

namespace kel::reports {

inline constexpr platform::pdf::RGB kWhite{255, 255, 255}, kBlack{0, 0, 0},
    kRuleGrey{210, 208, 204};
// The body text of the dashboard PDF.
inline constexpr platform::pdf::RGB kBody{17, 17, 17};

inline void drawC(platform::pdf::Writer& w, const platform::pdf::RGB& c) {
  w.SetDrawColor(c.r, c.g, c.b);
}
inline void textC(platform::pdf::Writer& w, const platform::pdf::RGB& c) {
  w.SetTextColor(c.r, c.g, c.b);
}
inline void fillC(platform::pdf::Writer& w, const platform::pdf::RGB& c) {
  w.SetFillColor(c.r, c.g, c.b);
}

}  // namespace kel::reports
