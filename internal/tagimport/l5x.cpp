// Studio 5000 L5X project files: controller and program tags, with the members of the
// user-defined types the file describes.
#include <fmt/format.h>

#include <unordered_map>

#include "internal/tagimport/internal.hpp"
#include "internal/tagimport/xmlread.hpp"

namespace kel::tagimport {

namespace {

// Reads an L5X project in two passes. docBuilder first turns the XML events into plain records of
// types, controller tags and programs; walker then expands each tag through those types into
// single values with a full address. The second pass starts only when the first is complete, so a
// type may stand anywhere in the file, and the walker's pointers into the type list stay valid.
// Tags and members that cannot be taken over are mostly counted in the skipper.
struct l5xMember {
  std::string Name, DataType, Dim, Hidden, Desc;
};
struct l5xType {
  std::string Name;
  std::vector<l5xMember> Members;
};
struct l5xTag {
  std::string Name, DataType, Dim, TagType, Desc;
};
struct l5xProgram {
  std::string Name;
  std::vector<l5xTag> Tags;
};
struct l5xDoc {
  std::vector<l5xType> Types;
  std::vector<l5xTag> Tags;
  std::vector<l5xProgram> Programs;
};

// The declared encoding of the XML declaration, empty when none is declared.
std::string declaredEncoding(std::string_view doc) {
  // A UTF-8 byte order mark may precede the declaration and would hide it from the test below.
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  if (doc.substr(0, 5) != "<?xml") return {};
  std::string_view decl = doc.substr(0, doc.find("?>"));
  size_t k = decl.find("encoding");
  if (k == std::string_view::npos) return {};
  size_t q = decl.find_first_of("\"'", k);
  if (q == std::string_view::npos) return {};
  // The value ends at the same kind of quote that opened it: encoding="UTF-8" and encoding='UTF-8'
  // both give UTF-8.
  size_t e = decl.find(decl[q], q + 1);
  if (e == std::string_view::npos) return {};
  return std::string(decl.substr(q + 1, e - q - 1));
}

// Builds the records from the reader's events by the path of element names below the
// root.
class docBuilder {
 public:
  explicit docBuilder(l5xDoc& d) : d_(d) {}

  void on(const xmlEvent& ev) {
    if (ev.kind == xmlEvent::Start) {
      path_.emplace_back(ev.name);
      start(ev);
    } else if (ev.kind == xmlEvent::End) {
      if (!path_.empty()) path_.pop_back();
      // Closing the description element makes the path shorter than descDepth_, which ends the
      // reading. An element nested inside it only makes the path longer and then returns to that
      // depth.
      if (desc_ && (path_.size() < descDepth_)) desc_ = nullptr;
    } else if (desc_ != nullptr && path_.size() == descDepth_) {
      desc_->append(ev.text);
    }
  }

 private:
  // Whether the path below the root is exactly these names.
  bool at(std::initializer_list<std::string_view> names) const {
    // The extra one is the root element, whose name is not checked.
    if (path_.size() != names.size() + 1) return false;
    size_t i = 1;
    for (std::string_view n : names)
      if (path_[i++] != n) return false;
    return true;
  }

  // Elements arrive in document order, so the parent of a member, tag or description is the last
  // record added, and back() finds it. The checks for empty lists protect those back() calls.
  void start(const xmlEvent& ev) {
    if (at({"Controller", "DataTypes", "DataType"})) {
      d_.Types.push_back({.Name = ev.attr("Name"), .Members = {}});
    } else if (at({"Controller", "DataTypes", "DataType", "Members", "Member"}) &&
               !d_.Types.empty()) {
      d_.Types.back().Members.push_back({.Name = ev.attr("Name"),
                                         .DataType = ev.attr("DataType"),
                                         .Dim = ev.attr("Dimension"),
                                         .Hidden = ev.attr("Hidden"),
                                         .Desc = {}});
    } else if (at({"Controller", "DataTypes", "DataType", "Members", "Member", "Description"}) &&
               !d_.Types.empty() && !d_.Types.back().Members.empty()) {
      beginDesc(d_.Types.back().Members.back().Desc);
    } else if (at({"Controller", "Tags", "Tag"})) {
      d_.Tags.push_back(tag(ev));
    } else if (at({"Controller", "Tags", "Tag", "Description"}) && !d_.Tags.empty()) {
      beginDesc(d_.Tags.back().Desc);
    } else if (at({"Controller", "Programs", "Program"})) {
      d_.Programs.push_back({.Name = ev.attr("Name"), .Tags = {}});
    } else if (at({"Controller", "Programs", "Program", "Tags", "Tag"}) && !d_.Programs.empty()) {
      d_.Programs.back().Tags.push_back(tag(ev));
    } else if (at({"Controller", "Programs", "Program", "Tags", "Tag", "Description"}) &&
               !d_.Programs.empty() && !d_.Programs.back().Tags.empty()) {
      beginDesc(d_.Programs.back().Tags.back().Desc);
    }
  }

  static l5xTag tag(const xmlEvent& ev) {
    return {.Name = ev.attr("Name"),
            .DataType = ev.attr("DataType"),
            .Dim = ev.attr("Dimensions"),
            .TagType = ev.attr("TagType"),
            .Desc = {}};
  }

  void beginDesc(std::string& d) {
    // If an element has more than one description, the last one wins.
    d.clear();
    // The pointer leads into a vector element. It stays valid because no path inside a description
    // matches one that adds a record.
    desc_ = &d;
    descDepth_ = path_.size();
  }

  l5xDoc& d_;
  std::vector<std::string> path_;
  std::string* desc_ = nullptr;  // the description being read
  size_t descDepth_ = 0;
};

class walker {
 public:
  walker(const l5xDoc& d, Result& r, skipper& sk) : r_(r), sk_(sk) {
    // Keys are in upper case, so a data type is found whatever its case. The map points into
    // d.Types, which must outlive the walker and stay unchanged.
    for (const l5xType& t : d.Types) types_[upper(t.Name)] = &t;  // a later type wins
  }

  void tags(const std::vector<l5xTag>& list, const std::string& prefix) {
    for (const l5xTag& t : list) {
      // An alias that does name its data type is handled like any other tag.
      if (lower(t.TagType) == "alias" && t.DataType.empty()) {
        sk_.add(why::kAliasNoType);
      } else if (t.Dim.empty() || t.Dim == "0") {
        add(prefix + t.Name, t.DataType, t.Desc, 0);
      } else {
        sk_.add(why::kWholeArray);
      }
    }
  }

 private:
  // Calls itself for the members of a described type. A tag Pump whose type has a REAL member
  // Speed gives the address Pump.Speed, the name Pump_Speed and the type FLOAT32, with the
  // member's description and not the tag's.
  void add(const std::string& path, const std::string& type, const std::string& desc, int depth) {
    ++visits_;
    // Testing for the exact number records the reason once, however many visits follow.
    if (visits_ == kMaxVisits + 1) sk_.add(why::kTooMany);
    if (r_.Tags.size() >= kMaxTags || visits_ > kMaxVisits) return;
    const std::string up = upper(type);
    // Built-in types are tried first, so a described type with the same name is not opened.
    if (std::string_view dt = logixType(up); !dt.empty()) {
      r_.Tags.push_back({.Name = tagName(path),
                         .Address = path,
                         .DataType = std::string(dt),
                         .StringLength = dt == "STRING" ? 32 : 0,
                         .Description = std::string(trimSpace(desc))});
      return;
    }
    auto it = types_.find(up);
    // Tags start at depth 0, so types are opened at depths 0 to 7. At depth 8 a built-in type
    // still yields a tag, and any other is counted as undescribed.
    if (it == types_.end() || depth >= kMaxDepth) {
      sk_.add(why::kUndescribed);
      return;
    }
    for (const l5xMember& m : it->second->Members) {
      // Hidden members and those named ZZZZ... are passed over without being counted.
      if (lower(m.Hidden) == "true" || m.Name.rfind("ZZZZ", 0) == 0) continue;
      if (m.Dim.empty() || m.Dim == "0")
        add(path + "." + m.Name, m.DataType, m.Desc, depth + 1);
      else
        sk_.add(why::kArrayMember);
    }
  }

  Result& r_;
  skipper& sk_;
  std::unordered_map<std::string, const l5xType*> types_;
  // Runs across controller and program tags alike, since parseL5X() uses one walker for the file.
  int64_t visits_ = 0;
};

}  // namespace

kel::Result<Result> parseL5X(std::string_view bytes) {
  std::string enc = lower(declaredEncoding(bytes));
  // In UTF-16 the declaration does not start with the plain bytes "<?xml", so declaredEncoding()
  // finds nothing and the byte order mark has to tell.
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF"))
    enc = "utf-16";
  // A file that declares no encoding is read as UTF-8, the default for XML without a byte order
  // mark.
  if (!enc.empty() && enc != "utf-8" && enc != "utf8")
    return kel::Err::Wrap(kel::Err::Newf("only UTF-8 is read, not {}", enc),
                          std::string(msg::kL5XRead));
  l5xDoc doc;
  docBuilder b(doc);
  const std::string text = neutraliseEntities(bytes);
  if (auto e = xmlWalk(text, true, [&](const xmlEvent& ev) { b.on(ev); }))
    return kel::Err::Wrap(e, std::string(msg::kL5XRead));
  if (doc.Tags.empty() && doc.Programs.empty()) return kel::Err::New(std::string(msg::kL5XNoTags));
  Result r;
  r.Format = std::string(fmtname::kL5X);
  skipper sk;
  walker w(doc, r, sk);
  w.tags(doc.Tags, "");
  // A tag Count in program Main gets the address Program:Main.Count, the form that scoped() builds
  // for the CSV export.
  for (const l5xProgram& p : doc.Programs) w.tags(p.Tags, "Program:" + p.Name + ".");
  r.Skipped = sk.list();
  return r;
}

}  // namespace kel::tagimport
