// The checks of a runtime record as a person sends it.
#include "internal/core/gofmt.hpp"
#include "internal/core/pattern.hpp"
#include "internal/settings/runtime.hpp"

namespace kel::settings {
namespace {

using core::Pattern;

// The pattern is built on the first call and shared afterwards; a name is 1 to 40 characters and
// cannot begin with a hyphen.
const Pattern& tokenName() {
  static const Pattern p("^[a-z0-9][a-z0-9-]{0,39}$");
  return p;
}
// Six hex digits with an optional pair after them, so seven digits are refused.
const Pattern& colour() {
  static const Pattern p("^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$");
  return p;
}
const Pattern& logoID() {
  static const Pattern p("^[A-Za-z0-9_-]{1,64}$");
  return p;
}

bool isHeaderControl(std::string_view s) {
  for (std::string_view c : headerControls)
    if (c == s) return true;
  return false;
}

}  // namespace

// Returns at the first fault, so the order of the checks decides which message is shown when
// several fields are wrong. The alarm audio is not looked at here; AlarmAudio::validate covers it.
std::pair<std::string, std::string> checkRuntimeSettings(const RuntimeSettings& s) {
  if (s.appearance != "pid" && s.appearance != "mimic" && s.appearance != "simple")
    return {"appearance", "Appearance must be pid, mimic or simple"};
  if (s.idleMinutes < 1 || s.idleMinutes > 1440)
    return {"idleMinutes", "Idle sign-out must be 1 to 1440 minutes"};
  if (s.siteName.size() > 64) return {"siteName", "Site name can be at most 64 characters"};
  // Entries are trimmed just as urlUnder trims them, so an entry accepted here also parses when
  // addresses are matched against it.
  for (const std::string& u : s.allowedUrls)
    if (!parseWebURL(core::TrimSpace(u)))
      return {"allowedUrls",
              "Allowed URLs must start with http:// or https:// and a host, with no user name or "
              "password"};
  if (s.colorTokens.size() > 40) return {"colorTokens", "At most 40 colour tokens"};
  for (size_t i = 0; i < s.colorTokens.size(); ++i) {
    const ColorToken& t = s.colorTokens[i];
    // The index counts from zero: a bad name in the third token is reported at
    // "colorTokens[2].name".
    const std::string at = "colorTokens[" + std::to_string(i) + "].";
    if (!tokenName().Matches(t.name))
      return {at + "name", "Token names are lower-case letters, digits and -, e.g. water-line"};
    // Compares with the earlier tokens only, so the later of two equal names is reported. The
    // limit of 40 tokens keeps this to at most 780 comparisons.
    for (size_t j = 0; j < i; ++j)
      if (s.colorTokens[j].name == t.name)
        return {at + "name", "Token " + t.name + " is defined twice"};
    if (!colour().Matches(t.value)) return {at + "value", "A token colour is #rrggbb or #rrggbbaa"};
    if (t.label.size() > 40) return {at + "label", "Labels can be at most 40 characters"};
  }
  for (const std::string& h : s.header.hidden)
    if (!isHeaderControl(h)) return {"header.hidden", "Unknown header control " + h};
  constexpr std::string_view kHeaderColour = "A header colour is #rrggbb, or empty for the theme's";
  // Empty means no colour was chosen, so it has to skip the pattern, which would refuse it.
  if (!s.header.fill.empty() && !colour().Matches(s.header.fill))
    return {"header.fill", std::string(kHeaderColour)};
  if (!s.header.text.empty() && !colour().Matches(s.header.text))
    return {"header.text", std::string(kHeaderColour)};
  if (!s.header.logo.empty() && !logoID().Matches(s.header.logo))
    return {"header.logo", "Choose an uploaded image for the logo"};
  // Zero stands for a height that is not set and passes; 1 to 15 do not.
  if (s.header.logoHeight != 0 && (s.header.logoHeight < 16 || s.header.logoHeight > 40))
    return {"header.logoHeight", "The logo height is 16 to 40 pixels"};
  return {};
}

}  // namespace kel::settings
