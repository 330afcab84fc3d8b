// Typed reading of a JSON object's fields, for the documents the server stores and reads
// back (report and dashboard definitions, widget settings). Kept apart from json.hpp so
// that only the files that need the DOM include Boost.JSON.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::core {

// The text under k, or "" when it is missing or not a text.
std::string TextAt(const boost::json::object& o, std::string_view k);

// Reads one object's fields into plain values. An absent or null field leaves its target as
// it is. A field of the wrong type is either an error or passed over:
//  - strict (a wrongType given): the first such field records wrongType(path), path being
//    the field's place in the document ("tabs[0].widgets[2].x"), and every later read on
//    this reader and the ones it opened is passed over;
//  - lenient (none given): the field, or the list element, is passed over and reading goes on.
// Each read answers whether it stored a value. Not thread-safe; the object must outlive it.
class JsonFields {
 public:
  using WrongType = kel::Err (*)(std::string path);

  explicit JsonFields(const boost::json::object& o, WrongType wrongType = nullptr,
                      std::string path = {})
      : o_(o), path_(std::move(path)), wrong_(wrongType), err_(&own_) {}
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  // The field under k, or nullptr when it is absent or null.
  const boost::json::value* Get(std::string_view k) const;
  // The first wrong field's error (strict readers only).
  const kel::Err& Error() const { return *err_; }
  const std::string& Path() const { return path_; }

  bool Text(std::string_view k, std::string& out);
  // A whole number: an integer, or a float without a fraction below 9e15 in magnitude.
  bool Int(std::string_view k, int64_t& out);
  bool Number(std::string_view k, double& out);
  bool Number(std::string_view k, std::optional<double>& out);
  bool Bool(std::string_view k, bool& out);
  bool Bool(std::string_view k, std::optional<bool>& out);
  // A list of texts; out gains the elements.
  bool Texts(std::string_view k, std::vector<std::string>& out);
  // A list of integers (floats are refused); out gains the elements.
  bool Ints(std::string_view k, std::vector<int64_t>& out);

  // The object under k, read by f(JsonFields&) with its own path.
  template <class F>
  bool Object(std::string_view k, F&& f) {
    const boost::json::object* o = objectAt(k);
    if (!o) return false;
    JsonFields r(*o, wrong_, at(k), err_);
    f(r);
    return !*err_;
  }
  // The list under k, each object element read by f(JsonFields&, size_t index).
  template <class F>
  bool Objects(std::string_view k, F&& f) {
    const boost::json::array* a = arrayAt(k);
    if (!a) return false;
    for (size_t i = 0; i < a->size(); ++i) {
      const boost::json::object* o = elementObject(*a, k, i);
      if (*err_) return false;
      if (!o) continue;
      JsonFields r(*o, wrong_, elementPath(k, i), err_);
      f(r, i);
      if (*err_) return false;
    }
    return true;
  }

 private:
  JsonFields(const boost::json::object& o, WrongType wrongType, std::string path, kel::Err* err)
      : o_(o), path_(std::move(path)), wrong_(wrongType), err_(err) {}

  std::string at(std::string_view k) const;
  std::string elementPath(std::string_view k, size_t i) const;
  // The field under k when reading goes on and it is present; nullptr otherwise.
  const boost::json::value* field(std::string_view k) const;
  // Records the wrong type at path (strict) and answers false.
  bool wrong(std::string path);
  const boost::json::object* objectAt(std::string_view k);
  const boost::json::array* arrayAt(std::string_view k);
  const boost::json::object* elementObject(const boost::json::array& a, std::string_view k,
                                           size_t i);

  const boost::json::object& o_;
  std::string path_;
  WrongType wrong_;
  kel::Err own_;
  kel::Err* err_;
};

}  // namespace kel::core
