// The picture cards of add_pictures and place_pictures: the records the tools fill for
// the layout, the choice of a found picture (score, size check) and the id rule.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include <vector>

#include "internal/ai/message.hpp"
#include "internal/api/assistant/aiconv.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

// One requested picture; an optional member is absent unless its key was sent.
struct pictureItem {
  std::string Name;
  std::string Query;
  std::optional<std::string> Caption;
  std::optional<double> X, Y, W, H;
};

// One picture being placed.
struct chosenPicture {
  pictureItem item;
  aiImage img;
  std::string assetID;
  std::string thumb;   // preview bytes for the model; may be empty
  Err err;             // why no picture could be had
  std::string compID;  // written by the layout
};

// The cards of one layout before it is tidied and saved.
struct cardGrid {
  boost::json::array components;  // the document's list with the cards appended
  std::set<std::string> built;    // ids of the components added
  std::vector<std::string> lines;
  std::vector<ai::Image> previews;
  int columns = 1;
  size_t inGrid = 0;  // pictures placed in the grid
};
// Reads the canvas (made when missing), takes the earlier picture cards in again and
// places every picture; previews are numbered from first.
cardGrid layCards(boost::json::object& doc, bool labels, boost::json::array components,
                  std::vector<chosenPicture>& pics, int first = 1);

// Reads one item; none when a key has a value of the wrong type.
std::optional<pictureItem> pictureItemOf(const boost::json::value& v);

// Higher is a better fit of a hit's title and address to the search words.
double pictureScore(std::string_view query, const aiImage& hit);
// A preview of at least 160 × 120 with a ratio of 0.55 to 2.4; one whose size cannot
// be read passes.
bool sizeOK(std::string_view preview);

// The ids a call must not choose: those stored earlier and those claimed in the call.
class usedSet {
 public:
  explicit usedSet(std::set<std::string> seed = {}) : ids_(std::move(seed)) {}
  bool used(const std::string& id) {
    std::lock_guard lk(mu_);
    return ids_.contains(id);
  }
  bool claim(const std::string& id) {
    std::lock_guard lk(mu_);
    return ids_.insert(id).second;
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

// The component id of a picture: "pic_" + the name's id words, at most 40 bytes, then
// "_2", "_3" … while the id, its "_card" or its "_label" is taken; added to taken.
std::string pictureID(std::string_view text, std::set<std::string>& taken);
// A component name kept so that name + " card" stays within 100 characters.
std::string cardName(std::string_view name);

}  // namespace kel::api

namespace kel::api {

// Runs fn(0) … fn(n − 1), each on a task of its own, at most slots at a time; returns
// when all have ended.
void eachLimited(size_t n, size_t slots, const std::function<void(size_t)>& fn);

}  // namespace kel::api
