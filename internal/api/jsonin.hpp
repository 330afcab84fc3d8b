// Reading a JSON request body into a handler's variables, field by field, the way the
// API's contract expects: absent keys and null keep the variable as it is (an optional
// is reset by null), unknown keys are ignored, and a value of the wrong JSON type is
// remembered by its path of dot-separated keys ("Wrong type for groups.name"; array
// positions are not part of the path). The first wrong type wins; reading goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace kel::api {

class JsonIn {
 public:
  // A reader of v at path; v may be null (nothing to read).
  JsonIn(const boost::json::value* v, std::string path = {});

  // Fields of an object. Reading a field of a value that is not an object (null
  // excepted) records a wrong type at this reader's own path.
  JsonIn& Str(std::string_view key, std::string& out);
  JsonIn& Str(std::string_view key, std::optional<std::string>& out);
  // Whole numbers only (no fraction, no exponent form); out of range is a wrong type.
  JsonIn& Int(std::string_view key, int64_t& out);
  JsonIn& Int(std::string_view key, int& out);
  JsonIn& Int(std::string_view key, std::optional<int64_t>& out);
  JsonIn& Float(std::string_view key, double& out);
  JsonIn& Float(std::string_view key, std::optional<double>& out);
  JsonIn& Bool(std::string_view key, bool& out);
  JsonIn& Bool(std::string_view key, std::optional<bool>& out);
  JsonIn& StrList(std::string_view key, std::vector<std::string>& out);
  JsonIn& IntList(std::string_view key, std::vector<int64_t>& out);
  // Any JSON value, kept as its JSON text (our writer's form); null gives "null".
  JsonIn& Raw(std::string_view key, std::string& out);
  // A nested object: fn reads its fields. Absent and null skip fn.
  JsonIn& Object(std::string_view key, const std::function<void(JsonIn&)>& fn);
  // A list: fn reads each element (with the As* readers, or fields of object
  // elements). Absent and null skip it.
  JsonIn& Array(std::string_view key, const std::function<void(JsonIn&)>& fn);

  // The value itself, for list elements and top-level scalars.
  void AsStr(std::string& out);
  void AsInt(int64_t& out);
  void AsFloat(double& out);
  void AsBool(bool& out);

  // Whether the object has key (null counts as present).
  bool Has(std::string_view key) const;
  // The value read; null when there is none. Boost.JSON's DOM for readers that need
  // more than the fields above (include boost/json to use it).
  const boost::json::value* Value() const { return v_; }
  // The child value of key, or null.
  const boost::json::value* Get(std::string_view key) const;

  // Whether a wrong type was met, and its path.
  bool Failed() const { return err_->failed; }
  const std::string& ErrorPath() const { return err_->path; }

 private:
  struct ErrState {
    bool failed = false;
    std::string path;
  };
  JsonIn(const boost::json::value* v, std::string path, std::shared_ptr<ErrState> err);
  // The field's value, or null when absent; records a wrong type when this is not an
  // object.
  const boost::json::value* field(std::string_view key);
  std::string childPath(std::string_view key) const;
  void wrongType(std::string path);

  const boost::json::value* v_;
  std::string path_;
  std::shared_ptr<ErrState> err_;
};

}  // namespace kel::api
