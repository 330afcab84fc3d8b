// The address grammar, the bytes of each type, the byte conversions and the operator
// sentences, each as one table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/driver/s7/s7.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::s7 {
namespace {

namespace ps7 = platform::s7;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// Each row runs the text through parse and, when that succeeds, the resulting address through
// bytesFor, so one table covers both the grammar and the pairing of type and size.
TEST(S7Address, GrammarAndBytes) {
  // A non-empty err means that parse must refuse the text, and the fields for type and bytes then
  // go unused.
  struct Case {
    std::string text;
    std::string type;
    int64_t strLen;
    Address want;  // when err is empty
    std::string err;
    int64_t bytes;  // 0: bytesFor refuses with bytesErr
    std::string bytesErr;
  };
  // The wanted address lists area, DB number, start byte, bit and size letter. The row with
  // INT64_MAX checks that the length is bounded before the header is added: 65535 + 2 gives 65537.
  // The rows with 70000 pass the five-digit grammar and fail on range, whereas MW123456 fails in
  // the grammar itself.
  const Case cases[] = {
      {"DB10.DBD4", "FLOAT32", 0, {0x84, 10, 4, 0, 'D'}, "", 4, ""},
      {"DB1.DBX0.3", "BOOL", 0, {0x84, 1, 0, 3, 'X'}, "", 1, ""},
      {"MW20", "INT16", 0, {0x83, 0, 20, 0, 'W'}, "", 2, ""},
      {"%MW20", "UINT16", 0, {0x83, 0, 20, 0, 'W'}, "", 2, ""},
      {"mw20", "BCD16", 0, {0x83, 0, 20, 0, 'W'}, "", 2, ""},
      {" DB1.DBX 0.3 ", "BOOL", 0, {0x84, 1, 0, 3, 'X'}, "", 1, ""},
      {"I0.1", "BOOL", 0, {0x81, 0, 0, 1, 'X'}, "", 1, ""},
      {"E2.7", "BOOL", 0, {0x81, 0, 2, 7, 'X'}, "", 1, ""},
      {"Q4.0", "BOOL", 0, {0x82, 0, 4, 0, 'X'}, "", 1, ""},
      {"AB3", "INT16", 0, {0x82, 0, 3, 0, 'B'}, "", 1, ""},
      {"MB5", "UINT16", 0, {0x83, 0, 5, 0, 'B'}, "", 1, ""},
      {"DB1.DBB20", "STRING", 16, {0x84, 1, 20, 0, 'B'}, "", 18, ""},
      {"DB1.DBL0", "FLOAT64", 0, {0x84, 1, 0, 0, 'L'}, "", 8, ""},
      {"DB1.DBB0", "STRING", INT64_MAX, {0x84, 1, 0, 0, 'B'}, "", 65537, ""},
      {"DB65535.DBD65535", "INT32", 0, {0x84, 65535, 65535, 0, 'D'}, "", 4, ""},
      {"DB0.DBW0", "", 0, {}, "data block numbers start at 1", 0, ""},
      {"DB1.DBW70000", "", 0, {}, "address out of range", 0, ""},
      {"DB70000.DBW0", "", 0, {}, "address out of range", 0, ""},
      {"DB1.DBX0.8",
       "",
       0,
       {},
       "\"DB1.DBX0.8\" is not an S7 address: use e.g. DB10.DBD4, DB1.DBX0.3, MW20, I0.1 or Q4.0",
       0,
       ""},
      {"%%MW2",
       "",
       0,
       {},
       "\"%%MW2\" is not an S7 address: use e.g. DB10.DBD4, DB1.DBX0.3, MW20, "
       "I0.1 or Q4.0",
       0,
       ""},
      {"MW123456",
       "",
       0,
       {},
       "\"MW123456\" is not an S7 address: use e.g. DB10.DBD4, DB1.DBX0.3, "
       "MW20, I0.1 or Q4.0",
       0,
       ""},
      {"MW2",
       "BOOL",
       0,
       {0x83, 0, 2, 0, 'W'},
       "",
       0,
       "a BOOL needs a bit address such as DB1.DBX0.3 or M0.1"},
      {"M0.1",
       "INT16",
       0,
       {0x83, 0, 0, 1, 'X'},
       "",
       0,
       "a bit address holds a BOOL; choose BOOL or a B/W/D address"},
      {"DB1.DBW20",
       "STRING",
       10,
       {0x84, 1, 20, 0, 'W'},
       "",
       0,
       "a STRING starts at a byte address such as DB1.DBB20"},
      {"DB1.DBW0",
       "FLOAT32",
       0,
       {0x84, 1, 0, 0, 'W'},
       "",
       0,
       "FLOAT32 needs a D address (e.g. DB1.DBD0), not W"},
      {"MW2",
       "INT32",
       0,
       {0x83, 0, 2, 0, 'W'},
       "",
       0,
       "INT32 needs a D address (e.g. DB1.DBD0), not W"},
      {"MD2",
       "INT16",
       0,
       {0x83, 0, 2, 0, 'D'},
       "",
       0,
       "INT16 needs a W address (e.g. DB1.DBW0), not D"},
      {"MB2",
       "BCD16",
       0,
       {0x83, 0, 2, 0, 'B'},
       "",
       0,
       "BCD16 needs a W address (e.g. DB1.DBW0), not B"},
      {"MD2",
       "UINT64",
       0,
       {0x83, 0, 2, 0, 'D'},
       "",
       0,
       "UINT64 needs a L address (e.g. DB1.DBL0), not D"},
      {"MD2",
       "DATETIME",
       0,
       {0x83, 0, 2, 0, 'D'},
       "",
       0,
       "data type DATETIME is not supported for S7"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.text + " " + c.type);
    auto a = parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.err().Text(), c.err);
      // There is no address to compare or to size after a refusal.
      continue;
    }
    // An assertion that ends the test, because the next line dereferences the result.
    ASSERT_TRUE(a) << a.err().Text();
    // Also holds for rows that bytesFor refuses: MW2 is a valid address, and it is the BOOL type
    // that does not fit it.
    EXPECT_EQ(*a, c.want);
    auto n = bytesFor(*a, decode::DataType(c.type), c.strLen);
    if (c.bytes == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.err().Text(), c.bytesErr);
    } else {
      ASSERT_TRUE(n) << n.err().Text();
      EXPECT_EQ(*n, c.bytes);
    }
  }
}

// Feeds raw CPU bytes to toWords and compares the codec words, or the decoded text for a STRING.
TEST(S7Convert, CpuBytesToCodecWords) {
  // For STRING rows want stays empty and is not compared; the loop below decodes the words
  // instead.
  struct Case {
    std::string addr;
    std::string type;
    int64_t strLen;
    Bytes in;
    Words want;
    std::string err;
  };
  // 0xFE gives false because the lowest bit alone counts. The byte 0xFF widens by type, to 0xFFFF
  // as INT16 (-1) and to 0x00FF as UINT16 (255). The refused float patterns are a NaN, a negative
  // infinity and a positive infinity, in that order.
  const Case cases[] = {
      {"DB1.DBX0.0", "BOOL", 0, {0x01}, {1}, ""},
      {"DB1.DBX0.0", "BOOL", 0, {0xFE}, {0}, ""},
      {"MB5", "INT16", 0, {0xFF}, {0xFFFF}, ""},
      {"MB5", "UINT16", 0, {0xFF}, {0x00FF}, ""},
      {"MB5", "INT16", 0, {0x7F}, {0x007F}, ""},
      {"DB1.DBW8", "INT16", 0, {0x05, 0xDC}, {0x05DC}, ""},
      {"DB1.DBD2", "FLOAT32", 0, {0x42, 0x48, 0x00, 0x00}, {0x4248, 0x0000}, ""},
      {"DB1.DBD2", "FLOAT32", 0, {0x7F, 0xC0, 0x00, 0x00}, {}, "not a valid number"},
      {"DB1.DBD2", "FLOAT32", 0, {0xFF, 0x80, 0x00, 0x00}, {}, "not a valid number"},
      {"DB1.DBL0", "FLOAT64", 0, {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, {}, "not a valid number"},
      {"DB1.DBL0", "UINT64", 0, {1, 2, 3, 4, 5, 6, 7, 8}, {0x0102, 0x0304, 0x0506, 0x0708}, ""},
      // Current length 5 of a STRING declared 20, read as 22 bytes.
      {"DB1.DBB20", "STRING", 80, {20, 5, 'h', 'e', 'l', 'l', 'o', 'x', 'x'}, {}, ""},
      // A current length beyond the bytes present, and beyond the item's length.
      {"DB1.DBB20", "STRING", 2, {20, 9, 'a', 'b', 'c'}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.type);
    const Item item{c.addr, decode::DataType(c.type), c.strLen};
    auto a = parse(c.addr);
    ASSERT_TRUE(a);
    // The address goes along with the item because its size letter decides whether an INT16 is
    // taken from one byte or from two.
    auto w = toWords(item, *a, c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(w) << w.err().Text();
    if (c.type == "STRING") {
      // The words of a STRING are in the codec's own layout, so the row is checked by decoding
      // them back with FromWords.
      auto v = FromWords(item, *w);
      ASSERT_TRUE(v);
      // The configured length tells the two STRING rows apart. With 80 the current length 5 is the
      // smallest bound and gives hello; with 2 the bounds are 9 from the header, 3 bytes present
      // and 2 configured, which leaves ab.
      EXPECT_EQ(v->String(), c.strLen == 80 ? "hello" : "ab");
      continue;
    }
    EXPECT_EQ(*w, c.want);
  }
}

// Checks both ways to an operator sentence: mapError for the failure of a whole request, and
// itemError for a single entry of an answered job.
TEST(S7Errors, SentencesOfEntriesAndRequests) {
  // The two halves around the CPU's own text, shared by the rows of both tables that expect the
  // no-data sentence.
  const std::string noData = "The PLC has no data at this address (";
  const std::string check = "). Check the DB number and offset, and that the DB is not optimized.";
  // keepsCause tells whether the mapped error must still carry an underlying error in its Err
  // field.
  struct Case {
    kel::Err err;
    std::string code, message;
    bool keepsCause;
  };
  // IsoConnect and Negotiate share one sentence, and a closed connection reads the same with or
  // without a cause beneath it. The last row already holds a driver error, so its code and message
  // must come through unchanged.
  const Case cases[] = {
      {Err::Wrap(core::DeadlineExceeded(), "read"), "TIMEOUT",
       "The request was cancelled before the PLC answered.", true},
      {platform::netx::ErrIOTimeout(), "TIMEOUT",
       "No reply from the PLC. Check the IP address and that the CPU is reachable.", true},
      {platform::netx::NewNetError(platform::netx::NetFault::Refused,
                                   "dial tcp 127.0.0.1:102: Connection refused"),
       "CONNECTION_REFUSED", "The PLC refused the connection on port 102.", true},
      {platform::netx::NewNetError(platform::netx::NetFault::Unreachable,
                                   "dial tcp 10.0.0.1:102: No route to host"),
       "HOST_UNREACHABLE", "The PLC cannot be reached on the network.", true},
      {ps7::NewError(ps7::Fault::IsoConnect, "errIsoConnect", platform::netx::ErrEndOfStream()),
       "CONNECTION_REFUSED",
       "The PLC refused the S7 connection. Check rack and slot (S7-1200/1500: 0/1, S7-300: 0/2).",
       true},
      {ps7::NewError(ps7::Fault::Negotiate, "CLI : Error in PDU negotiation"), "CONNECTION_REFUSED",
       "The PLC refused the S7 connection. Check rack and slot (S7-1200/1500: 0/1, S7-300: 0/2).",
       true},
      {ps7::NewError(ps7::Fault::NotAuthorized,
                     "CPU : Function not authorized for current protection level"),
       "NOT_SUPPORTED",
       "The PLC refused access. Enable \"Permit access with PUT/GET\" in the CPU's Protection & "
       "Security settings.",
       true},
      {ps7::NewError(ps7::Fault::NoData, "CPU : Item does not exist"), "ILLEGAL_DATA_ADDRESS",
       noData + "CPU : Item does not exist" + check, false},
      {ps7::NewError(ps7::Fault::Closed, "Connection to address 1.2.3.4:102 is null"), "UNKNOWN",
       "The PLC closed the connection.", true},
      {ps7::NewError(ps7::Fault::Closed, "ISO : connection closed by the PLC",
                     platform::netx::ErrUnexpectedEndOfStream()),
       "UNKNOWN", "The PLC closed the connection.", true},
      {ps7::NewError(ps7::Fault::Other, "CPU : total data exceeds the PDU size"), "UNKNOWN",
       "S7 error: CPU : total data exceeds the PDU size", true},
      {ItemError("DEVICE_BUSY", "kept"), "DEVICE_BUSY", "kept", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    kel::Err m = mapError(c.err);
    // mapError returns the general error type; the code and message can be read once the driver's
    // Error is found in it.
    const Error* e = As<Error>(m);
    // Ends the test on null, since the lines after it dereference e.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    // The no-data row and the ready-made item error are the two that expect no cause.
    EXPECT_EQ(static_cast<bool>(e->Err), c.keepsCause);
  }
  // Entries as the client reports them: the kind of their return code and its text.
  struct Entry {
    ps7::Fault fault;
    std::string text, code, message;
  };
  // Return codes 0x05 and 0x0A lead to the no-data sentence, and 0x06 to the general answer that
  // quotes the CPU. The access row names its fault directly, and its sentence differs from the one
  // mapError gives for the same fault.
  const Entry entries[] = {
      {ps7::ReturnCodeFault(0x05), "CPU : Address out of range", "ILLEGAL_DATA_ADDRESS",
       noData + "CPU : Address out of range" + check},
      {ps7::ReturnCodeFault(0x0A), "CPU : Item not available", "ILLEGAL_DATA_ADDRESS",
       noData + "CPU : Item not available" + check},
      {ps7::ReturnCodeFault(0x06), "CPU : Invalid Transport size", "DEVICE_FAILURE",
       "The PLC answered: CPU : Invalid Transport size"},
      {ps7::Fault::NotAuthorized, "CPU : Function not authorized (access error)", "NOT_SUPPORTED",
       "The PLC refused access (CPU : Function not authorized (access error)). Enable PUT/GET in "
       "the CPU's Protection & Security settings."},
  };
  for (const Entry& c : entries) {
    kel::Err m = itemError(c.fault, c.text);
    const Error* e = As<Error>(m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    // An entry arrives as a fault kind and a text, so there is no underlying error to keep.
    EXPECT_FALSE(e->Err);
  }
}

}  // namespace
}  // namespace kel::driver::s7
