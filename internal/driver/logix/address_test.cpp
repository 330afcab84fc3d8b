// The driver without a network: addresses, the data-type table, conversions and the
// error sentences, each as one table.
#include <gtest/gtest.h>

#include "internal/driver/logix/logix.hpp"
#include "internal/platform/cip/errors.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::logix {
namespace {

// The operator sentence of a driver error, or the plain text of any other error.
std::string msg(const kel::Err& e) {
  // The pointer refers into e, so the message is copied into the returned string while e is still
  // alive.
  if (const auto* d = As<Error>(e)) return d->Message;
  return e.Text();
}

namespace cip = platform::cip;

TEST(LogixAddress, Grammar) {
  struct Case {
    const char* addr;
    bool ok;
  };
  // Blanks at the ends are trimmed before matching. A bit part may stand in the middle, as in
  // Counter.3.x. Tag.123 fails because the matcher takes at most two digits, 12, and then wants a
  // dot but finds 3. A colon is accepted only in the program prefix. The last two cases hold a
  // non-ASCII letter and a non-ASCII digit, which the plain character ranges reject.
  const Case cases[] = {
      {"Line1.Speed", true},
      {"Recipe[3].Temp", true},
      {"Program:Main.Count", true},
      {"PROGRAM:main.Count", true},
      {"M[1,2,3].x.31", true},
      {"  Counter  ", true},
      {"Counter.3.x", true},
      {"_t", true},
      {"Line1..Speed", false},
      {"M[1,2,3,4]", false},
      {"Tag.123", false},
      {"Main:Count", false},
      {"1Tag", false},
      {"", false},
      {"Tag[]", false},
      {"Tag[1", false},
      {"Program:.x", false},
      {"Tag.", false},
      {"T\xc3\xa4g", false},
      {"Tag[\xd9\xa3]", false},
  };
  // parse returns an empty Err for a good address, so its negation is true exactly when the
  // address is accepted.
  for (const auto& c : cases) EXPECT_EQ(!parse(c.addr), c.ok) << c.addr;
  EXPECT_EQ(parse("Line1..Speed").Text(),
            "\"Line1..Speed\" is not a Logix tag name: use e.g. Line1.Speed, Recipe[3].Temp or "
            "Program:Main.Count");
  // Matching uses the trimmed address but the message quotes it as given: quote, blank, a, two
  // dots, blank, quote make the 7 characters compared.
  EXPECT_EQ(parse(" a.. ").Text().substr(0, 7), "\" a.. \"");
  EXPECT_TRUE(hasBitPart("Counter.3"));
  // The bit part is found in the middle too: 31 is below 32, while M[1] and x are no digits.
  EXPECT_TRUE(hasBitPart("M[1].x.31.y"));
  EXPECT_FALSE(hasBitPart("Counter.x"));
  // The grammar accepts two digits whatever their value, but only 0 to 31 count as a bit, so 40
  // does not.
  EXPECT_FALSE(hasBitPart("Word.40"));
}

TEST(LogixConvert, StoreAndNative) {
  struct Read {
    const char* type;
    int64_t len;
    cip::Value v;
    std::vector<uint16_t> words;
    std::string err;
  };
  // Words are stored high word first: 1.5f is 0x3FC00000 and gives {0x3FC0, 0}, and true as INT32
  // gives {0, 1}. A STRING of length 4 keeps 4 characters, "PRG-", at two characters a word. For
  // BOOL any non-zero number becomes 1, so 7 reads as 1.
  const Read reads[] = {
      {"STRING", 4, std::string("PRG-0001"), {0x5052, 0x472D}, ""},
      {"BOOL", 0, int32_t{7}, {1}, ""},
      {"BOOL", 0, int32_t{0}, {0}, ""},
      {"INT32", 0, true, {0, 1}, ""},
      {"DINT", 0, int32_t{-2}, {0xFFFF, 0xFFFE}, ""},
      {"FLOAT32", 0, 1.5f, {0x3FC0, 0}, ""},
      {"INT32", 0, cip::Value(), {}, "the controller returned no value"},
      {"INT32", 0, std::string("x"), {}, "the controller's value is text; choose data type STRING"},
      {"INT32",
       0,
       cip::ByteString{1, 2},
       {},
       "values of type []uint8 are not supported: choose a single member of the tag"},
      {"INT32",
       0,
       cip::ValueList{int32_t{1}},
       {},
       "values of type []interface {} are not supported: choose a single member of the tag"},
  };
  for (const auto& r : reads) {
    auto w = store(Item{"T", decode::DataType(r.type), r.len}, r.v);
    // An expected error text marks a failing row; without one the words must match.
    if (r.err.empty()) {
      ASSERT_TRUE(w) << r.type << ": " << w.err().Text();
      EXPECT_EQ(*w, r.words) << r.type;
    } else {
      EXPECT_EQ(w.err().Text(), r.err) << r.type;
    }
  }

  struct Write {
    const char* type;
    decode::Value v;
    cip::Value want;
  };
  // Integers wrap to the width of the target and do not fail: 70000 - 65536 = 4464 as INT16, and
  // -1 becomes all ones as UINT32. Fractions are cut off, not rounded, so 2.9 gives 2. Booleans
  // and text go through as they are, whatever data type is asked for.
  const Write writes[] = {
      {"INT16", decode::Value(int64_t{70000}), int16_t{4464}},
      {"UINT32", decode::Value(int64_t{-1}), uint32_t{0xFFFFFFFF}},
      {"INT32", decode::Value(2.9), int32_t{2}},
      {"FLOAT32", decode::Value(int64_t{3}), 3.0f},
      {"FLOAT64", decode::Value(uint64_t{5}), 5.0},
      {"INT32", decode::Value(true), true},
      {"BOOL", decode::Value("abc"), std::string("abc")},
  };
  for (const auto& w : writes) {
    auto n = native(decode::DataType(w.type), w.v);
    ASSERT_TRUE(n) << w.type;
    EXPECT_EQ(*n, w.want) << w.type;
  }
  // native refuses the same type that accepted refuses below, so a value cannot be written under a
  // type that the driver does not take.
  EXPECT_EQ(native(decode::DataType("BCD16"), decode::Value(int64_t{1})).err().Text(),
            "data type BCD16 is not supported for Logix");

  for (const char* t : {"BOOL", "INT16", "INT32", "DINT", "REAL", "LREAL", "STRING", "UINT64"})
    EXPECT_TRUE(accepted(decode::DataType(t))) << t;
  // Type names are case-sensitive: DINT is accepted and dint is not.
  for (const char* t : {"WSTRING", "BCD16", "BCD32", "DATETIME", "dint", "X"})
    EXPECT_FALSE(accepted(decode::DataType(t))) << t;
  EXPECT_EQ(readCode(decode::DataType("DINT")), 0xC4);
  EXPECT_EQ(readCode(decode::DataType("UINT64")), 0xC9);
  // browseType goes the other way from readCode, from the controller's type code to the data type
  // name used here.
  EXPECT_EQ(browseType(0xD2), "UINT16");
  EXPECT_EQ(browseType(0xA0), "");
}

TEST(LogixErrors, Sentences) {
  struct Case {
    kel::Err err;
    std::string_view code;
    std::string text;  // prefix
  };
  // The error kind and its cause pick the code, not the wording. A Transport error is sorted by
  // the network fault it wraps, so Refused and Unreachable get codes of their own, while one
  // without a cause stays UNKNOWN even though its text mentions a refused connection and a
  // timeout. A ForwardOpenRefused counts as a refused connection although the network link itself
  // was up.
  const Case cases[] = {
      {platform::netx::ErrIOTimeout(), kCodeTimeout, "No reply from the controller."},
      {core::DeadlineExceeded(), kCodeTimeout, "No reply from the controller."},
      {cip::Errorf(cip::Kind::Transport,
                   platform::netx::NewNetError(platform::netx::NetFault::Refused, "x"),
                   "cannot connect to controller: dial tcp 1.2.3.4:44818: Connection refused"),
       kCodeConnectionRefused, "The controller refused the connection on the EtherNet/IP port."},
      {cip::Errorf(cip::Kind::ForwardOpenRefused, {}, "forward open failed. status: 101"),
       kCodeConnectionRefused, "The controller refused the connection. Check the path"},
      {cip::Errorf(cip::Kind::Transport,
                   platform::netx::NewNetError(platform::netx::NetFault::Unreachable,
                                               "dial: No route to host"),
                   "dial: No route to host"),
       kCodeHostUnreachable, "The controller cannot be reached"},
      {cip::Errorf(cip::Kind::Refused, {}, "read of {} returned status {}",
                   cip::Name{"Valve_Closed"}, "Path destination unknown"),
       kCodeIllegalDataAddress, "The controller refused the request: read of Valve_Closed"},
      // Words of a tag's name never sort an error.
      {cip::Errorf(cip::Kind::Malformed, {}, "problem reading tag {}: unexpected EOF",
                   cip::Name{"Step_Timeout"}),
       kCodeUnknown, "The connection to the controller failed: "},
      {cip::Errorf(cip::Kind::Refused, {}, "read of {} returned status {}",
                   cip::Name{"Step_Timeout"}, "Path destination unknown"),
       kCodeIllegalDataAddress, "The controller refused the request"},
      {cip::Errorf(cip::Kind::Transport, platform::netx::ErrEndOfStream(),
                   "error receiving data resulting in forced disconnect: problem reading header "
                   "from socket: EOF"),
       kCodeUnknown, "The connection to the controller failed: "},
      {kel::Err::Of(cip::CIPError(0x05, 0)), kCodeIllegalDataAddress,
       "The controller has no such tag."},
      // A name that does not resolve is unreachable, as for the other drivers.
      {cip::Errorf(cip::Kind::Transport,
                   platform::netx::NewNetError(platform::netx::NetFault::NoSuchHost,
                                               "lookup plc: no such host"),
                   "cannot connect to controller: lookup plc: no such host"),
       kCodeHostUnreachable, "The controller cannot be reached"},
      // The kind decides, whatever words the text holds.
      {cip::Errorf(cip::Kind::Transport, {}, "dial: connection refused, no route, timeout"),
       kCodeUnknown, "The connection to the controller failed: "},
      {cip::Errorf(cip::Kind::Malformed, {}, "bit 12 is out of range for 0xC2 - SINT"),
       kCodeUnknown, "The connection to the controller failed: "},
      {cip::Errorf(cip::Kind::Local, {}, "list of 0 elements: a read takes 1 to 65535"),
       kCodeIllegalDataAddress, "The controller refused the request: list of 0"},
      {cip::Errorf(cip::Kind::ForwardOpenRefused, {}, "bad status on response status: OK"),
       kCodeConnectionRefused, "The controller refused the connection. Check the path"},
      {cip::Errorf(cip::Kind::Inherit, kel::Err::Of(cip::CIPStatusError({0}, {8})),
                   "problem reading programs: {}",
                   cip::W{kel::Err::Of(cip::CIPStatusError({0}, {8}))}),
       kCodeIllegalDataAddress, "The controller refused the request: problem reading programs"},
  };
  for (const auto& c : cases) {
    kel::Err m = mapError(c.err);
    EXPECT_EQ(CodeView(m), c.code) << c.err.Text();
    // Only the start is compared, because several sentences go on with the original error text or
    // with advice.
    EXPECT_EQ(msg(m).substr(0, c.text.size()), c.text) << c.err.Text();
  }
  // cases[5] is the refused read of Valve_Closed; a case inserted before it shifts the index.
  // itemError takes the error after mapError and swaps the general sentence for one that names the
  // tag.
  kel::Err missing = itemError("Valve_Closed", mapError(cases[5].err));
  EXPECT_EQ(msg(missing),
            "The controller has no tag Valve_Closed. Check the name, and that its scope is right "
            "(Program:Name.Tag).");
}

TEST(LogixNew, Routes) {
  // Builds a driver with nothing but the route varying, and returns the Result so that both good
  // and refused routes can be looked at.
  auto mk = [](std::string path) {
    MachineConfig cfg{.Protocol = "logix", .Host = "10.0.0.5"};
    cfg.Settings["path"] = path;
    return New(cfg);
  };
  // The temporary Result owns the driver until the end of the statement, so the raw pointer must
  // not be kept beyond it.
  EXPECT_EQ(static_cast<Driver*>(mk("").value().get())->Path(), "1,0");
  EXPECT_EQ(static_cast<Driver*>(mk(" none ").value().get())->Path(), "none");
  // Only the outer blanks are removed; the one after the comma stays in the stored path.
  EXPECT_EQ(static_cast<Driver*>(mk(" 1, 2 ").value().get())->Path(), "1, 2");
  // The word none must be in lower case; any other spelling is read as a route and refused.
  EXPECT_EQ(mk("None").err().Text(), "path \"None\": use the route to the CPU, e.g. 1,0, or none");
  EXPECT_EQ(mk("1,300").err().Text(),
            "path \"1,300\": use the route to the CPU, e.g. 1,0, or none");
  // The refusal names its setting, so a form can show it at that field.
  for (const char* bad : {"None", "1,256"}) {
    // Kept in a variable because se points into it and is used in the lines below.
    auto e = mk(bad).err();
    const auto* se = As<driver::SettingError>(e);
    ASSERT_TRUE(se) << bad;
    EXPECT_EQ(se->Setting, "path");
  }
}

}  // namespace
}  // namespace kel::driver::logix
