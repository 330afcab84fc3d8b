// Helpers the files of the machines area share: reading model records from a body and
// writing the machine view and the change answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/jsonread.hpp"

namespace kel::api::machinesarea {

// Answers 400 "Wrong type for <field>" for a reader's failure (model::Errors), else
// "The request body is not valid JSON".
void badBody(Response& w, const kel::Err& err);

// Reads the body (8 MiB) as a T of the model; false once it has answered.
template <class T>
bool readModel(Response& w, const Request& r, T& out) {
  kel::Err bad;
  if (!readJSON(w, r, [&](JsonIn& in) {
        auto v = model::FromJSON<T>(*in.Value());
        if (v)
          out = std::move(*v);
        else
          bad = v.err();
      }))
    return false;
  if (bad) {
    badBody(w, bad);
    return false;
  }
  return true;
}

// {"machine": view, "warnings": [...] or null, "notices": [...] (left out when empty)}.
void writeResult(Response& w, int status, const std::string& viewJSON,
                 const std::optional<std::vector<std::string>>& warnings,
                 const std::vector<std::string>& notices);

}  // namespace kel::api::machinesarea
