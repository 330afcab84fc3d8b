// Binding expressions: the well-formedness check of the formulas that components bind
// to, and the name patterns that say what a tag path, a parameter reference and a
// machine name look like. The browser evaluates expressions; the server only checks
// them and learns which tags and parameters they use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::pages {

// The longest expression text, in bytes, and the deepest nesting the check accepts.
inline constexpr size_t kMaxExprBytes = 2000;
inline constexpr int kMaxExprNesting = 64;

// Why an expression is not well formed. Pos is a byte offset from 0.
struct ExprError {
  int Pos = 0;
  std::string Msg;
  // "%s (at character %d)" with Msg and Pos + 1.
  std::string Text() const;
};

// What a successful check found: the trimmed contents of each brace pair and the names
// after each "$" outside braces, both in order with repeats. Both are empty when Err
// is set.
struct ExprResult {
  std::vector<std::string> Tags;
  std::vector<std::string> Params;
  std::optional<ExprError> Err;
};

// Checks one expression; stops at the first problem. Any input is safe: length and
// nesting are bounded, so no text can exhaust the stack.
ExprResult ParseExpr(std::string_view text);

// The name patterns, whole-text tests ("$" is the end of the text; a trailing line
// feed never matches).
inline constexpr std::string_view tagPathPattern =
    R"(^(\$[a-zA-Z][a-zA-Z0-9_]{0,31}|[a-zA-Z0-9_-]{3,32})\.\$?[a-zA-Z][a-zA-Z0-9_]{0,62}$|^\$sys\.[a-z_]+$)";
inline constexpr std::string_view paramRefPattern = R"(^\$([a-zA-Z][a-zA-Z0-9_]{0,31})$)";
inline constexpr std::string_view machineNamePattern = R"(^[a-zA-Z0-9_-]{3,32}$)";
inline constexpr std::string_view templatePattern = R"(^\$([a-zA-Z][a-zA-Z0-9_]{0,31})\.(.+)$)";
inline constexpr std::string_view infoCardPattern =
    R"(\{([A-Za-z0-9_$][A-Za-z0-9_.$-]*\.[A-Za-z0-9_$][A-Za-z0-9_.$-]*)\})";

// Compiles the patterns; call once at start-up, before requests are served. The
// matchers below compile them on first use otherwise. Thread-safe.
void CompilePatterns();

bool IsTagPath(std::string_view s);
// A bare parameter reference; *name (when given) gets the name without "$".
bool IsParamRef(std::string_view s, std::string* name = nullptr);
bool IsMachineName(std::string_view s);
// "$" parameter "." rest; *param and *rest (when given) get the two parts.
bool MatchTemplate(std::string_view s, std::string* param = nullptr, std::string* rest = nullptr);

// The tag references written in braces in an info card's text: the captured text of
// every match of infoCardPattern, in order of first appearance, without repeats.
std::vector<std::string> InfoCardTags(std::string_view text);

}  // namespace kel::pages
