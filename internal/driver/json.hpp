// JSON of the driver records that the machine API serves: protocols of the catalogue,
// browse nodes, traffic statistics and captured exchanges, keys in their documented
// order.
#pragma once

#include <span>
#include <string>

#include "internal/core/json.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"
#include "internal/driver/tracer.hpp"

namespace kel::driver {

// {"id","name","detail","available","itemHint" (left out when empty),
//  "browse" (left out when false)}
void WriteJSON(core::JsonWriter& w, const Protocol& p);
void WriteJSON(core::JsonWriter& w, std::span<const Protocol> list);
// {"address","name","dataType" (left out when empty),"folder" (left out when false),
//  "writable" (left out when false),"stringLength" (left out when 0)}
void WriteJSON(core::JsonWriter& w, const BrowseNode& n);
void WriteJSON(core::JsonWriter& w, std::span<const BrowseNode> list);
// {"since","requests","writes","errors","errorCodes","lastMs","avgMs","maxMs",
//  "itemsPerRead","capturing","captureUntil" (only while capturing)}
void WriteJSON(core::JsonWriter& w, const Stats& s);
// {"seq","ts","op","request","reply","error","code" (each of the three left out when
//  empty),"ms"}
void WriteJSON(core::JsonWriter& w, const Exchange& x);
// Always an array, [] when empty.
void WriteJSON(core::JsonWriter& w, std::span<const Exchange> list);

// One record or list as JSON text.
template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

}  // namespace kel::driver
