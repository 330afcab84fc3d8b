// Delimited text and L5X files through Parse, and the name and column rules.
#include "internal/tagimport/tagimport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/core/json.hpp"
#include "internal/tagimport/internal.hpp"
#include "internal/tagimport/testing.hpp"

namespace kel::tagimport {
namespace {

using ::testing::ElementsAre;

// For ASCII only: each character becomes two bytes with a zero as the high one. 'D' (0x44) gives
// 44 00 in little-endian and 00 44 in big-endian order. The mark in front is what toUTF8 goes by.
std::string utf16(std::string_view ascii, bool little) {
  std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (char c : ascii) {
    if (little) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// The writer fills s, so s must outlive it and is read only after WriteJSON is done.
std::string json(const Result& r) {
  std::string s;
  core::JsonWriter w(s);
  WriteJSON(w, r);
  return s;
}

TEST(TagImport, DelimitedExports) {
  struct Case {
    std::string label, name, bytes, format;
    std::vector<Tag> tags;
    std::vector<std::string> skipped;
  };
  // Rows that give no tag matter as much as those that do. In the first case NoAddr and Text are
  // counted under Skipped, while the row with an empty name leaves no trace. In the second, the
  // COMMENT row is passed over, the ALIAS row becomes a tag because it states a data type, and the
  // scope Controller adds no prefix to the address.
  const std::vector<Case> cases = {
      {"tia with a title row and a missing address",
       "tags.csv",
       "PLC tags export\n\"Name\",\"Path\",\"Data Type\",\"Logical Address\",\"Comment\"\n"
       "Motor 1 Start,Default,Bool,%I0.0,starts it\nLevel,Default,Real,%MD4,\n"
       "NoAddr,Default,Int,,\nText,Default,String,%MB100,\n,Default,Int,%MW2,\n",
       "TIA Portal PLC tag table",
       {{"Motor 1 Start", "I0.0", "BOOL", 0, "starts it"}, {"Level", "MD4", "FLOAT32", 0, ""}},
       {"1 tags without an address", "1 tags of a data type Kelvanor does not read"}},
      {"studio 5000 tag csv",
       "export.CSV",
       "remark,\"CSV-Import-Export\"\nTYPE,SCOPE,NAME,DESCRIPTION,DATATYPE,SPECIFIER,ATTRIBUTES\n"
       "TAG,MainProgram,Speed,\"line speed\",DINT,,\nTAG,,Name,,STRING,,\n"
       "TAG,,Grid,,DINT[10],,\nTAG,,Udt,,MyUDT[4],,\nCOMMENT,,Speed,x,DINT,,\n"
       "ALIAS,Controller,1st pump,,BOOL,,\n",
       "Studio 5000 tag CSV",
       {{"Speed", "Program:MainProgram.Speed", "INT32", 0, "line speed"},
        {"Name", "Name", "STRING", 32, ""},
        {"t_1st_pump", "1st pump", "BOOL", 0, ""}},
       {"1 whole arrays (add one element by address, e.g. Grid[0])",
        "1 tags of a user-defined or other type (export as L5X to get their members)"}},
      {"gx works, utf-16 le, tabs",
       "comments.txt",
       utf16("Device\tComment\n%m100\tmotor on\nD200\t\nSD100\t\n", true),
       "GX Works list",
       {{"m100", "M100", "BOOL", 0, "motor on"},
        {"D200", "D200", "INT16", 0, ""},
        {"SD100", "SD100", "BOOL", 0, ""}},
       {}},
      {"gx works labels, utf-16 be, semicolons and types",
       "labels.csv",
       utf16("Label Name;Data Type;Device\nMotor 1 Start;Bit;X0\nSpeed;Word [Signed];D0\n"
             "Odd;Timer;T0\n",
             false),
       "GX Works list",
       {{"Motor_1_Start", "X0", "BOOL", 0, ""}, {"Speed", "D0", "INT16", 0, ""}},
       {"1 labels of a data type Kelvanor does not read"}},
      {"as many semicolons as commas: commas win",
       "x.csv",
       "\xEF\xBB\xBF"
       "device,comment\nD1;D2,a;b\n",
       "GX Works list",
       {{"D1_D2", "D1;D2", "INT16", 0, "a;b"}},
       {}},
      {"quoted fields over lines, stray quotes, doubled header key: the later wins",
       "x.csv",
       "Device,Comment,comment\nD1,x,\"two\nlines\"\nD2,,say \"hi\"\n",
       "GX Works list",
       {{"D1", "D1", "INT16", 0, "two\nlines"}, {"D2", "D2", "INT16", 0, "say \"hi\""}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Parse(c.name, c.bytes);
    // A failed parse ends the whole test here, since the lines below read through r.
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->Format, c.format);
    // Order counts as well: tags are expected in the order of the file's rows.
    EXPECT_EQ(r->Tags, c.tags);
    EXPECT_EQ(r->Skipped, c.skipped);
  }
}

TEST(TagImport, Failures) {
  struct Case {
    std::string name, bytes, error;
  };
  std::string tooMany = "device\n";
  // With the header this makes 40,001 records, enough for readRows to stop at its row limit.
  for (int i = 0; i < 40'000; ++i) tooMany += "D1\n";
  // The name and the first bytes steer these cases. "a.L5X" sends plain CSV text to the XML
  // reader, "a.xml" gets there by its root element, and the PK bytes win over the ending .csv. Two
  // bare newlines give no rows at all, because empty records are dropped, and so end as an unknown
  // list. The unclosed quote is reported at the line where its field opened, not at the end of the
  // text.
  const std::vector<Case> cases = {
      {"a.csv", "", "the file is empty"},
      {"a.csv", "hello,world\n1,2\n",
       "this file is not a tag list Kelvanor knows: use a TIA Portal PLC tag table, a Studio "
       "5000 L5X or tag CSV, or a GX Works label or device comment list"},
      {"a.csv", "\n\n",
       "this file is not a tag list Kelvanor knows: use a TIA Portal PLC tag table, a Studio "
       "5000 L5X or tag CSV, or a GX Works label or device comment list"},
      {"a.csv", "device\n\"D1,x\n",
       "the file could not be read as a table: line 2: a quoted field is not closed"},
      {"a.csv", tooMany, "the file has too many rows"},
      {"a.L5X", "device,comment\nD1,x\n", "the L5X file could not be read: "},
      {"a.l5x", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><RSLogix5000Content/>",
       "the L5X file could not be read: only UTF-8 is read, not iso-8859-1"},
      {"a.xml", "<RSLogix5000Content><Controller/></RSLogix5000Content>",
       "the L5X file has no tags: export the whole controller"},
      {"a.csv", "PK\x03\x04garbage", "the file could not be opened as a workbook: "},
  };
  for (const Case& c : cases) {
    // The case with too many rows holds about 120,000 bytes, so the trace shows just the start.
    SCOPED_TRACE(c.bytes.substr(0, 40));
    auto r = Parse(c.name, c.bytes);
    ASSERT_FALSE(r);
    // A prefix is compared because several messages go on with the detail of the XML or zip
    // reader.
    EXPECT_THAT(r.err().Text(), ::testing::StartsWith(c.error));
  }
}

TEST(TagImport, SizeLimitAndTagLimit) {
  // Exactly 16 MiB is read; one byte more is refused before anything else.
  std::string big = "device\nD1\n";
  // Newlines serve as padding since readRows drops empty records: the file reaches 16,777,216
  // bytes and still holds one header and one tag, far from the row limit.
  big.resize(kMaxFileBytes, '\n');
  auto ok = Parse("a.csv", big);
  ASSERT_TRUE(ok) << ok.err().Text();
  EXPECT_EQ(ok->Tags.size(), 1u);
  big += '\n';
  auto r = Parse("a.csv", big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(), "the file is larger than 16 MB");

  std::string many = "device,data type\n";
  // 25,000 rows pass the row limit but exceed the 20,000 tags one import gives.
  for (int i = 0; i < 25'000; ++i) many += "D" + std::to_string(i) + ",word\n";
  // A timer row would normally be counted under Skipped. Placed after the tag limit is reached, it
  // shows that reading has stopped by then, so Skipped stays empty.
  many += "X1,timer\n";
  auto m = Parse("a.csv", many);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Tags.size(), 20'000u);
  EXPECT_TRUE(m->Skipped.empty());
}

TEST(TagImport, Names) {
  // Tag names are made from addresses, so the colon, the dot and the space each turn into an
  // underscore.
  EXPECT_EQ(tagName("Program:Main.Motor Speed"), "Program_Main_Motor_Speed");
  EXPECT_EQ(tagName("1st pump"), "t_1st_pump");
  // With no letter or digit to keep, the name falls back to a fixed word.
  EXPECT_EQ(tagName("__--__"), "tag");
  // Names are cut at 56 characters, so two long addresses that differ only after that give the
  // same text here.
  EXPECT_EQ(tagName(std::string(60, 'a') + "b"), std::string(56, 'a'));
  EXPECT_EQ(scoped("", "A"), "A");
  EXPECT_EQ(scoped("CONTROLLER", "A"), "A");
  EXPECT_EQ(scoped("MyController", "A"), "A");
  EXPECT_EQ(scoped("Main", "A"), "Program:Main.A");
  // Letters are read as a number in base 26 with digits 1 to 26, less one. AA is 1*26+1 = 27, so
  // index 26; XFD is 24*676+6*26+4 = 16384, so index 16383, the last column allowed.
  EXPECT_EQ(columnIndex("A1"), 0);
  EXPECT_EQ(columnIndex("z9"), 25);
  EXPECT_EQ(columnIndex("AA1"), 26);
  EXPECT_EQ(columnIndex("XFD1"), 16383);
  EXPECT_EQ(columnIndex("XFE1"), -1);
  // The limit is checked after each letter, so a long run of letters returns -1 before the int can
  // overflow.
  EXPECT_EQ(columnIndex("AAAAAAAAAAAAAAA1"), -1);
  // A cell without a reference counts as column A.
  EXPECT_EQ(columnIndex(""), 0);
  // The length 9 is given because the text holds zero bytes, at which a plain literal would end.
  // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, D800 has no partner and becomes
  // U+FFFD, and the last byte 0x41 is dropped as half a unit.
  EXPECT_EQ(toUTF8(std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8\x41", 9)),
            "\xF0\x9F\x98\x80\xEF\xBF\xBD");  // a pair, a lone surrogate, an odd byte
}

TEST(TagImport, JSONForm) {
  // The second tag has no length and no description and Skipped is empty, so the exact text below
  // also proves that those keys are left out, not written as 0, "" or [].
  Result r{.Format = "GX Works list",
           .Tags = {{"A", "D1", "STRING", 32, "d"}, {"B", "D2", "INT16", 0, ""}},
           .Skipped = {}};
  EXPECT_EQ(
      json(r),
      R"({"format":"GX Works list","tags":[{"name":"A","address":"D1","dataType":"STRING",)"
      R"("stringLength":32,"description":"d"},{"name":"B","address":"D2","dataType":"INT16"}]})");
}

// Each odd entry covers one rule: hidden members in either letter case, an array member, a member
// type written "inner" for "Inner", a type that contains itself, TIMER used without a definition,
// an alias without a type, and a description mixing known and unknown entities with a bare
// ampersand.
constexpr std::string_view kProject = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<RSLogix5000Content SchemaRevision="1.0">
<Controller Name="Line1">
<DataTypes>
<DataType Name="Inner"><Members>
<Member Name="ZZZZZZZZZZInner0" DataType="SINT" Dimension="0" Hidden="true"/>
<Member Name="On" DataType="BIT" Dimension="0" Hidden="false"><Description><![CDATA[ on flag ]]></Description></Member>
<Member Name="Secret" DataType="DINT" Dimension="0" Hidden="TRUE"/>
</Members></DataType>
<DataType Name="Tank"><Members>
<Member Name="Level" DataType="REAL" Dimension="0"/>
<Member Name="Hist" DataType="REAL" Dimension="10"/>
<Member Name="Valve" DataType="inner" Dimension="0"/>
<Member Name="T" DataType="TIMER"/>
</Members></DataType>
<DataType Name="Loop"><Members><Member Name="Next" DataType="Loop"/></Members></DataType>
</DataTypes>
<Tags>
<Tag Name="Tank1" TagType="Base" DataType="Tank" Dimensions="0"><Description>tank one</Description></Tag>
<Tag Name="Grid" TagType="Base" DataType="DINT" Dimensions="10"/>
<Tag Name="Al" TagType="Alias" AliasFor="Tank1.Level"/>
<Tag Name="Msg" TagType="Base" DataType="String"><Description>a &amp; b &unknown; &#65; & c</Description></Tag>
<Tag Name="Tmr" TagType="Base" DataType="TIMER"/>
<Tag Name="L" DataType="Loop"/>
</Tags>
<Programs><Program Name="MainProgram"><Tags>
<Tag Name="Speed" TagType="Base" DataType="DINT"/>
</Tags></Program></Programs>
</Controller>
</RSLogix5000Content>)";

TEST(TagImport, L5X) {
  // The ending .xml says nothing to Parse, so the file is recognised by its root element alone.
  auto r = Parse("project.xml", kProject);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Format, "Studio 5000 L5X");
  std::vector<Tag> want = {
      {"Tank1_Level", "Tank1.Level", "FLOAT32", 0, ""},
      {"Tank1_Valve_On", "Tank1.Valve.On", "BOOL", 0, "on flag"},
      {"Msg", "Msg", "STRING", 32, "a & b &unknown; A & c"},
      {"Program_MainProgram_Speed", "Program:MainProgram.Speed", "INT32", 0, ""},
  };
  // Structures are flattened to their members, with the path as the address. Tank1's own
  // description does not pass to Tank1.Level, and hidden members are neither imported nor counted.
  EXPECT_EQ(r->Tags, want);
  // The order is that of first occurrence: Hist, T, Grid, Al. The count of 3 is made up of
  // Tank1.T, Tmr and L, whose type leads only back to itself.
  EXPECT_THAT(r->Skipped, ElementsAre("1 array members (add one element by address)",
                                      "3 tags of a type the file does not describe",
                                      "1 whole arrays (add one element by address, e.g. Grid[0])",
                                      "1 aliases without a data type"));
}

TEST(TagImport, L5XLenientAndHostile) {
  // A missing end tag is supplied.
  auto cut = Parse("a.l5x",
                   "<RSLogix5000Content><Controller><Tags><Tag Name=\"A\" DataType=\"INT\">"
                   "</Tags></Controller>");
  ASSERT_TRUE(cut) << cut.err().Text();
  ASSERT_EQ(cut->Tags.size(), 1u);
  EXPECT_EQ(cut->Tags[0].Address, "A");

  // Neither nested nor external entities are expanded, and no file is read.
  char path[] = "/tmp/kel_tagimport_XXXXXX";
  // The file really exists, so an expanded external entity would bring its text into the
  // description and fail the last check.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::ofstream(path) << "SECRET-CONTENT";
  // Expanded in full, c would be 8 * 8 * 10 = 640 letters.
  std::string doc = std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n") +
                    "<!ENTITY a \"aaaaaaaaaa\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">\n" +
                    "<!ENTITY ext SYSTEM \"file://" + path + "\">\n" +
                    "<!ENTITY % pe SYSTEM \"file://" + path + "\"> %pe;\n]>\n" +
                    "<RSLogix5000Content><Controller><Tags>"
                    "<Tag Name=\"A\" DataType=\"INT\"><Description>&c;&ext;</Description></Tag>"
                    "</Tags></Controller></RSLogix5000Content>";
  auto r = Parse("a.l5x", doc);
  // Clean-up comes before the assertions, because a failed ASSERT leaves the test at once and
  // would leave the file behind.
  std::remove(path);
  close(fd);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->Tags.size(), 1u);
  // The references stay in the description as they were written.
  EXPECT_EQ(r->Tags[0].Description, "&c;&ext;");
}

TEST(TagImport, L5XVisitLimit) {
  // A type of 9 members nested 8 deep would need 9^8 visits: the counter ends it.
  std::string doc = "<RSLogix5000Content><Controller><DataTypes>";
  // T0 to T6 each refer to the next type, and T7 ends in TIMER, which the file does not describe.
  // No path gives a tag, so the walk would have to go through them all.
  for (int level = 0; level < 8; ++level) {
    doc += "<DataType Name=\"T" + std::to_string(level) + "\"><Members>";
    for (int m = 0; m < 9; ++m)
      doc += "<Member Name=\"m" + std::to_string(m) + "\" DataType=\"" +
             (level == 7 ? std::string("TIMER") : "T" + std::to_string(level + 1)) + "\"/>";
    doc += "</Members></DataType>";
  }
  doc +=
      "</DataTypes><Tags><Tag Name=\"X\" DataType=\"T0\"/></Tags></Controller>"
      "</RSLogix5000Content>";
  auto r = Parse("a.l5x", doc);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_TRUE(r->Tags.empty());
  // The first entry counts the TIMER members met before the limit, a number that depends on the
  // limit and is therefore not checked. The second says 1 although millions of members remain: the
  // walk stops instead of counting each of them.
  ASSERT_EQ(r->Skipped.size(), 2u);
  EXPECT_EQ(r->Skipped[1], "1 members beyond the size this import reads");
}

}  // namespace
}  // namespace kel::tagimport
