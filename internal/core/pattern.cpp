// The PCRE2 wrapper: compile once, match data per call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "internal/core/pattern.hpp"

#include <pcre2.h>

#include <memory>

namespace kel::core {

namespace {

// Translates bit by bit, so the public header needs no PCRE2 macros. Bits without a mapping are
// ignored.
uint32_t pcreOptions(uint32_t o) {
  uint32_t p = 0;
  if (o & Pattern::kDollarEndOnly) p |= PCRE2_DOLLAR_ENDONLY;
  if (o & Pattern::kUTF) p |= PCRE2_UTF;
  if (o & Pattern::kUCP) p |= PCRE2_UCP;
  if (o & Pattern::kCaseless) p |= PCRE2_CASELESS;
  if (o & Pattern::kDotAll) p |= PCRE2_DOTALL;
  if (o & Pattern::kWhole) p |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  return p;
}

using matchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

}  // namespace

Pattern::Pattern(std::string_view re, uint32_t options) {
  int code = 0;
  PCRE2_SIZE off = 0;
  // The length is passed, so the pattern needs no terminating NUL. On failure re_ is null, which
  // both match methods test; the error code and offset are not kept.
  re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), pcreOptions(options),
                      &code, &off, nullptr);
}

Pattern::~Pattern() { pcre2_code_free(re_); }

bool Pattern::Matches(std::string_view s) const {
  if (!re_) return false;
  matchData md(pcre2_match_data_create_from_pattern(re_, nullptr), &pcre2_match_data_free);
  // "No match" and errors such as invalid UTF-8 are both negative results, so both give false.
  return pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(),
                     nullptr) >= 0;
}

bool Pattern::Match(std::string_view s, std::vector<std::string_view>* groups) const {
  groups->clear();
  if (!re_) return false;
  matchData md(pcre2_match_data_create_from_pattern(re_, nullptr), &pcre2_match_data_free);
  const int rc =
      pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(), nullptr);
  if (rc < 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // rc is one more than the highest group that was set, so trailing unset groups are not listed.
  // An unset group before it must be caught before substr, which would throw on PCRE2_UNSET as a
  // position.
  for (int i = 0; i < rc; ++i)
    groups->push_back(ov[2 * i] == PCRE2_UNSET ? std::string_view()
                                               : s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  return true;
}

}  // namespace kel::core
