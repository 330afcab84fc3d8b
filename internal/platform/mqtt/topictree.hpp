// The two topic tries of the engine: subscriptions (filters matched against a topic
// name at every publish) and retained messages (topic names matched against a filter
// at every subscribe). A publish costs one walk down the levels of its topic, never a
// scan of all subscriptions. Neither class locks; the engine guards each with its own
// mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/mqtt/packet.hpp"

namespace kel::platform::mqtt {

// What a subscription delivers to (a client session or an in-process handler); the
// owner keeps it alive while it is in the tree.
class SubTarget {
 public:
  virtual ~SubTarget() = default;
};

struct Subscription {
  SubTarget* target = nullptr;
  SubOptions opts;
  uint32_t id = 0;  // MQTT 5 subscription identifier (0: none)
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SubscriptionTree {
 public:
  SubscriptionTree();
  ~SubscriptionTree();

  // Adds or replaces target's subscription to filter (checked by the caller); true when
  // it replaced one (MQTT 5.0 3.8.4: a repeated filter replaces the old options).
  bool Insert(std::string_view filter, const Subscription& s);
  // Removes target's subscription to filter; false when there was none.
  bool Remove(std::string_view filter, const SubTarget* target);
  // Appends every subscription whose filter matches topic (one entry per filter; a
  // target with overlapping filters appears more than once).
  void Match(std::string_view topic, std::vector<const Subscription*>& out) const;
  size_t Count() const { return count_; }

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  size_t count_ = 0;
};

// Retained messages by topic name. T is the engine's stored message.
template <class T>
class RetainedTree {
 public:
  // Stores or replaces the message of topic; returns the message it replaced (or null).
  std::shared_ptr<const T> Set(std::string_view topic, std::shared_ptr<const T> m);
  // Removes and returns the message of topic.
  std::shared_ptr<const T> Erase(std::string_view topic);
  // Calls fn for each stored message whose topic matches filter.
  void Match(std::string_view filter,
             const std::function<void(const std::shared_ptr<const T>&)>& fn) const;
  size_t Count() const { return count_; }

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> children;
    std::shared_ptr<const T> msg;
  };
  static void matchFrom(const Node& n, const std::vector<std::string_view>& levels, size_t i,
                        bool root, const std::function<void(const std::shared_ptr<const T>&)>& fn);
  static void all(const Node& n, bool root,
                  const std::function<void(const std::shared_ptr<const T>&)>& fn);
  Node root_;
  size_t count_ = 0;
};

// Splits a topic or filter into its levels (views into s).
void SplitLevels(std::string_view s, std::vector<std::string_view>& out);

template <class T>
std::shared_ptr<const T> RetainedTree<T>::Set(std::string_view topic, std::shared_ptr<const T> m) {
  Node* n = &root_;
  size_t pos = 0;
  for (;;) {
    size_t e = topic.find('/', pos);
    std::string_view lvl = topic.substr(pos, e == std::string_view::npos ? e : e - pos);
    auto it = n->children.find(lvl);
    if (it == n->children.end())
      it = n->children.emplace(std::string(lvl), std::make_unique<Node>()).first;
    n = it->second.get();
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  if (!n->msg) count_++;
  std::swap(n->msg, m);
  return m;
}

template <class T>
std::shared_ptr<const T> RetainedTree<T>::Erase(std::string_view topic) {
  std::vector<std::pair<Node*, std::string_view>> path;
  Node* n = &root_;
  size_t pos = 0;
  for (;;) {
    size_t e = topic.find('/', pos);
    std::string_view lvl = topic.substr(pos, e == std::string_view::npos ? e : e - pos);
    auto it = n->children.find(lvl);
    if (it == n->children.end()) return nullptr;
    path.emplace_back(n, lvl);
    n = it->second.get();
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  std::shared_ptr<const T> old = std::move(n->msg);
  if (old) count_--;
  // Prune the branch back to the first node still in use.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    auto child = it->first->children.find(it->second);
    if (child->second->msg || !child->second->children.empty()) break;
    it->first->children.erase(child);
  }
  return old;
}

template <class T>
void RetainedTree<T>::all(const Node& n, bool root,
                          const std::function<void(const std::shared_ptr<const T>&)>& fn) {
  for (const auto& [lvl, child] : n.children) {
    if (root && !lvl.empty() && lvl[0] == '$') continue;
    if (child->msg) fn(child->msg);
    all(*child, false, fn);
  }
}

template <class T>
void RetainedTree<T>::matchFrom(const Node& n, const std::vector<std::string_view>& levels,
                                size_t i, bool root,
                                const std::function<void(const std::shared_ptr<const T>&)>& fn) {
  std::string_view lvl = levels[i];
  bool last = i + 1 == levels.size();
  if (lvl == "#") {
    // "a/#" also matches "a" itself (MQTT 5.0 4.7.1.2).
    if (!root && n.msg) fn(n.msg);
    all(n, root, fn);
    return;
  }
  auto visit = [&](const Node& child) {
    if (last) {
      if (child.msg) fn(child.msg);
    } else {
      matchFrom(child, levels, i + 1, false, fn);
    }
  };
  if (lvl == "+") {
    for (const auto& [name, child] : n.children) {
      if (root && !name.empty() && name[0] == '$') continue;
      visit(*child);
    }
  } else {
    auto it = n.children.find(lvl);
    if (it != n.children.end()) visit(*it->second);
  }
}

template <class T>
void RetainedTree<T>::Match(std::string_view filter,
                            const std::function<void(const std::shared_ptr<const T>&)>& fn) const {
  std::vector<std::string_view> levels;
  SplitLevels(filter, levels);
  if (!levels.empty()) matchFrom(root_, levels, 0, true, fn);
}

}  // namespace kel::platform::mqtt
