// The name patterns on PCRE2, compiled once with JIT and shared read-only. Subjects are
// bytes (no UTF mode), "$" matches only at the very end and "." stops at a line feed.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <unordered_set>

#include "internal/pages/expr.hpp"

namespace kel::pages {

namespace {

class pattern {
 public:
  explicit pattern(std::string_view re) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int code = 0;
    PCRE2_SIZE off = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), PCRE2_DOLLAR_ENDONLY,
                        &code, &off, cc);
    pcre2_compile_context_free(cc);
    if (re_) pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  }
  ~pattern() { pcre2_code_free(re_); }
  pattern(const pattern&) = delete;
  pattern& operator=(const pattern&) = delete;

  // Matches s from offset start; on a match the ovector of groups is filled.
  bool match(std::string_view s, size_t start, std::array<PCRE2_SIZE, 6>* ov) const {
    if (!re_) return false;
    // One match block per thread, shared by the patterns (none has more than two groups).
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create(3, nullptr), &pcre2_match_data_free);
    if (!md) return false;
    const int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, 0,
                               md.get(), nullptr);
    if (rc < 0) return false;
    if (ov) {
      const PCRE2_SIZE* p = pcre2_get_ovector_pointer(md.get());
      const uint32_t n = pcre2_get_ovector_count(md.get());
      ov->fill(PCRE2_UNSET);
      for (uint32_t i = 0; i < n && i < 3; ++i) {
        (*ov)[2 * i] = p[2 * i];
        (*ov)[2 * i + 1] = p[2 * i + 1];
      }
    }
    return true;
  }

 private:
  pcre2_code* re_ = nullptr;
};

struct patterns {
  pattern tagPath{tagPathPattern};
  pattern paramRef{paramRefPattern};
  pattern machineName{machineNamePattern};
  pattern tmpl{templatePattern};
  pattern infoCard{infoCardPattern};
};

const patterns& all() {
  static const patterns p;
  return p;
}

std::string group(std::string_view s, const std::array<PCRE2_SIZE, 6>& ov, int g) {
  if (ov[2 * g] == PCRE2_UNSET) return {};
  return std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
}

}  // namespace

void CompilePatterns() { all(); }

bool IsTagPath(std::string_view s) { return all().tagPath.match(s, 0, nullptr); }

bool IsParamRef(std::string_view s, std::string* name) {
  std::array<PCRE2_SIZE, 6> ov;
  if (!all().paramRef.match(s, 0, &ov)) return false;
  if (name) *name = group(s, ov, 1);
  return true;
}

bool IsMachineName(std::string_view s) { return all().machineName.match(s, 0, nullptr); }

bool MatchTemplate(std::string_view s, std::string* param, std::string* rest) {
  std::array<PCRE2_SIZE, 6> ov;
  if (!all().tmpl.match(s, 0, &ov)) return false;
  if (param) *param = group(s, ov, 1);
  if (rest) *rest = group(s, ov, 2);
  return true;
}

std::vector<std::string> InfoCardTags(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::array<PCRE2_SIZE, 6> ov;
  // Every match consumes at least "{x.y}", so the loop ends within the text's length.
  for (size_t at = 0; at < text.size() && all().infoCard.match(text, at, &ov);) {
    std::string ref = group(text, ov, 1);
    if (seen.insert(ref).second) out.push_back(std::move(ref));
    at = ov[1];
  }
  return out;
}

}  // namespace kel::pages
