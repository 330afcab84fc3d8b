#include "internal/platform/serial/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kel::platform::serial {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the port under test opens the slave side, the test plays the
// device on the master side.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) name_ = name;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& Name() const { return name_; }
  int Master() const { return master_; }

  termios SlaveSettings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  std::string ReadMaster(size_t want, std::chrono::milliseconds limit) const {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

TEST(SerialPort, AppliesLineSettings) {
  struct Case {
    unsigned baud, dataBits;
    Parity parity;
    unsigned stopBits;
    speed_t speed;
    tcflag_t size;
  };
  const Case cases[] = {
      {9600, 8, Parity::None, 2, B9600, CS8},
      {19200, 8, Parity::Even, 1, B19200, CS8},
      {115200, 7, Parity::Odd, 1, B115200, CS7},
      {300, 7, Parity::Even, 2, B300, CS7},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_FALSE(pty.Name().empty());
    auto port = Port::Open({pty.Name(), c.baud, c.dataBits, c.parity, c.stopBits});
    ASSERT_TRUE(port) << port.err().Text();
    SCOPED_TRACE(c.baud);
    // A pseudo-terminal keeps speed and stop bits but forces 8 bits without parity, so
    // the full mapping is checked on the settings as built.
    termios t = pty.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 2);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw: no line editing, no echo
    t = pty.SlaveSettings();
    ASSERT_FALSE(ApplyLineSettings({pty.Name(), c.baud, c.dataBits, c.parity, c.stopBits}, &t));
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != Parity::None);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == Parity::Odd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 2);
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
}

TEST(SerialPort, RefusesBadSettingsAndBusyPorts) {
  Pty pty;
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {{"", 9600, 8, Parity::None, 1}, "no device name"},
      {{pty.Name(), 12345, 8, Parity::None, 1}, "unsupported baud rate 12345"},
      {{pty.Name(), 9600, 9, Parity::None, 1}, "unsupported data bits 9"},
      {{pty.Name(), 9600, 8, Parity::None, 3}, "unsupported stop bits 3"},
      {{"/dev/kel-no-such-port", 9600, 8, Parity::None, 1}, "No such file"},
  };
  for (const auto& c : cases) {
    auto port = Port::Open(c.cfg);
    ASSERT_FALSE(port);
    EXPECT_NE(port.err().Text().find(c.want), std::string::npos) << port.err().Text();
  }
  auto first = Port::Open({pty.Name(), 9600, 8, Parity::None, 1});
  ASSERT_TRUE(first) << first.err().Text();
  auto second = Port::Open({pty.Name(), 9600, 8, Parity::None, 1});
  ASSERT_FALSE(second);
  EXPECT_NE(second.err().Text().find("busy"), std::string::npos) << second.err().Text();
  // Once the first user lets go, the port can be opened again.
  ASSERT_FALSE((*first)->Close());
  EXPECT_TRUE(Port::Open({pty.Name(), 9600, 8, Parity::None, 1}));
}

TEST(SerialPort, ReadsWithFineTimeoutsAndWrites) {
  Pty pty;
  auto port = Port::Open({pty.Name(), 19200, 8, Parity::None, 1});
  ASSERT_TRUE(port) << port.err().Text();
  uint8_t buf[16];

  // A quiet line times out after the requested 15 ms, well below termios' 100 ms step.
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*port)->Read(buf, 15ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), ErrTimeout()));
  EXPECT_GE(took, 15ms);
  EXPECT_LT(took, 90ms);

  ASSERT_EQ(::write(pty.Master(), "\x01\x03\xff", 3), 3);
  r = (*port)->Read(buf, 500ms);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(*r, 3u);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[2], 0xff);

  const uint8_t out[] = {0x11, 0x00, 0x0d, 0x0a};  // no translation of CR/LF on a raw line
  auto w = (*port)->Write(out, 500ms);
  ASSERT_TRUE(w) << w.err().Text();
  EXPECT_EQ(*w, 4u);
  EXPECT_EQ(pty.ReadMaster(4, 1s), std::string("\x11\x00\x0d\x0a", 4));

  // Input that arrived but was not read is dropped by FlushInput.
  ASSERT_EQ(::write(pty.Master(), "junk", 4), 4);
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE((*port)->FlushInput());
  EXPECT_FALSE((*port)->Read(buf, 10ms));

  ASSERT_FALSE((*port)->Close());
  EXPECT_FALSE((*port)->Read(buf, 10ms));
}

}  // namespace
}  // namespace kel::platform::serial
