// Workbook containers read from memory: members found by name with case ignored, and
// XML parts inflated through a counter, so a part that lies about its size is cut at
// the limit and never parsed whole. Shared by every workbook reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/tagimport/xmlread.hpp"

namespace kel::tagimport {

class ZipReader {
 public:
  // The bytes must outlive the reader. The error carries libzip's text.
  static kel::Result<std::unique_ptr<ZipReader>> Open(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  int64_t Entries() const;
  std::string Name(int64_t i) const;
  // The first member, in directory order, named name with ASCII case ignored; -1 when
  // none.
  int64_t Find(std::string_view name) const;
  // Walks member i through xmlWalk. A declared or inflated size above maxBytes ends
  // with tooLarge as the error; XML errors are wrapped with xmlContext when it is not
  // empty.
  kel::Err WalkXML(int64_t i, uint64_t maxBytes, std::string_view tooLarge,
                   std::string_view xmlContext,
                   const std::function<void(const xmlEvent&)>& on) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
};

}  // namespace kel::tagimport
