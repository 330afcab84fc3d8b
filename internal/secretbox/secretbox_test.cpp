/*
 * Pins down the sealed text format and the errors for texts that cannot be opened. The tests build
 * their boxes through Box::New and go through Seal and Open, so they need no database or running
 * server. Fixed texts made by another implementation guard the key derivation and the layout,
 * while round trips, altered texts and parallel use check the behaviour around them.
 */
#include "internal/secretbox/secretbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kel::secretbox {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

TEST(SecretBox, SealsAndOpens) {
  Box box = Box::New(kSecret, kPurposeTOTP);
  ASSERT_TRUE(box);
  // The samples cover a single byte, non-ASCII text, a long text, an embedded zero byte next to an
  // invalid UTF-8 byte, and a prefix of another version, which must be sealed like ordinary text.
  for (std::string plain : {std::string("x"), std::string("JBFHX9CSUMMI2IFV"),
                            std::string("P\u00e4sswort mit Leerzeichen"), std::string(5000, 'q'),
                            std::string("a\0b\xff", 4), std::string("enc:v0:old")}) {
    auto sealed = box.Seal(plain);
    ASSERT_TRUE(sealed) << sealed.err().Text();
    ASSERT_TRUE(IsSealed(*sealed));
    if (plain.size() >= 8) {  // a short text may turn up in Base64 by chance
      EXPECT_EQ(sealed->find(plain), std::string::npos) << "the plain text must not show";
    }
    // 12 + n + 16 bytes as unpadded Base64.
    size_t raw = 12 + plain.size() + 16;
    // For "x" that is 29 bytes: (116 + 2) / 3 = 39 characters, plus 7 for the prefix, 46 in all.
    EXPECT_EQ(sealed->size(), kPrefix.size() + (raw * 4 + 2) / 3);
    EXPECT_EQ(sealed->find('='), std::string::npos);
    auto opened = box.Open(*sealed);
    ASSERT_TRUE(opened) << opened.err().Text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBox, OpensTextsSealedElsewhere) {
  // Made with Python's cryptography package: SHA-256 of the label, the purpose, a zero
  // byte and the secret as key; nonce 00..0b; "enc:v1:" and Base64 without padding.
  // A change of the key's label or layout breaks every stored secret, and this test.
  struct Case {
    std::string_view purpose, sealed, plain;
  } cases[] = {
      {kPurposeTOTP, "enc:v1:AAECAwQFBgcICQoLgHHYdXwAX4ejlSaqRYpdyJXQyVHA8jJ3uZwjyDJMZRY",
       "JBFHX9CSUMMI2IFV"},
      {kPurposeMachineSettings, "enc:v1:AAECAwQFBgcICQoLmPdZICB+WNOodtV98NHfK2S1dEZjMqhqOpIu",
       "P\u00e4sswort 1"},
  };
  // Only Open can be compared with fixed texts, because Seal draws a random nonce.
  for (const auto& c : cases) {
    auto opened = Box::New(kSecret, c.purpose).Open(c.sealed);
    ASSERT_TRUE(opened) << c.purpose << ": " << opened.err().Text();
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(SecretBox, PassThroughAndNoDoubleWrap) {
  Box box = Box::New(kSecret, kPurposeMachineSettings);
  EXPECT_EQ(*box.Seal(""), "");
  auto once = box.Seal("hunter2");
  ASSERT_TRUE(once);
  // Without this rule, sealing a stored value again would wrap it twice, and one Open would return
  // a sealed text.
  EXPECT_EQ(*box.Seal(*once), *once);
  auto twice = box.Seal("hunter2");
  ASSERT_TRUE(twice);
  EXPECT_NE(*once, *twice) << "each seal draws its own nonce";
  EXPECT_EQ(*box.Open(*twice), "hunter2");
  // Plain values stored before sealing existed.
  for (std::string_view old : {"", "hunter2", "ENC:v1:abc", "enc:v1", " enc:v1:x"}) {
    // The near misses differ from the prefix in case, a missing colon or a leading space, so the
    // match has to be exact.
    EXPECT_EQ(*box.Open(old), old);
    EXPECT_FALSE(IsSealed(old)) << old;
  }
}

TEST(SecretBox, EmptyBox) {
  Box none = Box::New("", kPurposeTOTP);
  EXPECT_FALSE(none);
  EXPECT_FALSE(Box());
  EXPECT_EQ(*none.Seal(""), "");
  // "AAAA" decodes to just three bytes, yet Seal looks at the prefix alone and returns the text
  // unchanged.
  EXPECT_EQ(*none.Seal("enc:v1:AAAA"), "enc:v1:AAAA");
  EXPECT_EQ(*none.Open("plain"), "plain");
  EXPECT_TRUE(Is(none.Seal("hunter2").err(), ErrNoKey()));
  EXPECT_EQ(none.Seal("hunter2").err().Text(), "secretbox: no key");
  auto sealed = Box::New(kSecret, kPurposeTOTP).Seal("hunter2");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(Is(none.Open(*sealed).err(), ErrNoKey()));
}

TEST(SecretBox, OtherPurposeOrSecretCannotRead) {
  auto sealed = Box::New(kSecret, kPurposeTOTP).Seal("JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(sealed);
  const std::string want =
      "secretbox: stored secret cannot be read with this server's key (was config.yaml "
      "replaced?)";
  // The third box moves the "p" from the purpose to the secret. Joined directly, both would hash
  // the same bytes; with the zero byte, "tot", 0, "p" differs from "totp", 0.
  for (Box other : {Box::New(kSecret, kPurposeMachineSettings),
                    Box::New("another-secret-0123456789abcdef01", kPurposeTOTP),
                    // The zero byte keeps purpose and secret apart.
                    Box::New("p" + std::string(kSecret), "tot")}) {
    auto r = other.Open(*sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err().Text(), want);
    EXPECT_TRUE(Is(r.err(), ErrWrongKey()));
  }
}

TEST(SecretBox, AlteredTextsNeverOpenToAWrongText) {
  Box box = Box::New(kSecret, kPurposeTOTP);
  // 12 + 17 + 16 = 45 bytes: 60 Base64 characters with no spare bits.
  auto sealed = box.Seal("JBFHX9CSUMMI2IFVQ");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), kPrefix.size() + 60);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ ";
  // 60 positions with 67 other characters each make 4020 altered texts. Since no bits are spare, a
  // valid replacement character changes the decoded bytes, so the tag check has to notice it.
  for (size_t i = kPrefix.size(); i < sealed->size(); ++i) {
    for (char c : alphabet) {
      if (c == (*sealed)[i]) continue;
      std::string changed = *sealed;
      changed[i] = c;
      auto r = box.Open(changed);
      ASSERT_FALSE(r) << "position " << i << " as " << c << " opened to " << *r;
      EXPECT_TRUE(Is(r.err(), ErrDamaged()) || Is(r.err(), ErrWrongKey())) << r.err().Text();
    }
  }
  // Cut short, extended, or too short for a nonce.
  struct Case {
    std::string stored;
    // A reference is enough, since the error functions return statics that live until the program
    // ends.
    const Err& want;
  } cases[] = {
      {"enc:v1:", ErrDamaged()},
      {"enc:v1:AAECAwQFBgcICQoL", ErrWrongKey()},  // 16 characters: a nonce, no tag
      {"enc:v1:AAECAwQFBgcICQo", ErrDamaged()},    // 15 characters: 11 bytes
      {"enc:v1:AAECAwQFBgcICQ", ErrDamaged()},
      {"enc:v1:AAECAwQFBgcICQoL=", ErrDamaged()},
      {"enc:v1:" + std::string(21, 'A'), ErrDamaged()},  // 1 mod 4
      {sealed->substr(0, sealed->size() - 4), ErrWrongKey()},
      {*sealed + "AAAA", ErrWrongKey()},
      {"enc:v1:AAECAwQFBgcICQoLAAECAwQFBgcICQoLDA0ODw", ErrWrongKey()},  // 12 + 16 bytes
  };
  // Cutting four characters leaves 42 bytes and adding four makes 48; either way the last 16 bytes
  // are no longer the real tag.
  for (const auto& c : cases) {
    auto r = box.Open(c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_TRUE(Is(r.err(), c.want)) << c.stored << ": " << r.err().Text();
  }
  EXPECT_EQ(box.Open("enc:v1:").err().Text(), "secretbox: stored secret is damaged");
}

TEST(SecretBox, OneBoxManyThreads) {
  Box box = Box::New(kSecret, kPurposeDirectorySettings);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Texts differ per thread and round, so a result mixed up between threads counts as bad,
        // not just a failed call.
        std::string plain = "bind-" + std::to_string(t) + "-" + std::to_string(i);
        auto s = box.Seal(plain);
        auto o = s ? box.Open(*s) : Result<std::string>(s.err());
        if (!o || *o != plain) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kel::secretbox
