// Page templates: the built-in ones and applying a template to a new page's document.
#pragma once

#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/pages/service.hpp"

namespace boost::json {
class object;
}

namespace kel::pages {

// The five built-in templates (ids -1 to -5) with their documents.
const std::vector<Template>& BuiltInTemplates();

// Replaces canvas, parameters and components of doc with the template's where the
// template has them (not null); everything else of doc stays.
kel::Err applyTemplate(boost::json::object& doc, std::string_view templateDoc);

}  // namespace kel::pages
