// The driver against the scripted controller, reached through the frame's dial seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "internal/driver/itemframe_testing.hpp"
#include "internal/driver/logix/logix.hpp"
#include "internal/platform/cip/testing/controller.hpp"

namespace kel::driver::logix {
namespace {

// The operator sentence of a driver error, or the plain text of any other error.
std::string msg(const kel::Err& e) {
  // Driver errors carry their sentence in Message, and the tests compare that sentence exactly.
  if (const auto* d = As<Error>(e)) return d->Message;
  return e.Text();
}

using namespace std::chrono_literals;
using platform::cip::testing::Action;
using platform::cip::testing::Request;
using platform::cip::testing::ScriptedController;
using B = std::vector<uint8_t>;

// Static, because the callers get a reference that has to outlive the call.
const core::Context& bg() {
  static const core::Context c;
  return c;
}

// Lowest byte first, as the controller sends a 32-bit integer: 7 becomes 07 00 00 00.
B le32(int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A driver wired to a scripted controller. Members are destroyed in reverse order, so d
// disconnects while dials and plc are still alive; keep d last.
struct Rig {
  ScriptedController plc;
  testing::DialRecorder dials;
  std::unique_ptr<Driver> d;

  explicit Rig(std::string path = "1,0", std::string host = "10.0.0.5", int64_t port = 0,
               core::Duration timeout = 0s) {
    MachineConfig cfg{.Protocol = "logix", .Host = host, .Port = port, .Timeout = timeout};
    cfg.Settings["path"] = path;
    auto made = New(cfg);
    // New returns the base type; release and the cast move ownership into d as the concrete
    // driver.
    d.reset(static_cast<Driver*>(made.value().release()));
    // The recorder notes the address the driver asked for, while the connection really goes to the
    // scripted controller. It has to be in place before the first read or write, since those
    // connect by themselves.
    dials.RedirectTo(plc.Addr());
    d->SetDial(dials.Func());
    // Tag0 to Tag9 hold ten times their number, so a value that lands on the wrong item shows up.
    for (int i = 0; i < 10; ++i) plc.SetTag("Tag" + std::to_string(i), 0xC4, le32(i * 10));
    plc.SetTag("Counter", 0xC4, le32(7));
    plc.SetString("Program", "PRG-0001");
    plc.SetStruct("Motor", 0x1234, B(12, 0));
  }
};

Item item(const char* addr, const char* type, int64_t len = 0) {
  return Item{addr, decode::DataType(type), len};
}

// Gives -999 when the words do not decode to an integer. No tag in the Rig holds that number, so a
// failed decode cannot pass as a value.
int64_t intOf(const Item& it, const ItemValue& v) {
  auto d = FromWords(it, v.Words);
  return d && d->IsInt() ? d->Int() : -999;
}

TEST(LogixDriver, RouteAndTarget) {
  struct Case {
    std::string path, host;
    int64_t port;
    B route;
    std::string dialled;
  };
  // The empty path falls back to 1,0, " none " is trimmed and gives no route bytes, and port 0
  // becomes 44818. The IPv6 host has to appear in brackets.
  const Case cases[] = {
      {"", "10.0.0.5", 0, {0x01, 0x00}, "10.0.0.5:44818"},
      {" none ", "fe80::1", 0, {}, "[fe80::1]:44818"},
      {"1,3", "plc", 1234, {0x01, 0x03}, "plc:1234"},
  };
  for (const auto& c : cases) {
    Rig r(c.path, c.host, c.port);
    ASSERT_FALSE(r.d->Connect(bg())) << c.path;
    ASSERT_EQ(r.dials.Dials().size(), 1u);
    EXPECT_EQ(r.dials.Dials()[0].Addr, c.dialled);
    // The Rig passes a timeout of 0, so this is the limit that applies when none is configured.
    EXPECT_EQ(r.dials.Dials()[0].Limit, 2s);
    auto fo = r.plc.Requests(0x5B);
    ASSERT_EQ(fo.size(), 1u);
    // The route comes first and four fixed bytes follow. For "1,3" the expected end is 01 03 20 02
    // 24 01; for "none" it is the four bytes alone.
    B want = c.route;
    want.insert(want.end(), {0x20, 0x02, 0x24, 0x01});
    // Only the tail of the forward open is compared, which leaves its other fields free to change.
    EXPECT_EQ(B(fo[0].cip.end() - static_cast<ptrdiff_t>(want.size()), fo[0].cip.end()), want);
  }
}

// Service 0x0A is the multi-tag read. A single item takes the one-item plan, which has no list,
// and the read connects without a Connect call before it.
TEST(LogixDriver, OneItemNeverUsesMultiRead) {
  Rig r;
  const Item it = item("Counter", "INT32");
  auto v = r.d->ReadItems(bg(), std::span(&it, 1));
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_EQ(intOf(it, (*v)[0]), 7);
  EXPECT_TRUE(r.plc.Requests(0x0A).empty());
  EXPECT_TRUE(r.d->Health().Connected);
}

TEST(LogixDriver, MissingTagFallsBackToSingleReads) {
  Rig r;
  std::vector<Item> items;
  for (int i = 0; i < 9; ++i)
    items.push_back(Item{"Tag" + std::to_string(i), decode::DataType("DINT"), 0});
  // The blanks around the name check trimming as well: the error text below has to show the name
  // without them.
  items.push_back(item(" Valve_Closed ", "INT32"));
  // The second round proves that a missing tag does not switch the driver to tag-by-tag reads for
  // good.
  for (int round = 0; round < 2; ++round) {
    r.plc.ClearRequests();
    auto v = r.d->ReadItems(bg(), items);
    ASSERT_TRUE(v) << v.err().Text();
    EXPECT_EQ(r.plc.Requests(0x0A).size(), 1u) << "the multi-tag read is tried again";
    for (int i = 0; i < 9; ++i) EXPECT_EQ(intOf(items[i], (*v)[i]), i * 10);
    EXPECT_EQ(CodeView((*v)[9].Err), kCodeIllegalDataAddress);
    EXPECT_EQ(msg((*v)[9].Err),
              "The controller has no tag Valve_Closed. Check the name, and that its scope is "
              "right (Program:Name.Tag).");
  }
  // A missing tag is the item's error, not a failure of the link, so the counter stays at 0.
  EXPECT_EQ(r.d->Health().ErrorCount, 0);
  EXPECT_TRUE(r.d->Health().Connected);
  EXPECT_FALSE(r.d->SingleMode());
}

TEST(LogixDriver, RefusedMultiReadTurnsToTagByTag) {
  Rig r;
  // The controller refuses the service itself while both tags read well alone. That makes good
  // equal to the number of joined tags, the only case that sets single_.
  r.plc.Refuse(0x0A, 0x08);
  const std::vector<Item> items = {item("Tag1", "INT32"), item("Tag2", "INT32")};
  ASSERT_TRUE(r.d->ReadItems(bg(), items));
  EXPECT_TRUE(r.d->SingleMode());
  // Cleared so that the check below sees only the second scan, which has to go straight to single
  // reads.
  r.plc.ClearRequests();
  auto v = r.d->ReadItems(bg(), items);
  ASSERT_TRUE(v);
  EXPECT_TRUE(r.plc.Requests(0x0A).empty());
  EXPECT_EQ(intOf(items[1], (*v)[1]), 20);
}

// The driver keeps what a scan of its list needs from scan to scan: every scan of a
// changed list reads that list, refused items keep their errors, a single read between
// scans and a lost link change nothing of what the next scan gets.
TEST(LogixDriver, ScansFollowTheirList) {
  Rig r;
  struct Step {
    const char* what;
    std::vector<Item> items;
    // Per item: the value read, or the code of its error.
    std::vector<std::variant<double, std::string_view>> want;
    // Cuts the connections before this step, so the step's list is read over a new one.
    bool dropLink = false;
  };
  using Want = std::variant<double, std::string_view>;
  const std::string_view badAddress = kCodeIllegalDataAddress;
  const std::string_view badType = kCodeIllegalDataValue;
  // The order matters, because all steps share one driver and each starts from the plan the one
  // before left. Repeating a list tests the kept plan, and changing only a data type tests that
  // the plan is rebuilt.
  const Step steps[] = {
      {"refused items beside read ones",
       {item("Tag1", "INT32"), item("1abc", "INT32"), item("Tag2", "INT32"),
        item("Tag3", "WSTRING")},
       {Want(10.0), Want(badAddress), Want(20.0), Want(badType)}},
      {"the same list again",
       {item("Tag1", "INT32"), item("1abc", "INT32"), item("Tag2", "INT32"),
        item("Tag3", "WSTRING")},
       {Want(10.0), Want(badAddress), Want(20.0), Want(badType)}},
      {"another data type",
       {item("Tag1", "INT32"), item("1abc", "INT32"), item("Tag2", "FLOAT32"),
        item("Tag3", "INT32")},
       {Want(10.0), Want(badAddress), Want(20.0), Want(30.0)}},
      {"other tags", {item("Tag4", "INT32"), item(" Tag5 ", "DINT")}, {Want(40.0), Want(50.0)}},
      {"one tag alone", {item("Counter", "INT32")}, {Want(7.0)}},
      {"the list after the single read",
       {item("Tag4", "INT32"), item(" Tag5 ", "DINT")},
       {Want(40.0), Want(50.0)}},
      {"after a lost link",
       {item("Tag4", "INT32"), item(" Tag5 ", "DINT")},
       {Want(40.0), Want(50.0)},
       true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.dropLink) {
      r.plc.DropConnections();
      (void)r.d->ReadItems(bg(), st.items);  // finds the link gone
    }
    // Drops the requests of the previous step and of the read that found the link gone, so that
    // the count of multi-tag reads below belongs to one scan.
    r.plc.ClearRequests();
    auto v = r.d->ReadItems(bg(), st.items);
    ASSERT_TRUE(v) << v.err().Text();
    ASSERT_EQ(v->size(), st.items.size());
    // Counts the items expected to carry a value, which is also the number of tags the multi-tag
    // read should name.
    size_t read = 0;
    for (size_t i = 0; i < st.items.size(); ++i) {
      const ItemValue& got = (*v)[i];
      if (const auto* code = std::get_if<std::string_view>(&st.want[i])) {
        EXPECT_EQ(CodeView(got.Err), *code) << i;
        continue;
      }
      ++read;
      ASSERT_FALSE(got.Err) << i << ": " << msg(got.Err);
      auto d = FromWords(st.items[i], got.Words);
      ASSERT_TRUE(d && d->IsNumber()) << i;
      // The decoded value may be an integer or a float depending on the item's type: Tag2 read as
      // FLOAT32 gives 20.0, as INT32 it gives 20. Both are compared as double.
      EXPECT_EQ(d->IsFloat() ? d->Float() : static_cast<double>(d->Int()),
                std::get<double>(st.want[i]))
          << i;
    }
    // Two or more tags to read go out in one multi-tag read of exactly those tags.
    auto multi = r.plc.Requests(0x0A);
    // In the first step two of four items are readable, so one multi-tag read is expected; the
    // lone Counter expects none.
    ASSERT_EQ(multi.size(), read >= 2 ? 1u : 0u);
    if (read >= 2) {
      ASSERT_GE(multi[0].data.size(), 2u);
      // The request data begins with the number of tags as two bytes, low byte first. Refused
      // items must not be counted in it.
      EXPECT_EQ(size_t{multi[0].data[0]} | multi[0].data[1] << 8, read);
    }
  }
  // Refused items and a lost link are no reason to give up the multi-tag read.
  EXPECT_FALSE(r.d->SingleMode());
}

TEST(LogixDriver, Values) {
  Rig r;
  // One item per outcome of store and planScan: text cut to 4 bytes, a number as BOOL, a
  // structure, text asked for as a number, an IEC name, and a type refused before any request.
  const std::vector<Item> items = {
      item("Program", "STRING", 4), item("Counter", "BOOL"), item("Motor", "INT32"),
      item("Program", "INT32"),     item("Counter", "DINT"), item("Counter", "WSTRING"),
  };
  // The same items go out first as one list and then one at a time; both ways have to give the
  // same words and messages.
  for (bool alone : {false, true}) {
    std::vector<ItemValue> got;
    if (alone) {
      for (const auto& it : items)
        got.push_back(r.d->ReadItems(bg(), std::span(&it, 1)).value()[0]);
    } else {
      got = r.d->ReadItems(bg(), items).value();
    }
    auto text = FromWords(items[0], got[0].Words);
    EXPECT_EQ(text->String(), "PRG-") << alone;
    // Counter holds 7, and as BOOL it is stored as the single word 1.
    EXPECT_EQ(got[1].Words, std::vector<uint16_t>{1});
    EXPECT_EQ(msg(got[2].Err),
              "values of type []uint8 are not supported: choose a single member of the tag");
    EXPECT_EQ(msg(got[3].Err), "the controller's value is text; choose data type STRING");
    EXPECT_EQ(intOf(items[4], got[4]), 7);
    EXPECT_EQ(msg(got[5].Err), "Data type WSTRING is not supported for Logix.");
  }
}

TEST(LogixDriver, Writes) {
  Rig r;
  // The zeroed tag has to exist with its type before the write.
  r.plc.SetTag("Speed", 0xCA, B(4, 0));
  const Item speed = item("Speed", "FLOAT32");
  ASSERT_FALSE(r.d->WriteItem(bg(), speed, *ToWords(speed, decode::Value(0.1))));
  auto w = r.plc.Requests(0x4D);
  ASSERT_EQ(w.size(), 1u);
  const float f = 0.1f;
  // The type code and the element count, two bytes each with the low byte first, come before the
  // value: CA 00 01 00.
  B want{0xCA, 0x00, 0x01, 0x00};
  // Takes the float's bytes as they lie in memory, which matches the expected request on a
  // little-endian machine.
  const auto* p = reinterpret_cast<const uint8_t*>(&f);
  want.insert(want.end(), p, p + 4);
  EXPECT_EQ(w[0].data, want);

  r.plc.ClearRequests();
  // Reading such an address is a different matter; here the write has to be refused before any
  // request is made.
  const Item bit = item("Counter.3", "BOOL");
  Err e = r.d->WriteItem(bg(), bit, std::vector<uint16_t>{1});
  EXPECT_EQ(msg(e),
            "\"Counter.3\" addresses one bit: a bit of a Logix tag cannot be written alone, write "
            "the whole tag");
  // The item declares 100 characters, so ToWords has room for all 83 and the driver's own limit of
  // 82 is what refuses the text.
  const Item text = item("Program", "STRING", 100);
  e = r.d->WriteItem(bg(), text, *ToWords(text, decode::Value(std::string(83, 'x'))));
  EXPECT_EQ(msg(e), "text of 83 bytes is longer than the 82 characters of a STRING");
  // One check for both refusals above, the bit and the long text: neither sent a write.
  EXPECT_TRUE(r.plc.Requests(0x4D).empty());

  ASSERT_FALSE(r.d->WriteItem(bg(), text, *ToWords(text, decode::Value("PRG-0002"))));
  auto back = r.d->ReadItems(bg(), std::span(&text, 1)).value();
  EXPECT_EQ(FromWords(text, back[0].Words)->String(), "PRG-0002");
  // Writes refused by the driver's own checks do not count as errors of the connection.
  EXPECT_EQ(r.d->Health().ErrorCount, 0);
}

// A write the controller goes silent on may have been applied; one whose connection
// could not be made never left.
TEST(LogixDriver, FailedWritesSayWhetherTheRequestLeft) {
  // Both cases end in the same timeout code; sent is what tells them apart.
  struct Case {
    std::string name;
    uint8_t silentOn;  // CIP service the controller leaves unanswered
    bool sent;
  } cases[] = {
      {"the write", 0x4D, true},
      {"the connection's forward open", 0x54, false},
  };
  const Item it = item("Counter", "INT32");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A short timeout, since each case has to wait it out.
    Rig r("1,0", "10.0.0.5", 0, 200ms);
    r.plc.Script([&](const Request& q) {
      Action a;
      // The client may open the connection with either service, 0x54 or 0x5B, so the forward-open
      // case silences both.
      if (q.service == c.silentOn || (c.silentOn == 0x54 && q.service == 0x5B))
        a.what = Action::Silent;
      return a;
    });
    Err e = r.d->WriteItem(bg(), it, *ToWords(it, decode::Value(int64_t{5})));
    ASSERT_TRUE(e);
    EXPECT_EQ(CodeView(e), kCodeTimeout);
    EXPECT_EQ(RequestSent(e), c.sent);
  }

  Rig r;
  // The dial itself times out here, so no byte reached the controller and the write must not be
  // marked as sent.
  r.dials.FailWith(platform::netx::NetFault::Timeout, "dial tcp 10.0.0.5:44818: i/o timeout");
  Err e = r.d->WriteItem(bg(), it, *ToWords(it, decode::Value(int64_t{5})));
  EXPECT_EQ(CodeView(e), kCodeTimeout);
  EXPECT_FALSE(RequestSent(e));
}

TEST(LogixDriver, LinkErrors) {
  {
    Rig r("1,0", "10.0.0.5", 0, 200ms);
    // Atomic, because the test changes it while the controller's script, which may run on another
    // thread, reads it.
    std::atomic<bool> silent{false};
    r.plc.Script([&](const Request&) {
      Action a;
      if (silent) a.what = Action::Silent;
      return a;
    });
    const Item it = item("Counter", "INT32");
    // The first read has to succeed, so that the silence afterwards hits an established connection
    // and not the connecting.
    ASSERT_TRUE(r.d->ReadItems(bg(), std::span(&it, 1)));
    silent = true;
    auto v = r.d->ReadItems(bg(), std::span(&it, 1));
    ASSERT_FALSE(v);
    EXPECT_EQ(CodeView(v.err()), kCodeTimeout);
    EXPECT_EQ(msg(v.err()),
              "No reply from the controller. Check the IP address and that it is reachable.");
    // A missing reply is no answer, so failLocked gives up the connection and the next read has to
    // dial.
    EXPECT_FALSE(r.d->Health().Connected);
    silent = false;
    ASSERT_TRUE(r.d->ReadItems(bg(), std::span(&it, 1)));
    // One dial for the first read and one after the silence: the driver recovers without a Connect
    // call.
    EXPECT_EQ(r.dials.Dials().size(), 2u);
  }
  {
    Rig r;
    r.dials.FailWith(platform::netx::NetFault::Refused,
                     "dial tcp 10.0.0.5:44818: Connection refused");
    Err e = r.d->Connect(bg());
    EXPECT_EQ(CodeView(e), kCodeConnectionRefused);
    EXPECT_EQ(msg(e), "The controller refused the connection on the EtherNet/IP port.");
  }
  {
    Rig r;
    r.plc.Script([](const Request& q) {
      Action a;
      // The dial succeeds and the forward open is refused with status 0x01, which must point the
      // operator to the path and not to the network.
      if (q.service == 0x5B || q.service == 0x54) a.generalStatus = 0x01;
      return a;
    });
    Err e = r.d->Connect(bg());
    EXPECT_EQ(msg(e),
              "The controller refused the connection. Check the path (1,0 is slot 0; none for "
              "Micro800).");
    EXPECT_EQ(r.d->Health().ErrorCount, 1);
  }
  {
    Rig r;
    // Two missing tags beside a good one: each gets its own error, and the good value still comes
    // through.
    const std::vector<Item> items = {item("Valve_Closed", "BOOL"), item("Step_Timeout", "INT32"),
                                     item("Counter", "INT32")};
    auto v = r.d->ReadItems(bg(), items);
    ASSERT_TRUE(v);
    EXPECT_EQ(CodeView((*v)[0].Err), kCodeIllegalDataAddress);
    EXPECT_EQ(CodeView((*v)[1].Err), kCodeIllegalDataAddress);
    EXPECT_EQ(intOf(items[2], (*v)[2]), 7);
    EXPECT_TRUE(r.d->Health().Connected);
    // Still one dial: an answered refusal does not cost the connection.
    EXPECT_EQ(r.dials.Dials().size(), 1u);
  }
}

TEST(LogixDriver, Browse) {
  Rig r;
  using Sym = ScriptedController::Symbol;
  r.plc.AddSymbol("", Sym{1, "Counter", 0x00C4});
  // Bit 0x8000 marks a structure, and the low part is the number of its template, here the 5 added
  // below.
  r.plc.AddSymbol("", Sym{2, "Motor", 0x8000 | 5});
  r.plc.AddSymbol("", Sym{3, "__hidden", 0x00C4});
  r.plc.AddSymbol("", Sym{4, "Arr", 0x00C4, {10, 0, 0}});
  r.plc.AddSymbol("", Sym{5, "Program:Main", 0x1068});
  r.plc.AddSymbol("", Sym{6, "alpha", 0x00CA});
  r.plc.AddProgram(1, "Main");
  r.plc.AddSymbol("Main", Sym{1, "Step", 0x00C3});
  // Four members, of which browsing shows two: names starting with ZZZZ or __ are left out.
  r.plc.AddTemplate(5, {"Motor;n123",
                        12,
                        0x1234,
                        {{"Speed", 0x00CA, 0},
                         {"ZZZZZZZZZZMotor1", 0x00C2, 4},
                         {"Run", 0x00C1, 4},
                         {"__x", 0x00C4, 8}}});
  auto root = r.d->Browse(bg(), "");
  ASSERT_TRUE(root) << root.err().Text();
  std::vector<std::string> names;
  for (const auto& n : *root) names.push_back(n.Name + ":" + (n.Folder ? "folder" : n.DataType));
  // The hidden tag and the array are missing. The sort compares bytes, so capitals come before
  // small letters and alpha follows Motor.
  EXPECT_EQ(names, (std::vector<std::string>{"Counter:INT32", "Motor:folder", "alpha:FLOAT32",
                                             "program:Main.Step:INT16"}));
  auto members = r.d->Browse(bg(), "Motor");
  ASSERT_TRUE(members);
  // Speed is declared before Run but comes second, since members are sorted by name as well.
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].Address, "Motor.Run");
  EXPECT_EQ((*members)[1].Address, "Motor.Speed");
  // A path that leads to no structure gives an empty list, not an error, whether the tag is
  // unknown or, like Counter, a plain value.
  EXPECT_TRUE(r.d->Browse(bg(), "Recipe[3]")->empty());
  EXPECT_TRUE(r.d->Browse(bg(), "Nothing")->empty());
  EXPECT_TRUE(r.d->Browse(bg(), "Counter")->empty());
}

// A text tag comes with the characters the controller declares for it, so it saves as
// browsed: the STRING structure's DATA count, at the root and as a member; the
// simulator's own text code is a STRING of 82. A look-alike structure stays a folder.
TEST(LogixDriver, BrowseGivesTextsTheirDeclaredLength) {
  Rig r;
  using Sym = ScriptedController::Symbol;
  r.plc.AddSymbol("", Sym{1, "Program", 0x00FF});
  r.plc.AddSymbol("", Sym{2, "Label", 0x8000 | 0x0FCE});
  r.plc.AddSymbol("", Sym{3, "Batch", 0x8000 | 7});
  r.plc.AddSymbol("", Sym{4, "Custom", 0x8000 | 9});
  // The last number of DATA is its element count, 40, and that is the length expected for both
  // Label and Batch.Note. The type 0x20C2 still passes stringChars, which looks only at bit 0x8000
  // and the low byte.
  r.plc.AddTemplate(0x0FCE, {"STRING", 48, 0x0FCE, {{"LEN", 0x00C4, 0}, {"DATA", 0x20C2, 4, 40}}});
  r.plc.AddTemplate(7, {"Batch", 52, 0x2222, {{"Id", 0x00C4, 0}, {"Note", 0x8000 | 0x0FCE, 4}}});
  // Has the same two members as the real STRING but another handle and template number, so
  // stringChars returns 0 and Custom stays a folder.
  r.plc.AddTemplate(9, {"STRING20", 24, 0x3333, {{"LEN", 0x00C4, 0}, {"DATA", 0x20C2, 4, 20}}});
  struct Want {
    std::string path, name, type;
    bool folder;
    int64_t chars;
  };
  // Folders and numbers expect 0 characters; only text leaves carry a length.
  const Want wants[] = {
      {"", "Program", "STRING", false, 82},
      {"", "Label", "STRING", false, 40},
      {"", "Batch", "", true, 0},
      {"", "Custom", "", true, 0},
      {"Batch", "Note", "STRING", false, 40},
      {"Batch", "Id", "INT32", false, 0},
  };
  for (const auto& w : wants) {
    auto nodes = r.d->Browse(bg(), w.path);
    ASSERT_TRUE(nodes) << nodes.err().Text();
    auto it = std::find_if(nodes->begin(), nodes->end(),
                           [&](const BrowseNode& n) { return n.Name == w.name; });
    // Stops the test when the node is missing, because the checks below dereference the iterator.
    ASSERT_NE(it, nodes->end()) << w.path << " " << w.name;
    EXPECT_EQ(it->DataType, w.type) << w.name;
    EXPECT_EQ(it->Folder, w.folder) << w.name;
    EXPECT_EQ(it->StringLength, w.chars) << w.name;
  }
}

}  // namespace
}  // namespace kel::driver::logix
