// The codec without a network: byte layouts, texts and tag paths, each as a table.
#include <gtest/gtest.h>

#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/ioi.hpp"
#include "internal/platform/cip/testing/clientpeer.hpp"
#include "internal/platform/cip/types.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::cip {
namespace {

using B = std::vector<uint8_t>;

B bytesOf(std::string_view s) { return B(s.begin(), s.end()); }
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CIPTexts, StatusServiceAndErrorTables) {
  EXPECT_EQ(CIPStatus{0x00}.String(), "OK");
  EXPECT_EQ(CIPStatus{0x01}.String(),
            "Connection failure - A connection related service failed along the connection "
            "path.");
  EXPECT_EQ(CIPStatus{0x1E}.String(), "EmbeddedServiceError");
  EXPECT_EQ(CIPStatus{0x2C}.String(), "AttributeNotGettable");
  EXPECT_EQ(CIPStatus{0x2D}.String(),
            "Unknown Error: 0x2D (reserved by CIP for future extensions)");
  EXPECT_EQ(CIPStatus{0xCF}.String(),
            "Unknown Error: 0xCF (reserved by CIP for future extensions)");
  EXPECT_EQ(CIPStatus{0xD0}.String(),
            "Unknown CIPStatus: 0xD0 (reserved for object class and service errors)");
  EXPECT_EQ(CIPService{0x4C}.String(), "cipService_Read");
  EXPECT_EQ(CIPService{0x5B}.String(), "cipService_LargeForwardOpen");
  EXPECT_EQ(CIPService{0x0B}.String(), "unknown service 11");
  EXPECT_EQ((CIPError{0x05, 0}.Error()),
            "error 50:  request path destination unknown: probably instance number is not "
            "present");
  EXPECT_EQ((CIPError{0xFF, 0x2104}.Error()),
            "error FF2104: General Error: Offset is beyond end of the requested tag.");
  EXPECT_EQ((CIPError{0x10, 0x1234}.Error()), "error 101234: Unknown Error");
  EXPECT_EQ((CIPError{0x10, 0x2101}.Error()).substr(0, 30), "error 102101:  device state co");
}

TEST(CIPSegments, WireForms) {
  struct Case {
    B got, want;
  };
  const Case cases[] = {
      {CIPClass{0x6B}.Bytes(), {0x20, 0x6B}},
      {CIPClass{0x1234}.Bytes(), {0x21, 0x00, 0x34, 0x12}},
      {CIPInstance{255}.Bytes(), {0x24, 0xFF}},
      {CIPInstance{256}.Bytes(), {0x25, 0x00, 0x00, 0x01}},
      {CIPInstance{65536}.Bytes(), {0x26, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {CIPAttribute{4}.Bytes(), {0x30, 0x04}},
      {CIPAttribute{300}.Bytes(), {0x31, 0x00, 0x2C, 0x01}},
      {CIPPort{1, 0}.Bytes(), {0x01}},
      {CIPPort{0x12, 9}.Bytes(), {0x12, 0x09}},
      {(msgCIPWriteIOIFooter{0xC4, 1}.Bytes()), {0xC4, 0x00, 0x01, 0x00}},
      {(msgCIPWriteIOIFooter{0xFF, 1}.Bytes()), {0xA0, 0x02, 0xCE, 0x0F, 0x01, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(CIPInstance{65536}.Len(), 6);
  EXPECT_EQ(CIPAddress{7}.Len(), 0);
}

TEST(CIPParsePath, Routes) {
  struct Case {
    std::string in;
    B want;
    std::string err;  // prefix of the refusal
  };
  const Case cases[] = {
      {"", {}, ""},
      {"1,0", {0x01, 0x00}, ""},
      {"[1, 0]", {0x01, 0x00}, ""},
      {"1,256", {}, "number out of range. 256"},
      {"1,x", {}, "problem converting x to number. "},
      {"2,10.0.0.5", cat({{0x12, 0x08}, bytesOf("10.0.0.5")}), ""},
      {"2,10.0.0.15", cat({{0x12, 0x09}, bytesOf("10.0.0.15"), {0x00}}), ""},
      {"1,3,2,192.168.1.10,1,0",
       cat({{0x01, 0x03, 0x12, 0x0C}, bytesOf("192.168.1.10"), {0x01, 0x00}}), ""},
      {"10.0.0.5,1", {}, "path \"10.0.0.5,1\": a link address needs a port number before it"},
      {"2," + std::string(256, '.'), {}, "path \"2,"},
  };
  for (const auto& c : cases) {
    auto r = ParsePath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.err().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.err().Text().substr(0, c.err.size()), c.err) << r.err().Text();
      EXPECT_EQ(KindOf(r.err()), Kind::Local);
    }
  }
  auto long_ = ParsePath("2," + std::string(256, '.'));
  EXPECT_NE(long_.err().Text().find("link address longer than 255 characters"), std::string::npos);
}

TEST(CIPItems, SerializeAndRead) {
  CIPItem un = CIPItem::NewUnconnected();
  un.Write(B(10, 0xAB));
  auto payload = serializeItems({CIPItem::NewNull(), un});
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, cat({{0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0, 0x0A, 0}, B(10, 0xAB)}));

  // Read back, and a payload announcing two items that ends after the first.
  CIPItem src;
  src.Data = *payload;
  ASSERT_FALSE(readResultHeader(src));
  auto items = readItems(src);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].Header.ID, 0xB2);
  EXPECT_EQ((*items)[1].Data, B(10, 0xAB));

  CIPItem cut;
  cut.Data = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto bad = readItems(cut);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "couldn't read item 1 header. EOF");
  EXPECT_EQ(KindOf(bad.err()), Kind::Malformed);
  EXPECT_TRUE(platform::netx::IsEndOfStream(bad.err()));

  CIPItem shortData;
  shortData.Data = {0x01, 0x00, 0xB1, 0x00, 0x04, 0x00, 0x01, 0x02};
  EXPECT_EQ(readItems(shortData).err().Text(),
            "couldn't read item 0 (hdr: {ID:177 Length:4}) data. unexpected EOF");
  CIPItem none;
  EXPECT_EQ(readItems(none).err().Text(), "couldn't read item count. EOF");
}

TEST(CIPItems, ReadersAndSerialize) {
  CIPItem it;
  it.Data = {0x01, 0xFE, 0xFF, 0x07};
  EXPECT_EQ(*it.Byte(), 1);
  EXPECT_EQ(*it.Int16(), -2);
  auto u = it.Uint16();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.err().Text(), "item out of data");
  EXPECT_EQ(it.Pos, 3u);
  it.Reset();
  EXPECT_EQ(it.Pos, 0u);

  struct Case {
    Value v;
    B want;
  };
  const std::string s100(100, 'x');
  const Case cases[] = {
      {std::string("abc"), cat({{3, 0, 0, 0}, bytesOf("abc"), B(81, 0)})},
      {ValueList{s100}, cat({{84, 0, 0, 0}, B(84, 'x')})},
      {s100, cat({{100, 0, 0, 0}, B(84, 'x')})},
      {int32_t{5}, {5, 0, 0, 0}},
      {uint16_t{0x1234}, {0x34, 0x12}},
      {true, {1}},
      {float{1.0f}, {0x00, 0x00, 0x80, 0x3F}},
      {ValueList{int16_t{1}, int16_t{2}}, {1, 0, 2, 0}},
      {ByteString{9, 8}, {9, 8}},
  };
  for (const auto& c : cases) {
    CIPItem w;
    ASSERT_FALSE(w.Serialize(c.v));
    EXPECT_EQ(w.Data, c.want) << TypeName(c.v);
    EXPECT_EQ(w.Header.Length, w.Data.size());
  }
  CIPItem seg;
  ASSERT_FALSE(seg.Serialize(CIPClass{1}, CIPInstance{1}, uint16_t{2}));
  EXPECT_EQ(seg.Data, (B{0x20, 1, 0x24, 1, 2, 0}));
}

TEST(CIPErrors, ClassTextLeavesNamesOut) {
  Err cause = platform::netx::ErrIOTimeout();
  Err e = Errorf(Kind::Refused, cause, "read of {} returned status {}: {}", Name{"Valve_Closed"},
                 CIPStatus{5}.String().substr(0, 4), W{cause});
  EXPECT_EQ(e.Text(), "read of Valve_Closed returned status Path: i/o timeout");
  EXPECT_EQ(ClassText(e), "read of  returned status Path: i/o timeout");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_EQ(KindOf(Errorf(Kind::Inherit, e, "x {}", W{e})), Kind::Refused);
}

// A client that never connects: no firmware request, no dial.
std::unique_ptr<Client> offline() {
  ClientOptions o;
  o.AutoConnect = false;
  o.Dial = [](const core::Context&, const std::string&, core::Duration) {
    return Result<std::unique_ptr<platform::netx::Conn>>(Err::New("no dial in unit tests"));
  };
  return NewClient("127.0.0.1:1", std::move(o));
}

TEST(CIPTagPaths, Build) {
  struct Case {
    std::string tag;
    B want;
    bool bit = false;
    int pos = 0;
  };
  const Case cases[] = {
      {"Tag1", {0x91, 0x04, 't', 'a', 'g', '1'}},
      {"MyTag", {0x91, 0x05, 'm', 'y', 't', 'a', 'g', 0x00}},
      {"Recipe[3].Temp",
       {0x91, 0x06, 'r', 'e', 'c', 'i', 'p', 'e', 0x28, 0x03, 0x91, 0x04, 't', 'e', 'm', 'p'}},
      {"Arr[300]", {0x91, 0x03, 'a', 'r', 'r', 0x00, 0x29, 0x00, 0x2C, 0x01}},
      {"Arr[70000]", {0x91, 0x03, 'a', 'r', 'r', 0x00, 0x2A, 0x00, 0x70, 0x11, 0x01, 0x00}},
      {"M[1,2]", {0x91, 0x01, 'm', 0x00, 0x28, 0x01, 0x28, 0x02}},
      {"N[1, 2]", {0x91, 0x01, 'n', 0x00, 0x28, 0x01, 0x28, 0x02}},
      {"Word.5", {0x91, 0x04, 'w', 'o', 'r', 'd'}, true, 5},
      {"Word.40", {0x91, 0x04, 'w', 'o', 'r', 'd', 0x91, 0x02, '4', '0'}},
      {"Program:Main.Speed",
       cat({{0x91, 0x0C}, bytesOf("program:main"), {0x91, 0x05}, bytesOf("speed"), {0x00}})},
      {"Arr[]", {0x91, 0x03, 'a', 'r', 'r', 0x00, 0x28, 0x00}},
      {"Ab[x]", {0x91, 0x02, 'a', 'b'}},
  };
  auto c = offline();
  for (const auto& k : cases) {
    auto ioi = ClientTestPeer::NewIOI(*c, k.tag, 0xC4);
    ASSERT_TRUE(ioi) << k.tag << ": " << ioi.err().Text();
    EXPECT_EQ((*ioi)->Buffer, k.want) << k.tag;
    EXPECT_EQ((*ioi)->BitAccess, k.bit) << k.tag;
    EXPECT_EQ((*ioi)->BitPosition, k.pos) << k.tag;
  }
  auto a = ClientTestPeer::NewIOI(*c, "tag1", 0xC4);
  auto b = ClientTestPeer::NewIOI(*c, "TAG1", 0xC3);
  EXPECT_EQ(a->get(), b->get());

  // Refusals leave nothing in the cache.
  auto noName = ClientTestPeer::NewIOI(*c, "Abc]", 0xC4);
  EXPECT_EQ(noName.err().Text(), "tag \"Abc]\": index without a name");
  const std::string longName(256, 'a');
  EXPECT_EQ(ClientTestPeer::NewIOI(*c, longName, 0xC4).err().Text(),
            "tag \"" + longName + "\": name part longer than 255 bytes");
  EXPECT_FALSE(ClientTestPeer::NewIOI(*c, longName, 0xC4));
  EXPECT_EQ(ClassText(noName.err()), "tag : index without a name");
}

TEST(CIPTagPaths, InstanceFormOnNewerControllers) {
  auto c = offline();
  ClientTestPeer::SetKnownFirmware(*c, 21);
  KnownTag t;
  t.Name = "Counter";
  t.Info.Type = 0xC4;
  t.Instance = 0x42;
  ClientTestPeer::SetKnownTag(*c, "counter", t);
  auto byInstance = ClientTestPeer::NewIOI(*c, "Counter", 0xC4);
  ASSERT_TRUE(byInstance);
  EXPECT_EQ((*byInstance)->Buffer, (B{0x20, 0x6B, 0x24, 0x42}));
  auto symbolic = ClientTestPeer::NewIOI(*c, "Counter", 0xA0);
  EXPECT_EQ((*symbolic)->Buffer, (B{0x91, 0x07, 'c', 'o', 'u', 'n', 't', 'e', 'r', 0x00}));

  auto prog = std::make_shared<KnownProgram>();
  prog->Name = "Main";
  t.Parent = prog;
  EXPECT_EQ(t.Bytes(), cat({{0x91, 0x0C}, bytesOf("Program:Main"), {0x20, 0x6B, 0x24, 0x42}}));
  prog->ID = 300;
  EXPECT_EQ(t.Bytes(), (B{0x20, 0x68, 0x25, 0x00, 0x2C, 0x01, 0x20, 0x6B, 0x24, 0x42}));
}

TEST(CIPTagPaths, PartDescriptor) {
  tagPartDescriptor d;
  EXPECT_FALSE(d.Parse("arr[1,2,3]"));
  EXPECT_EQ(d.ArrayIDs, (std::vector<uint32_t>{1, 2, 3}));
  Err e = d.Parse("arr[1,,3]");
  EXPECT_EQ(e.Text(),
            "could't parse 1,,3 to an array position. strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(d.ArrayIDs, (std::vector<uint32_t>{1, 0, 0}));
}

TEST(CIPTypes, TableReadersAndBits) {
  struct Var {
    Value v;
    uint8_t code;
    int n;
  };
  const Var vars[] = {
      {ValueList{int32_t{1}, int32_t{2}, int32_t{3}}, 0xC4, 3},
      {ValueList{true, false}, 0xA0, 1},
      // An empty list says its type only when it carries one.
      {ValueList::EmptyOf<int32_t>(), 0xC4, 0},
      {ValueList::EmptyOf<std::string>(), 0xFF, 0},
      {ValueList::EmptyOf<bool>(), 0xA0, 1},
      {ValueList{}, 0xA0, 1},
      {uint8_t{1}, 0xD1, 1},
      {uint64_t{1}, 0xD4, 1},
      {std::string("x"), 0xFF, 1},
      {Value(), 0x00, 1},
      {ByteString{1, 2}, 0xD1, 2},
  };
  for (const auto& c : vars) {
    auto [t, n] = VarToCIPType(c.v);
    EXPECT_EQ(t.code, c.code) << TypeName(c.v);
    EXPECT_EQ(n, c.n) << TypeName(c.v);
  }
  EXPECT_EQ(CIPType{0xC9}.String(), "0xc9 - Unknown");
  EXPECT_EQ(CIPType{0x0A}.String(), "0x a - Unknown");
  EXPECT_EQ(CIPType{0xC4}.String(), "0xC4 - DINT");
  EXPECT_EQ(CIPType{0xA0}.Size(), 88);
  EXPECT_EQ(CIPType{0xFF}.Size(), 1);
  EXPECT_EQ(CIPType{0xCC}.Size(), 0);

  struct Read {
    uint8_t code;
    B in;
    Value want;
    std::string err;
  };
  const Read reads[] = {
      {0xC4, {5, 0, 0, 0}, int32_t{5}, ""},
      {0xC1, {2}, true, ""},
      {0xCA, {0, 0, 0x80, 0x3F}, 1.0f, ""},
      {0xC9, B(8, 0), uint64_t{0}, ""},
      {0xCD, {}, {}, "default (unknown) type 205"},
      {0x00, {}, {}, "unknown type"},
      {0xA0, {}, {}, "don't know what to do with a struct"},
      {0xC4, {1, 2}, {}, "problem reading 0xC4 - DINT as one unit of int32. unexpected EOF"},
  };
  for (const auto& r : reads) {
    CIPItem it;
    it.Data = r.in;
    auto v = readValue(CIPType{r.code}, it);
    if (r.err.empty()) {
      ASSERT_TRUE(v) << int(r.code);
      EXPECT_EQ(*v, r.want);
    } else {
      EXPECT_EQ(v.err().Text(), r.err);
    }
  }
  CIPItem raw;
  raw.Data = B(90, 7);
  EXPECT_TRUE(readValue(CIPType{0xFF}, raw)->Is<Raw86>());
  EXPECT_EQ(raw.Pos, 86u);

  EXPECT_EQ(getBit(CIPType{0xC4}, int32_t{16}, 32).err().Text(),
            "bit 32 is out of range for 0xC4 - DINT");
  EXPECT_EQ(KindOf(getBit(CIPType{0xC4}, int32_t{16}, 32).err()), Kind::Malformed);
  EXPECT_EQ(KindOf(getBit(CIPType{0xCB}, 1.0, 0).err()), Kind::Local);
  EXPECT_EQ(getBit(CIPType{0xC4}, int32_t{16}, -1).err().Text(),
            "bit -1 is out of range for 0xC4 - DINT");
  EXPECT_TRUE(*getBit(CIPType{0xC4}, int32_t{16}, 4));
  EXPECT_FALSE(*getBit(CIPType{0xC4}, int32_t{16}, 3));
  EXPECT_TRUE(*getBit(CIPType{0xC3}, int16_t{-32768}, 15));
  EXPECT_EQ(getBit(CIPType{0xCB}, 1.0, 0).err().Text(),
            "value was a LEAL, not finding bit of real");
  EXPECT_EQ(getBit(CIPType{0xA0}, {}, 0).err().Text(), "got a struct - can't get a bit");
  EXPECT_EQ(getBit(CIPType{0xCD}, {}, 0).err().Text(),
            "got an unknown type. don't know how to get bit");

  EXPECT_EQ(Serialize({Value()}).err().Text(),
            "problem writing str to buffer. value has no fixed form");
  EXPECT_EQ(Serialize({int16_t{1}, std::string("ab")})->size(), 2u + 4 + 84);

  EXPECT_STREQ(TypeName(Raw86{}), "[86]uint8");
  EXPECT_STREQ(TypeName(ValueList{}), "[]interface {}");
  EXPECT_STREQ(TypeName(float{}), "float32");

  EXPECT_EQ(CIPStatusError(CIPStatus{0}, CIPStatus{0x11}).Error(),
            "CIP status error: expected 0x0 (OK), got 0x11 (ReplyDataTooLarge)");
}

std::shared_ptr<const RecordType> rec(std::string name, std::vector<RecordMember> members) {
  return std::make_shared<const RecordType>(RecordType{std::move(name), std::move(members)});
}
MemberType k(MemberKind kind, int arrayLen = -1) { return MemberType{kind, nullptr, arrayLen}; }

TEST(CIPPack, LayoutsAndTypeTexts) {
  auto flags = rec("Flags", {{"a", k(MemberKind::Bool)},
                             {"b", k(MemberKind::Bool)},
                             {"n", k(MemberKind::Int32)},
                             {"c", k(MemberKind::Bool)}});
  Record r = Record::Zero(flags);
  r.fields[0].value = true;
  r.fields[1].value = true;
  r.fields[2].value = int32_t{7};
  r.fields[3].value = true;
  B out;
  auto n = Pack(out, r);
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 9);
  EXPECT_EQ(out, (B{0x03, 0, 0, 0, 0x07, 0, 0, 0, 0x01}));
  CIPItem src;
  src.Data = out;
  Record back = Record::Zero(flags);
  auto used = Unpack(src, back);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 9);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(back.fields[i].value, r.fields[i].value) << i;

  struct Case {
    std::shared_ptr<const RecordType> t;
    size_t bytes;
  };
  std::vector<RecordMember> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"b" + std::to_string(i), k(MemberKind::Bool)});
  auto pair = rec("Pair", {{"x", k(MemberKind::Int32)}, {"y", k(MemberKind::Int8)}});
  const Case sizes[] = {
      {rec("Nine", nine), 2},
      {pair, 5},
      {rec("Own", {{"a", k(MemberKind::Bool), true}, {"b", k(MemberKind::Bool)}}), 2},
      {rec("Arr", {{"a", k(MemberKind::Bool)},
                   {"l", k(MemberKind::Bool, 10)},
                   {"z", k(MemberKind::Bool)}}),
       2},
  };
  for (const auto& c : sizes) {
    B b;
    ASSERT_TRUE(Pack(b, Record::Zero(c.t)));
    EXPECT_EQ(b.size(), c.bytes) << c.t->name;
  }
  std::vector<Record> two(2, Record::Zero(pair));
  CIPItem ten;
  ten.Data = B(16, 0);
  EXPECT_EQ(*Unpack(ten, two), 16);

  auto motor = rec("Motor", {{"speed", k(MemberKind::Int32)},
                             {"run", k(MemberKind::Bool)},
                             {"fault", k(MemberKind::Bool)},
                             {"temps", k(MemberKind::Float32, 5)}});
  EXPECT_EQ(TypeEncode(*motor)->first, "Motor,DINT,SINT,REAL[5]");
  EXPECT_EQ(TypeEncode(*rec("Nine", nine))->first, "Nine,SINT,SINT");
  auto outer = rec("Outer", {{"m", MemberType{MemberKind::Record, pair, -1}},
                             {"ms", MemberType{MemberKind::Record, pair, 2}},
                             {"bits", k(MemberKind::Bool, 8)}});
  EXPECT_EQ(TypeEncode(*outer)->first, "Outer,Pair,DINT,SINT,Pair,DINT,SINT[2],[8]");
  EXPECT_EQ(CRC16("123456789"), 0xBB3D);
  EXPECT_EQ(cipPack::Align(*motor), 4);
  EXPECT_EQ(cipPack::Align(*rec("Empty", {})), 1);
  EXPECT_EQ(typeToLogixTypeName(MemberKind::Uint64), "ULINT");
}

TEST(CIPListing, NamesAndTemplates) {
  EXPECT_TRUE(isValidTag("Counter"));
  EXPECT_TRUE(isValidTag("Program:Main"));
  EXPECT_FALSE(isValidTag("__x"));
  EXPECT_FALSE(isValidTag("Map:Local"));
  EXPECT_FALSE(isValidTag("program:Main"));
  EXPECT_FALSE(isValidTag(""));
  EXPECT_EQ(cleanTemplateName(std::string("Motor;nXYZ\0", 11)), "Motor");
  EXPECT_EQ(cleanTemplateName("Plain"), "Plain");
  UDTDescriptor d;
  d.Members = {{"a", {0, 0xC4, 0}, nullptr}, {"b", {0, 0xCB, 8}, nullptr}};
  EXPECT_EQ(d.Size(), 16u);
}

}  // namespace
}  // namespace kel::platform::cip
