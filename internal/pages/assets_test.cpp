// The content check, the model sniffers and the SVG rewrite, on byte fixtures.
#include "internal/pages/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "internal/core/core.hpp"

namespace kel::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// CheckAsset checks this pointer for null before it reads Code, Message and Field, so an error of
// another type fails the test instead of crashing it.
const core::Error* errorOf(const kel::Err& e) { return kel::As<core::Error>(e); }

// Only the eight signature bytes are real and the rest is filler. CheckAsset still expects
// image/png for it, so the check must go by the signature and not decode the picture.
std::string png(size_t size) {
  std::string b("\x89PNG\r\n\x1A\n", 8);
  b.resize(size, 'x');
  return b;
}

// Shifting puts the low byte first whatever the byte order of the host: le32(10) is 0A 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The 12-byte header holds the magic, version 2 and the total length, so size must be at least 12.
// The length field equals the real size, and cutting the result afterwards makes the two disagree:
// glb(64).substr(0, 63) still claims 64 bytes.
std::string glb(size_t size) {
  std::string b = "glTF" + le32(2) + le32(static_cast<uint32_t>(size));
  b.resize(size, '\0');
  return b;
}

std::string binarySTL(uint32_t triangles) {
  std::string b(80, ' ');
  b += le32(triangles);
  // A binary STL is an 80-byte header, a 4-byte count and 50 bytes per triangle, so two triangles
  // make 184 bytes. The header is blank, so the text form's "solid" cannot match.
  b.resize(84 + 50 * triangles, '\0');
  return b;
}

TEST(ModelFormat, RecognisesByContentInItsOrder) {
  std::string fbxBin = "Kaydara FBX Binary  \0\x1a\0";
  fbxBin.resize(40, '\0');
  // The length after "MM" is the size of the whole chunk: 10 here, matching the 10 bytes after the
  // resize. The long variant claims 99 but holds 6, and must be refused.
  std::string threeDS = "MM" + le32(10);
  threeDS.resize(10, '\0');
  std::string threeDSLong = "MM" + le32(99);
  std::string objBig = "v 1 2 3\n" + std::string(70000, '#');
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // An empty want means not recognised. GLB and binary FBX are found under any name, while the FBX
  // text passes as Part.FBX, behind a byte order mark and blanks, but not as part.txt. Text STL
  // needs a facet and OBJ a face besides its vertices, unless the file is too long to be seen
  // whole. The 17-byte OBJ row has an explicit length to keep its final NUL, which alone makes it
  // fail.
  const Case cases[] = {
      {"anything.bin", glb(64), "model/gltf-binary"},
      {"model.glb", glb(64).substr(0, 63), ""},  // length field disagrees
      {"x", fbxBin, "application/x-fbx"},
      {"Part.FBX", "\xEF\xBB\xBF \r\n; FBX 7.4.0 project file", "application/x-fbx"},
      {"part.txt", "; FBX 7.4.0 project file", ""},
      {"box.3ds", threeDS, "application/x-3ds"},
      {"box.3ds", threeDSLong, ""},
      {"part.stl", binarySTL(2), "model/stl"},
      {"part.stl", "  solid cube\n facet normal 0 0 1\n", "model/stl"},
      {"part.stl", "solid cube\n endsolid\n", ""},
      {"scene.dae", "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"x\">", "model/vnd.collada+xml"},
      {"mesh.obj", "# comment\nv 0 0 0\nv 1 0 0\n  f 1 2 3\n", "model/obj"},
      {"mesh.obj", "v 0 0 0\n", ""},
      {"mesh.obj", objBig, "model/obj"},  // vertices and longer than the prefix
      {"mesh.obj", std::string("v 0 0 0\nf 1 2 3\n\0", 17), ""},
      {"dir.obj/mesh", "v 0 0 0\nf 1 2 3\n", ""},  // the dot is not in the last part
  };
  // The bytes are cut to 20 in the failure text because one row is 70008 bytes long.
  for (const Case& c : cases)
    EXPECT_EQ(ModelFormat(c.name, c.bytes), c.want) << c.name << " " << c.bytes.substr(0, 20);
}

TEST(ModelFormat, TextSTLToleratesACutCharacterOnlyAtTheEnd) {
  std::string text = "solid x\nfacet normal\n";
  // After the resize the text fills indexes 0 to 4094, so C3 is the last byte inside the prefix
  // and its partner A9 the first one outside.
  text.resize(4095, 'a');
  text += "\xC3";  // a two-byte character cut by the 4096-byte prefix
  text += "\xA9 more";
  EXPECT_TRUE(isSTL(text));
  // FF can occur nowhere in UTF-8, and here it stands mid-text, where no cut could explain it.
  std::string bad = "solid x\nfacet \xFF normal\n";
  EXPECT_FALSE(isSTL(bad));
}

TEST(AssetNames, CleanedAndCutAtCharacters) {
  // Both slash directions separate parts, and a trailing slash is ignored. An empty name and one
  // of slashes alone still give something to show, "." and "/".
  EXPECT_EQ(cleanAssetName("C:\\Users\\me\\logo.png"), "logo.png");
  EXPECT_EQ(cleanAssetName("a/b/c.svg/"), "c.svg");
  EXPECT_EQ(cleanAssetName(""), ".");
  EXPECT_EQ(cleanAssetName("///"), "/");
  // The name is 207 bytes long and byte 200 is the first half of the é. The whole character is
  // dropped rather than split, leaving 199 bytes, and the extension is lost with the tail.
  std::string longName(199, 'a');
  longName += "\xC3\xA9\xC3\xA9.png";  // the cut falls inside the first é
  std::string cut = cleanAssetName(longName);
  EXPECT_EQ(cut, std::string(199, 'a'));
  // Only the extension counts, in either case, and a name without a dot is never a model.
  EXPECT_TRUE(is3DName("part.DWG"));
  EXPECT_TRUE(is3DName("scene.gltf"));
  EXPECT_FALSE(is3DName("photo.png"));
  EXPECT_FALSE(is3DName("noext"));
}

TEST(CheckAsset, LimitsAndRefusals) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;  // empty: accepted
    std::string mime;
    std::string message;
  };
  // The rows pin the order of the checks. Both limits are inclusive: exactly kImageLimit passes
  // and one byte more does not. Image content wins over a model name, as picture.obj shows. A
  // damaged model has no recognised format, so the image limit applies to it first: the 63-byte
  // GLB is reported as unreadable, but the one of kImageLimit + 5 bytes as too large for an image.
  const Case cases[] = {
      {"a.png", "", "VALIDATION_FAILED", "", "The file is empty."},
      {"a.png", png(kImageLimit), "", "image/png", ""},
      {"a.png", png(kImageLimit + 1), "PAYLOAD_TOO_LARGE", "", "Images can be at most 2 MB."},
      {"picture.obj", png(100), "", "image/png", ""},
      {"a.jpg", "\xFF\xD8\xFF\xE0rest", "", "image/jpeg", ""},
      {"big.glb", glb(kModelLimit), "", "model/gltf-binary", ""},
      {"big.glb", glb(kModelLimit + 1), "PAYLOAD_TOO_LARGE", "", "3D models can be at most 25 MB."},
      {"model.glb", glb(64).substr(0, 63), "UNSUPPORTED_MEDIA_TYPE", "",
       "The 3D model could not be read."},
      {"model.glb", glb(kImageLimit + 10).substr(0, kImageLimit + 5), "PAYLOAD_TOO_LARGE", "",
       "Images can be at most 2 MB."},
      {"part.stl", "solid x\nendsolid x\n", "UNSUPPORTED_MEDIA_TYPE", "",
       "The 3D model could not be read."},
      {"a.gif", "GIF89a....", "UNSUPPORTED_MEDIA_TYPE", "", "Upload a PNG, JPEG or SVG image."},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 ", "UNSUPPORTED_MEDIA_TYPE", "",
       "Upload a PNG, JPEG or SVG image."},
      {"a.svg", "<svg><!DOCTYPE", "VALIDATION_FAILED", "", "The SVG file could not be read: "},
  };
  for (const Case& c : cases) {
    Result<CheckedAsset> r = checkAsset(c.name, c.bytes);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.err().Text();
      EXPECT_EQ(r->mime, c.mime) << c.name;
      EXPECT_EQ(r->bytes.size(), c.bytes.size()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    const core::Error* e = errorOf(r.err());
    ASSERT_NE(e, nullptr) << r.err().Text();
    EXPECT_EQ(e->Code, c.code) << c.name;
    // A substring is enough because the SVG message goes on with the reader's own reason.
    EXPECT_THAT(e->Message, HasSubstr(c.message)) << c.name;
    // Size errors name no field, while the other refusals point at "data".
    EXPECT_EQ(e->Field, c.code == "PAYLOAD_TOO_LARGE" ? "" : "data") << c.name;
  }
}

TEST(SanitizeSVG, DropsScriptsHandlersAndLinks) {
  const std::string in =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- made by hand -->\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"10\" height=\"10\">"
      "<script>alert(1)</script>"
      "<rect width=\"5\" height=\"5\" onload=\"alert(2)\" fill=\"url(#grad)\"/>"
      "<a href=\"https://x.example/\"><circle r=\"3\"/></a>"
      "<use xlink:href=\"#a\"/><use href=\"https://x.example/i.svg#a\"/>"
      "<use xlink:href=\"data:image/svg+xml,abc\"/>"
      "<circle fill=\"url(x.png)\" stroke=\"url( ' #ok')\" r=\"1\"/>"
      "<text x=\"1\">a &amp; b &lt; c</text>"
      "</svg>";
  // The input mixes content to be dropped with content to be kept, so the checks below show that
  // removal stops at the right element or attribute.
  Result<std::string> out = SanitizeSVG(in);
  ASSERT_TRUE(out) << out.err().Text();
  EXPECT_THAT(*out, Not(HasSubstr("script")));
  EXPECT_THAT(*out, Not(HasSubstr("onload")));
  EXPECT_THAT(*out, Not(HasSubstr("<a")));
  EXPECT_THAT(*out, Not(HasSubstr("r=\"3\"")));  // the shape inside the link went too
  EXPECT_THAT(*out, Not(HasSubstr("xlink")));
  EXPECT_THAT(*out, Not(HasSubstr("example")));
  EXPECT_THAT(*out, Not(HasSubstr("data:")));
  EXPECT_THAT(*out, Not(HasSubstr("x.png")));
  EXPECT_THAT(*out, Not(HasSubstr("<!--")));
  EXPECT_THAT(*out, Not(HasSubstr("<?xml")));
  // Only onload is gone. The other attributes keep their order, and a url() that points at a local
  // id survives.
  EXPECT_THAT(*out, HasSubstr("<rect width=\"5\" height=\"5\" fill=\"url(#grad)\"/>"));
  // The xlink:href is written back as plain href, which is why the xlink declaration can go too.
  EXPECT_THAT(*out, HasSubstr("<use href=\"#a\"/>"));
  // The external fill costs the circle that one attribute, not the element. Blanks and a quote
  // before the # do not stop the reference from counting as local.
  EXPECT_THAT(*out, HasSubstr("<circle stroke=\"url( ' #ok')\" r=\"1\"/>"));
  EXPECT_THAT(*out, HasSubstr("a &amp; b &lt; c"));
  // Searching backwards from position 0 can match only at the start, so this also proves that
  // nothing is written before the root.
  EXPECT_EQ(out->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">", 0),
            0u)
      << *out;
}

TEST(SanitizeSVG, StyleKeepsOnlySafeDeclarations) {
  struct Case {
    std::string style;
    std::string want;  // empty: the attribute is dropped
  };
  // In the first row \72 is the CSS escape for r, so the value spells url( without containing it,
  // and the declaration goes. Blanks around names and values are trimmed but kept inside, as in
  // rgb(1, 2, 3). A comment spoils the declaration it touches, so stroke:red is lost. Names are
  // lowered while values keep their case, and the survivors are joined without a final semicolon.
  const Case cases[] = {
      {"fill:red;background:u\\72l(x.png)", "fill:red"},
      {"fill:red; stroke : rgb(1, 2, 3)", "fill:red;stroke:rgb(1, 2, 3)"},
      {"fill:url(#g);stroke:url(x.png)", "fill:url(#g)"},
      {"background:url('x.png')", ""},
      {"fill:blue;/* x */stroke:red", "fill:blue"},
      {"fill:red;behavior:url(x)", "fill:red"},
      {"fill:expression(alert(1))", ""},
      {"href:#a;id:x;class:y;style:z;fill:#fff", "fill:#fff"},
      {"FILL:Red", "fill:Red"},
      {"fill:calc(1px)", ""},
      {"fill:red@import", ""},
      {"nocolon;fill:red", "fill:red"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanStyle(c.style), c.want) << c.style;

  std::string doc =
      "<svg><rect style=\"fill:red;background:u\\72l(x.png)\"/>"
      "<rect style=\"background:url(x)\"/></svg>";
  Result<std::string> out = SanitizeSVG(doc);
  ASSERT_TRUE(out) << out.err().Text();
  EXPECT_THAT(*out, HasSubstr("<rect style=\"fill:red\"/>"));
  // Losing every declaration removes the style attribute, but the shape itself stays.
  EXPECT_THAT(*out, HasSubstr("<rect/>"));
}

TEST(SanitizeSVG, ReadingRefusals) {
  // The UTF-16 row gives its length, 14, because its NUL bytes would otherwise end the string. In
  // the last row E0 8C 8B encodes U+030B in three bytes where two are enough, which UTF-8 forbids.
  const std::string cases[] = {
      // Entities declared in the doctype, expanded or not: never read.
      "<!DOCTYPE svg [<!ENTITY x \"boom\">]><svg>&x;</svg>",
      "<!DOCTYPE svg [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><svg>&x;</svg>",
      "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p\">]><svg/>",
      "<!DOCTYPE svg SYSTEM \"http://127.0.0.1:9/svg.dtd\"><svg>&nbsp;</svg>",
      "<svg>&undefined;</svg>",
      "<?xml version=\"1.1\"?><svg/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><svg/>",
      std::string("\xFF\xFE<\0s\0v\0g\0/\0>\0", 14),
      "<svg><rect></svg>",
      "<svg>\xC3\x28</svg>",
      "<svg><![CDATA[\xE0\x8C\x8B]]></svg>",  // an overlong form inside CDATA
  };
  for (const std::string& c : cases) {
    Result<std::string> out = SanitizeSVG(c);
    // The output is read only when there is one, since a refused result holds no string.
    EXPECT_FALSE(out) << c << " gave " << (out ? *out : "");
  }
  // The root itself must be svg; one nested in another root is not looked for.
  Result<std::string> none = SanitizeSVG("<html><svg/></html>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.err().Text(), "no <svg> element");
}

TEST(SanitizeSVG, FetchesNothing) {
  // A listener on loopback that the documents name as DTD, entity and image sources. A
  // connection is counted and closed at once, so a reader that fetches fails the test
  // instead of hanging it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so the system picks a free one. getsockname reads it back below, before
  // the URLs are built.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<bool> done{false};
  std::atomic<int> connections{0};
  // Every ASSERT comes before this thread starts. One that returned early while it ran would
  // destroy a joinable thread and end the whole program.
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms timeout lets the loop notice done even when nobody connects.
      if (poll(&p, 1, 20) > 0) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
          ++connections;
          close(c);
        }
      }
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string docs[] = {
      "<!DOCTYPE svg SYSTEM \"" + url + "/svg.dtd\"><svg/>",
      "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"" + url + "/p\"> %p;]><svg/>",
      "<!DOCTYPE svg [<!ENTITY x SYSTEM \"" + url + "/x\">]><svg>&x;</svg>",
      "<svg><use href=\"" + url + "/i.svg#a\"/></svg>",
  };
  // Whether each document is accepted does not matter here, only whether reading it opens a
  // connection.
  for (const std::string& d : docs) (void)SanitizeSVG(d);
  done = true;
  // Joining before close keeps the thread from polling a closed descriptor, and makes the count
  // final before it is checked.
  acceptor.join();
  close(fd);
  EXPECT_EQ(connections.load(), 0) << "the reader connected out";
}

TEST(SanitizeSVG, UpperCaseNamesAndDedupedXmlns) {
  Result<std::string> out =
      SanitizeSVG("<SVG XMLNS=\"http://www.w3.org/2000/svg\" Width=\"2\"><RECT X=\"1\"/></SVG>");
  ASSERT_TRUE(out) << out.err().Text();
  // Names match in any case but are written as they came. XMLNS counts as the namespace
  // declaration, so no second one is added.
  EXPECT_EQ(*out, "<SVG XMLNS=\"http://www.w3.org/2000/svg\" Width=\"2\"><RECT X=\"1\"/></SVG>");
  Result<std::string> prefixed =
      SanitizeSVG("<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:g id=\"a\">t</s:g></s:svg>");
  ASSERT_TRUE(prefixed) << prefixed.err().Text();
  // Prefixes are stripped from the element names, and the prefixed declaration gives way to a
  // default one.
  EXPECT_EQ(*prefixed, "<svg xmlns=\"http://www.w3.org/2000/svg\"><g id=\"a\">t</g></svg>");
  // The first of two equal names wins, compared without case: fill "a" beats FILL "b".
  std::vector<svgAttr> d =
      dedupAttrs({{"fill", "a"}, {"FILL", "b"}, {"xmlns", "c"}, {"xmlns", "d"}});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].value, "a");
  EXPECT_EQ(d[1].value, "c");
}

TEST(AssetHeaders, ForbidSniffingAndScripts) {
  auto h = AssetHeaders("image/svg+xml");
  // A missing header gives an empty string, so the comparison fails with a readable message.
  auto find = [&](std::string_view k) {
    for (auto& [name, value] : h)
      if (name == k) return value;
    return std::string();
  };
  EXPECT_EQ(find("X-Content-Type-Options"), "nosniff");
  // The policy blocks every load but allows inline styles, which cleaned SVGs may still carry. A
  // sandbox without allowances also keeps scripts from running.
  EXPECT_EQ(find("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(find("Content-Type"), "image/svg+xml");
}

}  // namespace
}  // namespace kel::pages
