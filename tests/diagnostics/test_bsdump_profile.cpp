/*
 * Loads bsdump XML profiles through BsdumpProfileReader and checks what it collects: regions, cpus
 * and require entries, plus the lines it logs and the inputs it refuses. Each test writes a
 * document into a temporary directory with the fixture's write(), loads one profile by name, and
 * compares reader.regions through regionsText() or reader.cpus field by field. Logged lines
 * collect in the shared list behind lines, so a test clears it before a load whose messages it
 * compares. The free helpers listBsdumpProfiles, dumpCpuTypeFromSw and findNamedElement are
 * checked on their own.
 */
#include "BsdumpProfile.h"
#include "LogCapture.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class ProfileFile : public ::testing::Test
{
protected:
    // Every call writes to the same bsdump.xml, so a later write replaces the file that an earlier
    // returned path names. The QFile closes when it leaves scope, which happens before the path
    // reaches load. A failed open is only recorded, and the test goes on with whatever is on disk.
    QString write(const QByteArray& xml)
    {
        const QString path = dir.filePath("bsdump.xml");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(xml);
        return path;
    }

    // Renders each region as title:base+size, with both numbers in lower-case hex and a trailing !
    // on a disabled region, and joins them with blanks; base 0x100 and size 0x20 give own1:100+20.
    QString regionsText(const QList<DumpRegion>& regions)
    {
        QStringList parts;
        for (const DumpRegion& r : regions)
            parts << QString("%1:%2+%3%4").arg(r.title).arg(r.base, 0, 16).arg(r.size, 0, 16).arg(r.enabled ? "" : "!");
        return parts.join(' ');
    }

    QTemporaryDir dir;
    // The tests read this after logging. The initializer of log is given this member, so it has to
    // stay declared before log.
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines);
};

// One document serves several tests. It has groups g1 and g2, a second g1 that must stay unused,
// and a g1 that includes g2. Its profiles cover ordering, duplicates, skip values, require
// entries, an empty name and a profile hidden under another element. The root's own name is not
// checked.
const QByteArray kDoc = R"(<?xml version="1.0"?>
<anything>
  <regions name="g1">
    <region title="g1a" base="0x1000" size="0x10"/>
    <include_regions name="g2"/>
  </regions>
  <regions name="g2">
    <region title="g2a" base="0x2000" size="16"/>
  </regions>
  <regions name="g1">
    <region title="shadowed" base="0x9000" size="4"/>
  </regions>
  <profile name="mixed">
    <include_regions name="g2"/>
    <region title="own1" base="0x100" size="0x20"/>
    <include_regions name="nosuch"/>
    <include_regions name="g1"/>
    <region title="own2" base="0x200"/>
    <include_regions name="g2"/>
    <cpu sw="6120ap" name="ap" elf="ap.elf" addr="0x10"/>
    <cpu sw="6120" name="dropped" elf="x.elf"/>
    <cpu sw="5140bcpu" name="bcpu" addr="010"/>
    <cpu sw="7120" name="m33" elf=""/>
    <group><cpu sw="6120CP" name="nested"/></group>
  </profile>
  <profile name="dup"><region title="first" base="1" size="4"/></profile>
  <profile name="dup"><region title="second" base="2" size="4"/></profile>
  <profile name="skips">
    <region title="s0" base="0" size="4" skip="0"/>
    <region title="s1" base="0" size="4" skip="1"/>
    <region title="shex" base="0" size="4" skip="0x1"/>
    <region title="soct" base="0" size="4" skip="01"/>
    <region title="s2" base="0" size="4" skip="2"/>
    <region title="forms" base="0X8000ABcd" size="0xffffffff" skip="00"/>
  </profile>
  <profile name="requires">
    <region title="r" base="0x80000000" size="0x100">
      <require addr="0x10"/>
      <require addr="0x14" mask="0xff" value="0x5a"/>
      <require addr="0x18" mask="0" value="7"/>
    </region>
  </profile>
  <profile name="">
    <region title="unnamed" base="4" size="4"/>
  </profile>
  <nested><profile name="hidden"/></nested>
</anything>
)";

TEST_F(ProfileFile, OwnRegionsFirstThenIncludedGroupsInOrder)
{
    BsdumpProfileReader reader(log);
    // Own regions come first even though an include precedes them. own2 has no size and reads 0,
    // and g2a's decimal size 16 prints as 10. g1 contributes only g1a, not its nested include or
    // the second g1's region.
    ASSERT_TRUE(reader.load(write(kDoc), "mixed"));
    // Groups are not searched inside other groups, the first group of a
    // name wins, an unknown group adds nothing, a repeated one repeats.
    EXPECT_EQ(regionsText(reader.regions).toStdString(),
              "own1:100+20 own2:200+0 g2a:2000+10 g1a:1000+10 g2a:2000+10");
}

// Each include finds its group by name through one look at the groups:
// n includes of n groups look at a few groups each, where a search per
// include looks at half of them on average.
TEST_F(ProfileFile, IncludedGroupsAreFoundInProportionToTheirNumber)
{
    // 2000 groups whose region bases step by 16, so g1999's region sits at 0x7cf0.
    const int n = 2000;
    QByteArray xml = "<bsdump>";
    QStringList want;
    for (int i = 0; i < n; ++i)
        xml += QString("<regions name=\"g%1\"><region title=\"r%1\" base=\"%2\" size=\"4\"/></regions>")
                   .arg(i)
                   .arg(16 * i)
                   .toUtf8();
    xml += "<profile name=\"p\">";
    // Last group first, so that a search from the front walks far.
    for (int i = n - 1; i >= 0; --i) {
        xml += QString("<include_regions name=\"g%1\"/>").arg(i).toUtf8();
        // Regions follow include order, so the expected text runs from r1999 down to r0.
        want << QString("r%1:%2+4").arg(i).arg(16 * i, 0, 16);
    }
    xml += "</profile></bsdump>";
    BsdumpProfileReader reader(log);
    ASSERT_TRUE(reader.load(write(xml), "p"));
    EXPECT_EQ(regionsText(reader.regions), want.join(' '));
    // Searching from the front for each reversed include would cost 2000+1999+...+1 = 2,001,000
    // looks; the bound allows 6000.
    EXPECT_LE(reader.groupsLookedAt(), quint64(3 * n));
}

TEST_F(ProfileFile, CpusByTypeUnknownSwDropped)
{
    BsdumpProfileReader reader(log);
    ASSERT_TRUE(reader.load(write(kDoc), "mixed"));
    // The profile has five cpu elements. 6120 is not a known sw text and the cpu inside group is
    // not taken up, so three remain, in document order.
    ASSERT_EQ(reader.cpus.size(), 3);
    // m33's elf is written empty and bcpu's is left out, yet both read back as an empty string.
    const struct { const char* name; const char* elf; int type; quint32 addr; } want[] = {
        {"ap", "ap.elf", DumpCpu6120Ap, 0x10},
        {"bcpu", "", DumpCpuMipsBcpu, 8},   // octal
        {"m33", "", DumpCpu7120, 0},        // absent
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader.cpus[i].name.toStdString(), want[i].name);
        EXPECT_EQ(reader.cpus[i].elf.toStdString(), want[i].elf);
        EXPECT_EQ(reader.cpus[i].type, want[i].type);
        EXPECT_EQ(reader.cpus[i].addr, want[i].addr);
    }
    // Each accepted cpu and each region is logged on load. Cpu addresses print in hex without
    // padding; region bases are padded to eight digits.
    EXPECT_TRUE(lines->contains("cpu ap, type 6120AP, address 0x10"));
    EXPECT_TRUE(lines->contains("cpu bcpu, type 5140BCPU, address 0x8"));
    EXPECT_TRUE(lines->contains("section own1 /1: 0x00000100 size 0x20"));
}

TEST_F(ProfileFile, SwTextsByType)
{
    // Types are compared as plain ints, so a change to the enumerators' values breaks these rows.
    // Matching ignores case but not blanks or extra characters. The SX, plain and BCPU variants of
    // 5190 and 5140 share a type, and -1 means no match, as for 6120 alone or an empty text.
    const struct { const char* sw; int type; } cases[] = {
        {"6120AP", 0}, {"6120cp", 1}, {"7120", 2}, {"5190SX", 3}, {"5140sx", 3}, {"5190", 4},
        {"5140", 4},   {"5190BCPU", 5}, {"5140Bcpu", 5}, {"6120", -1}, {"", -1}, {" 7120", -1}, {"5140X", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumpCpuTypeFromSw(c.sw), c.type) << c.sw;
}

TEST_F(ProfileFile, SkipAndNumbers)
{
    BsdumpProfileReader reader(log);
    // Trace: 0x1 and 01 both read as 1, while 00 reads as 0 and 2 is not 1. 0xffffffff is the
    // largest size that still fits in 32 bits.
    ASSERT_TRUE(reader.load(write(kDoc), "skips"));
    // Only a skip that reads as exactly 1 switches a region off; numbers
    // take every form of C notation, digits of either case.
    EXPECT_EQ(regionsText(reader.regions).toStdString(),
              "s0:0+4 s1:0+4! shex:0+4! soct:0+4! s2:0+4 forms:8000abcd+ffffffff");
}

TEST_F(ProfileFile, RequiresInOrderWithWholeWordMask)
{
    BsdumpProfileReader reader(log);
    ASSERT_TRUE(reader.load(write(kDoc), "requires"));
    ASSERT_EQ(reader.regions.size(), 1);
    // Requires keep document order. A require without a mask gets all 32 bits and value 0, while
    // an explicit mask of 0 stays 0 rather than taking the default.
    const QList<RegionRequire>& r = reader.regions[0].requires;
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r[0].addr, 0x10u);
    EXPECT_EQ(r[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(r[0].value, 0u);
    EXPECT_EQ(r[1].mask, 0xFFu);
    EXPECT_EQ(r[1].value, 0x5Au);
    EXPECT_EQ(r[2].mask, 0u);
    // Loading fills no region data.
    EXPECT_TRUE(reader.regions[0].data.isEmpty());
}

// A numeric attribute reads as base-0 conversion reads it, in 32 bits. A
// typo fails the load by file, line and attribute, rather than dumping or
// skipping some other memory; an absent attribute keeps its default.
TEST_F(ProfileFile, NumbersAreReadWholeOrRefusedByLineAndAttribute)
{
    // Each row holds one bad attribute and the single line it must log. Values past 32 bits get
    // their own wording, and 09 fails because the leading 0 makes it octal. A leading minus is
    // refused, while a plus is accepted elsewhere.
    const struct { const char* element; const char* problem; } cases[] = {
        {"<region title='r' base='0x2000000G' size='4'/>", "invalid base 0x2000000G, a number expected"},
        {"<region title='r' base='0x100000000' size='4'/>", "invalid base 0x100000000, a 32-bit number expected"},
        {"<region title='r' base='- 4' size='4'/>", "invalid base - 4, a number expected"},
        {"<region title='r' base='0x10h' size='4'/>", "invalid base 0x10h, a number expected"},
        {"<region title='r' base='16 // x' size='4'/>", "invalid base 16 // x, a number expected"},
        {"<region title='r' base='-4' size='4'/>", "invalid base -4, a number expected"},
        {"<region title='r' base='0x80 000' size='4'/>", "invalid base 0x80 000, a number expected"},
        {"<region title='r' base='4' size='4k'/>", "invalid size 4k, a number expected"},
        {"<region title='r' base='4' size='09'/>", "invalid size 09, a number expected"},
        {"<region title='r' base='4' size='4' skip='yes'/>", "invalid skip yes, a number expected"},
        {"<region title='r' base='4' size='4'><require addr='0x5010e00o'/></region>",
         "invalid addr 0x5010e00o, a number expected"},
        {"<region title='r' base='4' size='4'><require addr='0' mask=''/></region>", "invalid mask , a number expected"},
        {"<region title='r' base='4' size='4'><require addr='0' value='+-1'/></region>",
         "invalid value +-1, a number expected"},
        {"<cpu sw='6120CP' name='cp' elf='cp.elf' addr='0x0080ff0O'/>", "invalid addr 0x0080ff0O, a number expected"},
        {"<cpu sw='5140' name='x' elf='x.elf' addr='0x1_0000'/>", "invalid addr 0x1_0000, a number expected"},
        {"<include_regions name='g'/>", "invalid size 0x10000000000, a 32-bit number expected"},
    };
    // Only the include row reaches group g, whose size overflows, so only that row reports the
    // group's line. Every other row fails on its own element, and a group that no include names is
    // not checked.
    for (const auto& c : cases) {
        lines->clear();
        // The element on line 3; the group on line 5.
        const QString file = write(QByteArray("<bsdump>\n<profile name='p'>\n") + c.element +
                                   "\n</profile>\n<regions name='g'><region base='0' size='0x10000000000'/></regions>"
                                   "\n</bsdump>\n");
        BsdumpProfileReader reader(log);
        EXPECT_FALSE(reader.load(file, "p")) << c.element;
        // Lines count the written text: 1 is <bsdump>, 2 the profile tag, 3 the element, 4
        // </profile> and 5 the group.
        const int line = QByteArray(c.element).startsWith("<include") ? 5 : 3;
        // Exactly one line is expected, formatted as file:line: message, so a failure must not add
        // follow-on lines.
        EXPECT_EQ(*lines, QStringList(QString("%1:%2: %3").arg(file).arg(line).arg(c.problem))) << c.element;
    }
    // A profile that is not loaded is not read; CR LF line ends count lines
    // as LF ones do.
    lines->clear();
    // Profiles bad and crlf carry invalid bases, and loading good must not touch them. In good,
    // 0X10 reads as 16 and 010 as octal 8, giving r:10+8.
    const QString file = write("<bsdump>\r\n<profile name='bad'><region base='x'/></profile>\r\n"
                               "<profile name='good'>\r\n<region title='r' base='0X10' size='010'/>\r\n</profile>\r\n"
                               "<profile name='crlf'>\r\n<region title='t' base='x'/>\r\n</profile>\r\n</bsdump>\r\n");
    BsdumpProfileReader reader(log);
    ASSERT_TRUE(reader.load(file, "good")) << lines->join('|').toStdString();
    EXPECT_EQ(regionsText(reader.regions).toStdString(), "r:10+8");
    // The same reader loads again. The region of crlf sits on the seventh CR LF-separated line,
    // and the message says 7.
    EXPECT_FALSE(reader.load(file, "crlf"));
    EXPECT_EQ(lines->last(), file + ":7: invalid base x, a number expected");
}

// Hand-edited settings carry blanks, tabs and line ends inside the quotes
// and '+' signs, which base-0 conversion reads; an empty attribute reads as
// a missing one where that is 0 (skip's default "0" included).
TEST_F(ProfileFile, NumbersReadAsTheConversionReadsThem)
{
    // Tabs, newlines, plus signs and leading or trailing blanks inside the quotes are all
    // accepted. Empty base, size, skip and value read as 0, unlike the empty mask refused above,
    // whose default is all ones.
    const QString file = write("<bsdump><profile name='p'>\n"
                               "<region title='a' base=' 0x10' size='0x20 ' skip=''/>\n"
                               "<region title='b' base='\t+0X30\t' size='\n16\n' skip=' 1 '/>\n"
                               "<region title='c' base='' size=''>"
                               "<require addr=' +4' mask=' 0xff' value=''/><require addr='8'/></region>\n"
                               "<cpu sw='7120' name='m' elf='m.elf' addr=' 010 '/>\n"
                               "</profile></bsdump>\n");
    BsdumpProfileReader reader(log);
    ASSERT_TRUE(reader.load(file, "p")) << lines->join('|').toStdString();
    // Trace: a is 0x10 and 0x20, with skip '' read as 0. b's +0X30 is 0x30, its size 16 is 0x10,
    // and skip ' 1 ' disables it. c is empty in both fields.
    EXPECT_EQ(regionsText(reader.regions).toStdString(), "a:10+20 b:30+10! c:0+0");
    // value(2) returns an empty region rather than indexing past the end if fewer came back, so
    // the assertion reports the count instead.
    ASSERT_EQ(reader.regions.value(2).requires.size(), 2);
    const RegionRequire& r = reader.regions[2].requires[0];
    EXPECT_EQ(r.addr, 4u);
    EXPECT_EQ(r.mask, 0xFFu);
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(reader.regions[2].requires[1].mask, 0xFFFFFFFFu);
    ASSERT_EQ(reader.cpus.size(), 1);
    // The addr ' 010 ' is octal 8 despite the blanks.
    EXPECT_EQ(reader.cpus[0].addr, 8u);
}

TEST_F(ProfileFile, FirstOfTwoProfilesWinsAndEmptyNameIsAName)
{
    BsdumpProfileReader reader(log);
    // Both dup profiles exist, and the first in the document is used. The reader is reused, and
    // after the second load only the unnamed profile's region is listed, so a successful load
    // replaces the earlier lists.
    ASSERT_TRUE(reader.load(write(kDoc), "dup"));
    EXPECT_EQ(regionsText(reader.regions).toStdString(), "first:1+4");
    ASSERT_TRUE(reader.load(write(kDoc), ""));
    EXPECT_EQ(regionsText(reader.regions).toStdString(), "unnamed:4+4");
}

TEST_F(ProfileFile, Failures)
{
    const QString good = write(kDoc);
    // Only the first logged line is compared. A profile nested under another element is as unknown
    // as one that does not exist.
    const struct { const char* what; QString path; const char* profile; QString message; } cases[] = {
        {"missing file", dir.filePath("none.xml"), "dup",
         "failed to open " + dir.filePath("none.xml") + " for read: no such file or directory"},
        {"no such profile", good, "nosuch", "profile nosuch not exist"},
        {"nested profile", good, "hidden", "profile hidden not exist"},
    };
    for (const auto& c : cases) {
        lines->clear();
        BsdumpProfileReader reader(log);
        // Each reader already lists a region before the failing load.
        reader.regions.append(DumpRegion());
        EXPECT_FALSE(reader.load(c.path, c.profile)) << c.what;
        EXPECT_EQ(lines->value(0).toStdString(), c.message.toStdString()) << c.what;
    }
    // A file that can't be opened leaves the lists as they were.
    BsdumpProfileReader reader(log);
    reader.regions.append(DumpRegion());
    // The result is ignored; only the untouched list matters here.
    reader.load(dir.filePath("none.xml"), "x");
    EXPECT_EQ(reader.regions.size(), 1);

    lines->clear();
    // The profile tag is never closed. The reported column, 35, is the full length of this
    // one-line text.
    const QString bad = write("<bsdump><profile name='a'></bsdump>");
    EXPECT_FALSE(reader.load(bad, "a"));
    EXPECT_EQ(lines->value(0).toStdString(),
              ("failed to parse XML from " + bad + ", Opening and ending tag mismatch., line 1 column 35").toStdString());
    // Listing parses the same way and returns nothing when parsing fails.
    EXPECT_TRUE(listBsdumpProfiles(log, bad).isEmpty());
}

TEST_F(ProfileFile, ListingNamesInDocumentOrder)
{
    // Names come out in document order with duplicates kept. The trailing comma stands for the
    // empty-named profile, and hidden, which is not a direct child of the root, is absent.
    EXPECT_EQ(listBsdumpProfiles(log, write(kDoc)).join(",").toStdString(), "mixed,dup,dup,skips,requires,");
    lines->clear();
    EXPECT_TRUE(listBsdumpProfiles(log, dir.filePath("none.xml")).isEmpty());
    // A missing file logs exactly one line.
    EXPECT_EQ(lines->size(), 1);
    // A document without profiles lists nothing and loads nothing.
    const QString empty = write("<bsdump><regions name='x'/></bsdump>");
    EXPECT_TRUE(listBsdumpProfiles(log, empty).isEmpty());
    BsdumpProfileReader reader(log);
    // No profile here is named '', so even the empty name finds nothing.
    EXPECT_FALSE(reader.load(empty, ""));
}

TEST_F(ProfileFile, FindNamedElementOnDirectChildrenOnly)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QByteArray("<r><a n='1'/><a/><b n='1'/><x><a n='2'/></x><a n='1' k='second'/></r>")));
    const QDomElement root = doc.documentElement();
    // The first direct child whose tag and attribute match is returned. The first <a n='1'> has no
    // k, so the later one with k='second' is not picked.
    EXPECT_EQ(findNamedElement(root, "a", "n", "1").attribute("k").toStdString(), "");
    EXPECT_FALSE(findNamedElement(root, "a", "n", "1").isNull());
    EXPECT_FALSE(findNamedElement(root, "a", "n", "").isNull());   // a missing attribute reads as empty
    // The only n='2' sits inside <x>, below the children searched.
    EXPECT_TRUE(findNamedElement(root, "a", "n", "2").isNull());
    // Tag names match case-sensitively, so A finds nothing.
    EXPECT_TRUE(findNamedElement(root, "A", "n", "1").isNull());
    // A null parent yields a null element.
    EXPECT_TRUE(findNamedElement(QDomElement(), "a", "n", "1").isNull());
}

}  // namespace
