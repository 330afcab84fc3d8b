// The first-bytes rule of uploaded sounds.
#include <gtest/gtest.h>

#include "internal/alarms/changes.hpp"

namespace kel::alarms {
namespace {

// Runs SoundMime over byte strings on both sides of its limits, such as 12 bytes of a WAV header
// against 11, or FF E0 against FF DF.
TEST(SoundMime, FirstBytes) {
  // The WAV rows give their length because a plain literal would end at its first zero byte.
  struct Case {
    std::string bytes, mime;
  } cases[] = {
      {std::string("RIFF\0\0\0\0WAVE", 12), "audio/wav"},
      {std::string("RIFF\0\0\0\0WAV", 11), ""},
      {"ID3\x04", "audio/mpeg"},
      {"\xFF\xFB\x90\x00", "audio/mpeg"},
      {"\xFF\xE0", "audio/mpeg"},
      {"\xFF\xDF", ""},
      {"OggS\0\x02", "audio/ogg"},
      {"Ogg", ""},
      {"\xFF", ""},
      {"hello, this is text", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SoundMime(c.bytes), c.mime) << c.bytes;
}

}  // namespace
}  // namespace kel::alarms
