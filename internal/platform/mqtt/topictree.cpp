// The subscription trie: one node per filter level, with "+" and "#" as their own
// children so a publish visits only the branches that can match.
#include "internal/platform/mqtt/topictree.hpp"

#include <algorithm>

namespace kel::platform::mqtt {

void SplitLevels(std::string_view s, std::vector<std::string_view>& out) {
  // The result has one entry more than there are slashes: "a//b" gives "a", "", "b", and an empty
  // string gives one empty level. So out is never empty afterwards, which Match relies on when it
  // reads levels[0].
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t e = s.find('/', pos);
    if (e == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return;
    }
    out.push_back(s.substr(pos, e - pos));
    pos = e + 1;
  }
}

struct SubscriptionTree::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> children;
  std::unique_ptr<Node> plus, hash;
  std::vector<Subscription> subs;

  // Remove frees a node only when this holds; a node without subscriptions may still lead to
  // deeper ones.
  bool empty() const { return subs.empty() && children.empty() && !plus && !hash; }
  Node* child(std::string_view lvl, bool create) {
    // Points at the owning pointer, so the three kinds of child share the creation step below.
    std::unique_ptr<Node>* slot = nullptr;
    if (lvl == "+") {
      slot = &plus;
    } else if (lvl == "#") {
      slot = &hash;
    } else {
      // StringHash is transparent, so the lookup takes the view directly; a string is built only
      // when a new child is stored.
      auto it = children.find(lvl);
      if (it == children.end()) {
        if (!create) return nullptr;
        it = children.emplace(std::string(lvl), nullptr).first;
      }
      slot = &it->second;
    }
    if (!*slot && create) *slot = std::make_unique<Node>();
    return slot->get();
  }
  void drop(std::string_view lvl) {
    if (lvl == "+") {
      plus.reset();
    } else if (lvl == "#") {
      hash.reset();
    } else {
      auto it = children.find(lvl);
      if (it != children.end()) children.erase(it);
    }
  }
};

SubscriptionTree::SubscriptionTree() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the complete Node, which the header only declares.
SubscriptionTree::~SubscriptionTree() = default;

bool SubscriptionTree::Insert(std::string_view filter, const Subscription& s) {
  Node* n = root_.get();
  size_t pos = 0;
  for (;;) {
    size_t e = filter.find('/', pos);
    n = n->child(filter.substr(pos, e == std::string_view::npos ? e : e - pos), true);
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  for (auto& old : n->subs) {
    if (old.target == s.target) {
      // Overwritten in place, so count_ stays as it was.
      old = s;
      return true;
    }
  }
  n->subs.push_back(s);
  count_++;
  return false;
}

bool SubscriptionTree::Remove(std::string_view filter, const SubTarget* target) {
  // Nodes have no link to their parent, so the way down is recorded for the pruning afterwards.
  std::vector<std::pair<Node*, std::string_view>> path;
  Node* n = root_.get();
  size_t pos = 0;
  for (;;) {
    size_t e = filter.find('/', pos);
    std::string_view lvl = filter.substr(pos, e == std::string_view::npos ? e : e - pos);
    Node* c = n->child(lvl, false);
    if (!c) return false;
    path.emplace_back(n, lvl);
    n = c;
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  auto it = std::find_if(n->subs.begin(), n->subs.end(),
                         [&](const Subscription& s) { return s.target == target; });
  if (it == n->subs.end()) return false;
  // Order within a node does not matter: swap with the last and pop.
  *it = n->subs.back();
  n->subs.pop_back();
  count_--;
  // Prunes from the leaf upwards and stops at the first node still in use. After removing "a/b/c"
  // while "a/b" has a subscriber, "c" is dropped and "b" stays, and with it everything above.
  for (auto p = path.rbegin(); p != path.rend(); ++p) {
    Node* c = p->first->child(p->second, false);
    if (!c->empty()) break;
    p->first->drop(p->second);
  }
  return true;
}

namespace {

using Levels = std::vector<std::string_view>;

}  // namespace

// The pointers put in out refer to elements of the nodes' vectors, so a later Insert or Remove can
// invalidate them.
void SubscriptionTree::Match(std::string_view topic, std::vector<const Subscription*>& out) const {
  // Keeps its capacity between calls, so repeated matches seldom allocate, and each thread has its
  // own.
  thread_local Levels levels;
  SplitLevels(topic, levels);
  // MQTT 5.0 4.7.2: wildcards in the first level do not match "$" topics.
  bool dollar = !topic.empty() && topic[0] == '$';
  struct Walk {
    const Levels& levels;
    std::vector<const Subscription*>& out;
    void add(const Node& n) {
      for (const auto& s : n.subs) out.push_back(&s);
    }
    void at(const Node& n, size_t i, bool skipWild) {
      // Comes before the end check so that "a/#" also matches topic "a": at node "a" the levels
      // are used up, yet its "#" child still counts.
      if (!skipWild && n.hash) add(*n.hash);  // "#" matches this level and all below
      if (i == levels.size()) {
        add(n);
        return;
      }
      auto it = n.children.find(levels[i]);
      if (it != n.children.end() && it->second) at(*it->second, i + 1, false);
      if (!skipWild && n.plus) at(*n.plus, i + 1, false);
    }
  };
  // At the root, "#" must not match the empty remainder of a topic: only descend.
  Walk w{levels, out};
  const Node& r = *root_;
  if (!dollar && r.hash) w.add(*r.hash);
  // The literal child is followed for "$" topics too, which is how "$SYS/#" reaches "$SYS/x" while
  // a leading wildcard does not.
  auto it = r.children.find(levels[0]);
  if (it != r.children.end() && it->second) w.at(*it->second, 1, false);
  if (!dollar && r.plus) w.at(*r.plus, 1, false);
}

}  // namespace kel::platform::mqtt
