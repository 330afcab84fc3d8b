// The questions of the default probes as data: the request bytes of each protocol's
// harmless read, the answer buffer, and what counts as an answer in its own form.
#include <array>

#include "internal/discovery/discovery.hpp"
#include "internal/platform/opcua/client.hpp"

namespace kel::discovery {

namespace {

// The cast matters because char may be signed: 0xD0 would otherwise compare as a negative number.
// The index is not checked, so each caller tests the size first.
uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Modbus TCP Read Device Identification (FC 43 / MEI 14), basic objects from 0.
constexpr std::array<uint8_t, 11> kModbus = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05,
                                             0x01, 0x2B, 0x0E, 0x01, 0x00};
// TPKT + COTP connection request, TPDU 1024, calling TSAP 01 00, called 01 01.
constexpr std::array<uint8_t, 22> kS7 = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00,
                                         0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A, 0xC1, 0x02,
                                         0x01, 0x00, 0xC2, 0x02, 0x01, 0x01};
// EtherNet/IP encapsulation header, List Identity.
constexpr std::array<uint8_t, 24> kEIP = {0x63, 0x00};
// MC protocol 3E binary batch read of one special register (SD0).
constexpr std::array<uint8_t, 21> kMC = {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00,
                                         0x0C, 0x00, 0x04, 0x00, 0x01, 0x04, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0xA9, 0x01, 0x00};
// FINS/TCP node address request (client node 0: the server assigns one).
constexpr std::array<uint8_t, 20> kFINS = {'F', 'I', 'N', 'S', 0x00, 0x00, 0x00, 0x0C};
// IEC 60870-5-104 U-format TESTFR act.
constexpr std::array<uint8_t, 6> kIEC104 = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
// AMS/TCP header + ADS Read Device Info to port 10000 from port 32769, invoke id 1.
constexpr std::array<uint8_t, 38> kADS = {
    0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0,    0, 0, 0, 0, 0, 0x10, 0x27, 0, 0,    0, 0, 0,
    0,    0x01, 0x80, 0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0,    0,    0, 0x01, 0, 0, 0};

// The smallest usable answer is 8 bytes, the 7-byte header plus the function code at byte 7. A
// device that cannot identify itself answers with an exception, 0xAB (0x2B with the top bit set),
// and is still reported as Modbus.
Result<std::string> acceptModbus(std::string_view a) {
  if (a.size() < 8 || at(a, 2) != 0 || at(a, 3) != 0) return Err::New("not Modbus");
  if (at(a, 7) == 0x2B) return modbusIdentity(a);
  return std::string("Modbus TCP (no device identification)");
}

// Byte 5 is the COTP type: 0xD0 confirms the connection, while a 0x80 disconnect counts as a miss.
Result<std::string> acceptS7(std::string_view a) {
  if (a.size() >= 6 && at(a, 0) == 0x03 && at(a, 5) == 0xD0)
    return std::string("Siemens S7 (ISO-on-TCP)");
  return Err::New("not S7");
}

Result<std::string> acceptEIP(std::string_view a) {
  if (a.size() < 24 || at(a, 0) != 0x63 || at(a, 1) != 0x00) return Err::New("not EtherNet/IP");
  if (a.size() >= 63) {
    // Byte 62 is the length of the product name that follows it. A zero length, or one that
    // reaches past the answer, leads to the general text below instead of a cut name.
    size_t n = at(a, 62);
    if (n > 0 && a.size() >= 63 + n) return std::string(a.substr(63, n));
  }
  return std::string("EtherNet/IP");
}

// Only the response header is looked at, so a reply carrying an error code, such as 51 C0 at bytes
// 9 and 10, still identifies the protocol.
Result<std::string> acceptMC(std::string_view a) {
  if (a.size() >= 9 && at(a, 0) == 0xD0 && at(a, 1) == 0x00)
    return std::string("MC protocol, 3E binary");
  return Err::New("not MC protocol");
}

Result<std::string> acceptFINS(std::string_view a) {
  if (a.size() >= 4 && a.substr(0, 4) == "FINS") return std::string("Omron FINS/TCP");
  return Err::New("not FINS");
}

Result<std::string> acceptIEC104(std::string_view a) {
  if (a.size() >= 3 && at(a, 0) == 0x68 && at(a, 2) == 0x83) return std::string("IEC 60870-5-104");
  return Err::New("not IEC 104");
}

// The 6-byte TCP header and the 32-byte AMS header make 38. Byte 22 holds the command and bit 0 of
// byte 24 marks a response, so flags 05 pass and 04 do not.
Result<std::string> acceptADS(std::string_view a) {
  if (a.size() >= 38 && at(a, 0) == 0 && at(a, 1) == 0 && at(a, 22) == 0x01 &&
      (at(a, 24) & 0x01) != 0)
    return std::string("Beckhoff AMS/TCP, an AMS route is in place");
  return Err::New("not AMS/TCP");
}

const std::array<ByteProbe, 7> kByteProbes = {{
    {"modbus_tcp", 502, kModbus, 260, acceptModbus},
    {"s7", 102, kS7, 64, acceptS7},
    {"logix", 44818, kEIP, 512, acceptEIP},
    {"melsec", 5007, kMC, 64, acceptMC},
    {"fins", 9600, kFINS, 32, acceptFINS},
    {"iec104", 2404, kIEC104, 6, acceptIEC104},
    {"ads", 48898, kADS, 38, acceptADS},
}};

// The returned function keeps a reference to p, so p must live as long as the probe does; the
// entries of kByteProbes do.
CheckFunc byteCheck(const ByteProbe& p) {
  return [&p](const core::Context& ctx, const platform::netx::DialFunc& d, const std::string& addr,
              core::Duration timeout) -> Result<std::string> {
    auto c = dial(ctx, d, addr, timeout);
    if (!c) return c.err();
    platform::netx::Exchange x(**c, ctx, 2 * timeout);  // ends the wait when ctx does
    auto a = exchange(**c, p.Request, p.Buffer);
    // The error is settled before the connection is closed, so one Close covers both outcomes, and
    // Accept works on bytes already copied out.
    Err e = a ? Err() : x.Fix(a.err());
    (*c)->Close();
    if (e) return e;
    return p.Accept(*a);
  };
}

}  // namespace

std::span<const ByteProbe> ByteProbes() { return kByteProbes; }

std::string modbusIdentity(std::string_view a) {
  std::string out;
  if (a.size() >= 14) {
    const size_t count = at(a, 13);
    size_t off = 14, taken = 0;
    // The bound is tested before the id and length bytes are read. For a count of 2 and the bytes
    // 00 01 A 01 02 BC, off goes 14, 17, 21 and the result is A BC.
    for (; taken < count && off + 2 <= a.size(); ++taken) {
      const size_t n = at(a, off + 1);
      if (off + 2 + n > a.size()) break;
      if (taken > 0) out += ' ';
      out.append(a.substr(off + 2, n));
      off += 2 + n;
    }
    if (taken > 0) return out;
  }
  return "Modbus TCP";
}

Result<std::string> checkOPCUA(const core::Context& ctx, const platform::netx::DialFunc& d,
                               const std::string& addr, core::Duration timeout) {
  auto [c, cancel] = core::WithTimeout(ctx, 2 * timeout);
  auto eps = platform::opcua::GetEndpoints(c, "opc.tcp://" + addr, timeout, d);
  cancel();
  if (!eps) return eps.err();
  if (eps->empty()) return Err::New("no endpoints");
  const std::string& name = (*eps)[0].Server.ApplicationName.Text;
  return name.empty() ? std::string("OPC UA server") : name;
}

std::vector<Probe> DefaultProbes() {
  std::vector<Probe> out;
  for (const ByteProbe& p : kByteProbes) {
    out.push_back({std::string(p.Protocol), p.Port, byteCheck(p)});
    // Inserted here so that the list keeps the order promised in the header.
    if (p.Protocol == "logix") out.push_back({"opcua", 4840, checkOPCUA});
  }
  return out;
}

}  // namespace kel::discovery
