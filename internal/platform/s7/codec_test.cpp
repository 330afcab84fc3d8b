// The TPKT framer, the COTP units and the S7 PDUs, in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/errors.hpp"
#include "internal/platform/s7/pdu.hpp"
#include "internal/platform/s7/tpkt.hpp"

namespace kel::platform::s7 {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds in pieces of the given size and collects the payloads; the error text when
// the framer refused.
std::pair<std::vector<Bytes>, std::string> frames(const Bytes& in, size_t piece, size_t max) {
  Framer f(max);
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < in.size()) {
    // Feed may take fewer bytes than it is offered, so the position advances by what it reports
    // and the rest is offered again in the next round.
    auto used = f.Feed(std::span(in).subspan(at, std::min(piece, in.size() - at)));
    // Frames completed before the refusal are still returned beside the error text.
    if (!used) return {out, used.err().Text()};
    at += *used;
    if (f.Ready()) {
      // The payload is copied before Pop gives the frame up, because the result outlives the
      // framer.
      out.emplace_back(f.Payload().begin(), f.Payload().end());
      f.Pop();
    }
  }
  // Wanting a whole header means the framer stands between two frames; otherwise the input ended
  // inside one.
  return {out, f.Want() == kTpktHeader ? "" : "incomplete"};
}

// Frame a takes 4 + 4 = 8 bytes and b takes 4 + 7 = 11. Pieces of 1 and 3 split the headers,
// pieces of 5 run from the first frame into the second, and 19 brings both at once. The frames
// must come out the same wherever a piece ends.
TEST(TpktFramer, CutsFramesInAnyPiecesAndRefusesBadHeaders) {
  const Bytes a = Frame(Bytes{2, 0xF0, 0x80, 0x32});
  const Bytes b = Frame(Bytes{6, 0x80, 0, 1, 0, 1, 0});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, both.size()}) {
    SCOPED_TRACE(piece);
    auto [got, err] = frames(both, piece, 64);
    EXPECT_EQ(err, "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Bytes{2, 0xF0, 0x80, 0x32}));
    EXPECT_EQ(got[1], (Bytes{6, 0x80, 0, 1, 0, 1, 0}));
  }
  struct Case {
    Bytes in;
    std::string err;
  };
  // The length counts the 4 header bytes, so the minimum of 7 leaves room for a 3-byte COTP data
  // header; the maximum of 64 is the limit passed to frames. Lengths 6, 65 and 3 are refused on
  // the header, even where no payload follows. The last input announces 9 bytes and brings 6,
  // which is not a refusal but an unfinished frame.
  const Case bad[] = {
      {{3, 0, 0, 6, 1, 2}, "ISO-on-TCP: frame length 6 outside 7..64"},
      {{3, 0, 0, 65, 1}, "ISO-on-TCP: frame length 65 outside 7..64"},
      {{3, 0, 0, 3}, "ISO-on-TCP: frame length 3 outside 7..64"},
      {{4, 0, 0, 7, 2, 0xF0, 0x80}, "ISO-on-TCP: TPKT version 4 instead of 3"},
      {{3, 0, 0, 9, 2, 0xF0}, "incomplete"},
  };
  for (const Case& c : bad) EXPECT_EQ(frames(c.in, 2, 64).second, c.err);
}

TEST(Cotp, ConnectionUnitsCarryTheirTSAPs) {
  // The unit has 18 bytes and its length indicator is 0x11 = 17, as it leaves itself out. The
  // destination reference is 0, and rack 0, slot 2 gives the called TSAP 0x0102.
  const Bytes cr = EncodeConnectRequest(1, kLocalTSAP, RemoteTSAP(0, 2));
  EXPECT_EQ(cr, (Bytes{0x11, 0xE0, 0, 0, 0, 1, 0, 0xC0, 1, 0x0A, 0xC1, 2, 1, 0, 0xC2, 2, 1, 2}));
  // 0x0100 + 1 * 32 + 3 = 0x0123.
  EXPECT_EQ(RemoteTSAP(1, 3), 0x0123);
  auto c = DecodeCotp(cr);
  ASSERT_TRUE(c) << c.err().Text();
  EXPECT_EQ(c->kind, CotpKind::ConnectRequest);
  EXPECT_EQ(c->srcRef, 1);
  EXPECT_EQ(c->callingTSAP, 0x0100);
  EXPECT_EQ(c->calledTSAP, 0x0102);
  EXPECT_EQ(c->tpduSize, 0x0A);

  // The confirm names the requester's reference 1 as destination and brings its own, 7. Decoding a
  // temporary works here because the checked fields are copies; the data field would be a view
  // into bytes already gone.
  auto cc = DecodeCotp(EncodeConnectConfirm(1, 7, 0x0100, 0x0102));
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->kind, CotpKind::ConnectConfirm);
  EXPECT_EQ(cc->dstRef, 1);
  EXPECT_EQ(cc->srcRef, 7);

  auto dr = DecodeCotp(EncodeDisconnectRequest(1, 2, 0x80));
  ASSERT_TRUE(dr);
  EXPECT_EQ(dr->kind, CotpKind::DisconnectRequest);
  EXPECT_EQ(dr->reason, 0x80);

  // Kept in a variable because dt->data points into it.
  const Bytes data = EncodeData(Bytes{0x32, 1});
  auto dt = DecodeCotp(data);
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->kind, CotpKind::Data);
  EXPECT_TRUE(dt->eot);
  EXPECT_EQ(Bytes(dt->data.begin(), dt->data.end()), (Bytes{0x32, 1}));

  // The empty unit fails the two-byte minimum before its length indicator would be read.
  const Bytes bad[] = {
      {},
      {0x11, 0xE0, 0, 0},                    // length indicator past the unit
      {0x06, 0x30, 0, 0, 0, 0, 0},           // unknown code
      {0x09, 0xD0, 0, 1, 0, 1, 0, 0xC1, 4},  // parameter past the header
      {0x01, 0xF0},                          // data header too short
  };
  for (const Bytes& b : bad) EXPECT_FALSE(DecodeCotp(b)) << ::testing::PrintToString(b);
}

TEST(S7Pdu, RequestsHaveTheSizesTheirBoundsAssume) {
  // 18 items are the most that fit 240 bytes: 4 for TPKT, 3 for COTP, 10 of job header and 2 for
  // function and count, plus 12 * 18, make 235. One more item would make 247.
  std::vector<ItemSpec> items(18, ItemSpec{kTransportByte, 2, 1, kAreaDB, 8 * 8});
  const Bytes read = EncodeReadRequest(9, items);
  EXPECT_EQ(Frame(EncodeData(read)).size(), ReadRequestFrame(18));
  EXPECT_EQ(ReadRequestFrame(18), 235u);
  auto back = DecodeRequestItems(read);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(*back, items);
  EXPECT_EQ(RequestRef(read), 9);
  EXPECT_EQ(RequestFunction(read), kFnReadVar);

  // Three data bytes give a frame of 4 + 3 + 10 + 2 + 12 + 4 + 3 = 38 bytes. The single item is
  // also the last, so its odd length gets no fill byte.
  const ItemSpec w{kTransportByte, 3, 1, kAreaDB, 20 * 8};
  const DataItem d{0, kDataByte, {20, 3, 'a'}};
  const Bytes write = EncodeWriteRequest(4, std::span(&w, 1), std::span(&d, 1));
  EXPECT_EQ(Frame(EncodeData(write)).size(), WriteRequestFrame(3));
  auto data = DecodeWriteData(write, 1);
  ASSERT_TRUE(data) << data.err().Text();
  EXPECT_EQ((*data)[0].data, d.data);

  auto setup = DecodeSetupRequest(EncodeSetupRequest(1, SetupParams{1, 1, 480}));
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->pdu, 480);
  // 4 + 3 + 10 bytes of headers and 8 of setup parameters.
  EXPECT_EQ(Frame(EncodeData(EncodeSetupRequest(1, {}))).size(), 25u);
}

TEST(S7Pdu, ReadRepliesPutAFillByteAfterOddItemsButTheLast) {
  const std::vector<DataItem> items = {
      {kReturnSuccess, kDataBit, {1}},
      {kReturnSuccess, kDataByte, {1, 2, 3, 4}},
      {kReturnObjectDoesNotExist, 0, {}},
      {kReturnSuccess, kDataByte, {9}},
  };
  const Bytes pdu = EncodeReadReply(7, items);
  const Bytes data(pdu.begin() + kAckHeader + 2, pdu.end());
  // The bit item takes 4 + 1 bytes and a fill byte. The next item's length is 32 because byte data
  // is counted in bits. The failed item is a bare 4-byte head, and nothing follows the closing odd
  // item.
  EXPECT_EQ(data, (Bytes{0xFF, 3, 0,    1, 1, 0, 0xFF, 4, 0, 32, 1, 2,
                         3,    4, 0x0A, 0, 0, 0, 0xFF, 4, 0, 8,  9}));
  auto back = DecodeReadReply(pdu, 4);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ((*back)[0].data, Bytes{1});
  EXPECT_EQ((*back)[1].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ((*back)[2].returnCode, kReturnObjectDoesNotExist);
  EXPECT_EQ((*back)[3].data, Bytes{9});
  auto h = DecodeAckHeader(pdu);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pduRef, 7);
  EXPECT_EQ(h->dataLen, data.size());

  // A failed item's length field is not a data length: no data follows it.
  Bytes withLength = pdu;
  // Within the data the third item starts at 6 + 8 = 14, and the low byte of its length lies 3
  // further on. If the decoder believed the 4, it would swallow the head of the last item.
  withLength[kAckHeader + 2 + 14 + 3] = 4;
  back = DecodeReadReply(withLength, 4);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ((*back)[3].data, Bytes{9});
}

TEST(S7Pdu, MalformedRepliesAndJobsAreRefused) {
  // The good reply has 12 + 2 + 4 + 2 = 20 bytes, with a data length of 6 in bytes 8 and 9. The
  // variants are damaged so that one particular check answers, which the expected text identifies.
  Bytes okRead = EncodeReadReply(1, std::vector<DataItem>{{kReturnSuccess, kDataByte, {1, 2}}});
  Bytes shortData = okRead;
  shortData.pop_back();
  shortData[9] -= 1;  // data length agrees, the item runs past it
  Bytes lengthsLie = okRead;
  lengthsLie[9] = 0x40;
  Bytes job = okRead;
  job[1] = 1;
  Bytes notS7 = okRead;
  notS7[0] = 0x72;
  struct Case {
    std::string name;
    Bytes pdu;
    size_t count;
    std::string err;
  };
  const Case cases[] = {
      {"short data", shortData, 1, "invalid PDU: data item 1 past the end"},
      {"lengths past the end", lengthsLie, 1, "invalid PDU: lengths 2 + 64 past its 20 bytes"},
      {"a job", job, 1, "invalid PDU: message type 1 is no acknowledgement"},
      {"other protocol", notS7, 1, "invalid PDU: protocol id 0x72"},
      {"item count", okRead, 2, "invalid PDU: 1 items for 2"},
      {"too short", Bytes{0x32, 3}, 1, "invalid PDU: 2 bytes"},
  };
  for (const Case& c : cases) {
    auto r = DecodeReadReply(c.pdu, c.count);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.err().Text(), c.err) << c.name;
  }
  Bytes lies = EncodeReadRequest(1, std::vector<ItemSpec>(2));
  // Two items make a job of 36 bytes, while a count of 3 would need 10 + 2 + 36 = 48.
  lies[11] = 3;
  EXPECT_FALSE(DecodeRequestItems(lies));
  const ItemSpec w{kTransportByte, 2, 1, kAreaDB, 0};
  const DataItem d{0, kDataByte, {1, 2}};
  Bytes write = EncodeWriteRequest(1, std::span(&w, 1), std::span(&d, 1));
  // The item still announces 16 bits, but one of its two bytes is gone.
  write.pop_back();
  EXPECT_FALSE(DecodeWriteData(write, 1));
}

TEST(S7Errors, TextsOfReturnCodesAndRefusedJobs) {
  // 0x01 and 0x00 have no row of their own and share the general text; 0xFF means success and has
  // no text.
  const std::pair<uint8_t, std::string> codes[] = {
      {0x05, "CPU : Address out of range"},
      {0x06, "CPU : Invalid Transport size"},
      {0x07, "CPU : Data size mismatch"},
      {0x0A, "CPU : Item not available"},
      {0x01, "CLI : function refused by CPU (Unknown error)"},
      {0x00, "CLI : function refused by CPU (Unknown error)"},
      {0xFF, ""},
  };
  // The cast makes a failure print the code as a number, since a uint8_t streams as a character.
  for (const auto& [code, text] : codes) EXPECT_EQ(ReturnCodeText(code), text) << int(code);
  EXPECT_EQ(HeaderErrorText(0x81, 0x04),
            "CPU : Function not authorized for current protection level");
  // The exact row for code 0x00 wins over the general row of class 0x85. Class 0x84 has just a
  // general row, and 0x42 has none, so its numbers are printed.
  EXPECT_EQ(HeaderErrorText(0x85, 0x00), "CPU : total data exceeds the PDU size");
  EXPECT_EQ(HeaderErrorText(0x84, 0x01), "CPU : Error on service processing");
  EXPECT_EQ(HeaderErrorText(0x42, 0x01), "CPU : Unknown error (class 0x42, code 0x01)");
  EXPECT_EQ(NullConnection("[::1]:102"), "Connection to address [::1]:102 is null");
}

}  // namespace
}  // namespace kel::platform::s7
