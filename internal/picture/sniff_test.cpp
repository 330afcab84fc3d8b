/*
 * Compares the type that sniff returns for short byte strings, parameters included, and checks
 * that generated pictures are recognised and that extensionOf knows the accepted types alone.
 */
#include "internal/picture/sniff.hpp"

#include <gtest/gtest.h>

#include "internal/picture/testing/pictures.hpp"

namespace kel::picture {
namespace {

using namespace std::string_literals;

// Data with zero bytes uses the s suffix, since a plain literal would be cut at the first zero.
// The MP4 literal is split after \x18 because the "f" of ftyp would be read as another hex digit.
// Its size 0x18 is 24, the exact length of the box. The altered WEBPXX header matches no
// signature, and its byte 0x10 then makes it binary.
TEST(Sniff, ClassifiesByContent) {
  struct {
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \r\n\t<HTML lang=en>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<p>text</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<b", "text/plain; charset=utf-8"},       // cut before it
      {"<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF87a....", "image/gif"},
      {"GIF89a....", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WEBPXX8 "s, "application/octet-stream"},
      {"BM\x00\x00"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\2"s, "application/ogg"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp41"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2\0\1"s, "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"plain words, nothing more\n", "text/plain; charset=utf-8"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
      {"binary\x01\x02"s, "application/octet-stream"},
      {"text\x1b[0m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
  };
  // PrintToString escapes unprintable bytes, so a failing case can be told from the output.
  for (const auto& c : cases) EXPECT_EQ(sniff(c.data), c.type) << ::testing::PrintToString(c.data);
}

// Recognised and accepted are different sets: image/bmp has a signature in sniff but no extension
// here.
TEST(Sniff, MadePicturesAndTheirExtensions) {
  EXPECT_EQ(sniff(picture::testing::makeJPEG(20, 20)), "image/jpeg");
  EXPECT_EQ(sniff(picture::testing::makePNG(20, 20)), "image/png");
  EXPECT_EQ(sniff(picture::testing::makeGIF(20, 20)), "image/gif");
  EXPECT_EQ(sniff(picture::testing::makeWebP(100)), "image/webp");
  EXPECT_EQ(extensionOf("image/jpeg"), ".jpg");
  EXPECT_EQ(extensionOf("image/png"), ".png");
  EXPECT_EQ(extensionOf("image/gif"), ".gif");
  EXPECT_EQ(extensionOf("image/webp"), ".webp");
  EXPECT_EQ(extensionOf("image/bmp"), "");
  EXPECT_EQ(extensionOf("text/html; charset=utf-8"), "");
}

}  // namespace
}  // namespace kel::picture
