/*
 * Checks PacFile end to end: serialize and parse must round-trip every header, entry and NV field.
 * buildXml and parseXml fix the embedded document's text, its number rules and the places named in
 * its errors. findFile, copyFileBefore, substituteFile and removeFile edit the entry list, while
 * save and load go through files, with or without contents, under a body check that catches
 * damaged bytes or a file changed after loading. A RecordingLogger collects every message, so most
 * tests also require an empty log, and failure tests compare its exact lines.
 */
#include "PacFile.h"

#include "Format.h"
#include "LogCapture.h"
#include "ReadPlaces.h"

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Every entry made here gets Flag 1, an ordinary file; tests that need a document entry set Flag 2
// (kXmlFlag) themselves, because serialization treats flag-2 entries differently.
PacFileEntry entry(const QString& id, const QString& name, const QByteArray& content)
{
    PacFileEntry e;
    e.ID = id;
    e.Name = name;
    e.content = content;
    e.Flag = 1;
    return e;
}

// IDs in entry order; after serialize and parse, the generated document shows up here as a
// trailing empty ID.
QStringList ids(const PacFile& pac)
{
    QStringList out;
    for (const PacFileEntry& e : pac.entries)
        out << e.ID;
    return out;
}

// A package with XML fields and NV items, as a product build would have it.
void fill(PacFile& pac)
{
    pac.ProdName = "PROD";
    pac.ProdAlias = "alias";
    pac.ProdVersion = "v2";
    pac.Version = "BP_R1.0.0";
    pac.SchemeName = "SCH";
    pac.FlashType = 4;
    pac.Mode = 2;
    pac.NvBackup = true;
    pac.NandStrategy = 5;
    pac.NandPageType = 6;
    pac.OmaDmProduct = 7;
    pac.IsOmaDM = 0;
    pac.IsPreload = 0;
    PacFileEntry a = entry("A", "a.bin", "aaaa");
    a.IDAlias = "Alpha";
    a.Type = "CODE";
    // The '<' and '&' force the document writer to escape this text, and the round trip checks it
    // comes back unchanged.
    a.Description = "x < y & z";
    a.Version = "1.2";
    a.Address = 0x80000000;
    a.Size = 0x1000;
    a.XmlCheck = true;
    a.FileCheck = true;
    // B gets 5000 bytes and E below gets none, so both a long body and a zero-length body, with
    // its name, must survive the round trip.
    PacFileEntry b = entry("B", "b.bin", QByteArray(5000, 'b'));
    b.CanOmit = true;
    PacFileEntry empty = entry("E", "e.bin", QByteArray());
    pac.entries = {a, b, empty};
    PacNvItem n1;
    n1.Name = "cal";
    n1.ID = 0x1F;
    n1.Backup = true;
    n1.Use = true;
    n1.Continue = true;
    // n2 keeps all four flags at their defaults, and the round-trip test expects every one of them
    // false.
    PacNvItem n2;
    n2.Name = "imei";
    n2.ID = 3;
    pac.nvItems = {n1, n2};
}

} // namespace

TEST(PacFile, RoundTripKeepsEveryField)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    fill(pac);
    const QByteArray bytes = pac.serialize();
    ASSERT_FALSE(bytes.isEmpty());

    PacFile back(c.logger);
    ASSERT_TRUE(back.parse(bytes)) << c.lines->join('\n').toStdString();
    // Serialization adds the document as a fourth entry with an empty ID, named "PROD.xml" from
    // ProdName and flagged 2, as checked at the end.
    EXPECT_EQ(ids(back), QStringList({"A", "B", "E", ""}));
    EXPECT_EQ(back.ProdName, "PROD");
    EXPECT_EQ(back.ProdAlias, "alias");
    EXPECT_EQ(back.ProdVersion, "v2");
    EXPECT_EQ(back.Version, "BP_R1.0.0");
    EXPECT_EQ(back.SchemeName, "SCH");
    EXPECT_EQ(back.FlashType, 4);
    EXPECT_EQ(back.Mode, 2);
    EXPECT_TRUE(back.NvBackup);
    EXPECT_EQ(back.NandStrategy, 5);
    EXPECT_EQ(back.NandPageType, 6);
    EXPECT_EQ(back.OmaDmProduct, 7);
    EXPECT_EQ(back.IsOmaDM, 0);
    EXPECT_EQ(back.IsPreload, 0);

    const PacFileEntry a = back.findFile("A");
    EXPECT_EQ(a.IDAlias, "Alpha");
    EXPECT_EQ(a.Type, "CODE");
    EXPECT_EQ(a.Description, "x < y & z");
    EXPECT_EQ(a.Version, "1.2");
    EXPECT_EQ(a.Address, 0x80000000u);
    EXPECT_EQ(a.Size, 0x1000u);
    EXPECT_TRUE(a.XmlCheck);
    EXPECT_TRUE(a.FileCheck);
    // CanOmit was set only on B, so A must read back false.
    EXPECT_FALSE(a.CanOmit);
    EXPECT_EQ(a.content, QByteArray("aaaa"));
    EXPECT_TRUE(back.findFile("B").CanOmit);
    EXPECT_EQ(back.findFile("B").content, QByteArray(5000, 'b'));
    EXPECT_TRUE(back.findFile("E").content.isEmpty());
    EXPECT_EQ(back.findFile("E").Name, "e.bin");

    ASSERT_EQ(back.nvItems.size(), 2);
    EXPECT_EQ(back.nvItems[0].Name, "cal");
    EXPECT_EQ(back.nvItems[0].ID, 0x1Fu);
    EXPECT_TRUE(back.nvItems[0].Backup && back.nvItems[0].Use && back.nvItems[0].Continue);
    EXPECT_FALSE(back.nvItems[0].Replace);
    EXPECT_EQ(back.nvItems[1].Name, "imei");
    EXPECT_FALSE(back.nvItems[1].Backup || back.nvItems[1].Use || back.nvItems[1].Replace ||
                 back.nvItems[1].Continue);

    // The generated document entry is always the last one.
    const PacFileEntry xml = back.entries.last();
    EXPECT_EQ(xml.Name, "PROD.xml");
    EXPECT_EQ(xml.Flag, 2u);
    EXPECT_TRUE(c.lines->isEmpty());
}

TEST(PacFile, SerializingAgainGivesTheSameBytes)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    fill(pac);
    const QByteArray first = pac.serialize();
    // Serializing twice gives identical bytes, and a parsed package serializes back to the same
    // bytes, so the document made by serialize or read by parse is replaced, not duplicated.
    EXPECT_EQ(pac.serialize(), first);

    PacFile back(c.logger);
    ASSERT_TRUE(back.parse(first));
    EXPECT_EQ(back.serialize(), first);
}

TEST(PacFile, EmptyPackageStillHoldsItsDocument)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    pac.ProdName = "P";
    const QByteArray bytes = pac.serialize();
    // serialize appended the document to pac.entries itself, so entries.last() is valid here. The
    // file is exactly the header, one record for that document and its bytes.
    EXPECT_EQ(bytes.size(), int(PacFile::kHeaderSize + PacFile::kRecordSize) + pac.entries.last().content.size());
    PacFile back(c.logger);
    ASSERT_TRUE(back.parse(bytes));
    ASSERT_EQ(back.entries.size(), 1);
    EXPECT_EQ(back.entries[0].Name, "P.xml");
    EXPECT_EQ(back.entries[0].ID, "");
    EXPECT_EQ(back.entries[0].Flag, 2u);
    // An empty SchemeName still writes an empty name attribute, and a false NvBackup writes backup
    // "0".
    EXPECT_TRUE(back.entries[0].content.contains("<Scheme name=\"\"/>"));
    EXPECT_TRUE(back.entries[0].content.contains("<NVBackup backup=\"0\"/>"));
}

TEST(PacFile, WritingMovesTheDocumentLastAndKeepsASecondOne)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    pac.ProdName = "P";
    // oldXml has flag 2 and an empty ID, like a generated document, so writing drops it; second
    // has an ID and keeps its place.
    PacFileEntry oldXml = entry("", "old.xml", "<stale/>");
    oldXml.Flag = 2;
    PacFileEntry second = entry("X2", "second.xml", "<BMAConfig/>");
    second.Flag = 2;
    pac.entries = {oldXml, entry("A", "a", "1"), second, entry("B", "b", "2")};
    const QByteArray bytes = pac.serialize();

    PacFile back(c.logger);
    ASSERT_TRUE(back.parse(bytes)) << c.lines->join('\n').toStdString();
    // The stale document is gone, X2 stays between A and B, and the fresh document is appended
    // with an empty ID.
    EXPECT_EQ(ids(back), QStringList({"A", "X2", "B", ""}));
    EXPECT_EQ(back.findFile("X2").Flag, 2u);
    // The fresh document lists X2 among its File elements, like any other entry.
    EXPECT_TRUE(back.entries.last().content.contains("<ID>X2</ID>"));
}

TEST(PacFile, FindRemoveCopySubstitute)
{
    RecordingLogger c;
    PacFile base(c.logger);
    // Two entries share ID "A", to show that every lookup and edit acts on the first match.
    base.entries = {entry("A", "a1", "1"), entry("B", "b", "2"), entry("A", "a2", "3")};
    PacFile ext(c.logger);
    PacFileEntry x = entry("X", "x", "xx");
    x.IDAlias = "ex";
    x.Size = 9;
    ext.entries = {x, entry("B", "b-ext", "bb")};

    EXPECT_EQ(base.findFile("A").Name, "a1");
    // A missing ID yields a default entry, recognised by its empty Name, rather than a failure.
    EXPECT_TRUE(base.findFile("Q").Name.isEmpty());

    // The copy carries all of X's fields, such as IDAlias and Size, and lands before the first A.
    EXPECT_TRUE(base.copyFileBefore(ext, "X", "A"));
    EXPECT_EQ(ids(base), QStringList({"X", "A", "B", "A"}));
    EXPECT_EQ(base.entries[0].IDAlias, "ex");
    EXPECT_EQ(base.entries[0].Size, 9u);
    // Either unknown ID fails and leaves the list unchanged at four entries.
    EXPECT_FALSE(base.copyFileBefore(ext, "X", "nope"));
    EXPECT_FALSE(base.copyFileBefore(ext, "nope", "A"));
    EXPECT_EQ(base.entries.size(), 4);
    // Copying from the package itself works too.
    EXPECT_TRUE(base.copyFileBefore(base, "B", "B"));
    EXPECT_EQ(ids(base), QStringList({"X", "A", "B", "B", "A"}));

    // The first B (index 2) is replaced by ext's B and the second B is left alone; substituting A
    // fails because ext has no A.
    EXPECT_TRUE(base.substituteFile(ext, "B"));
    EXPECT_EQ(base.entries[2].Name, "b-ext");
    EXPECT_EQ(base.entries[3].Name, "b");
    EXPECT_FALSE(base.substituteFile(ext, "A"));

    // Only the first A, named a1, is removed; a2 stays last.
    EXPECT_TRUE(base.removeFile("A"));
    EXPECT_EQ(ids(base), QStringList({"X", "B", "B", "A"}));
    EXPECT_EQ(base.entries[3].Name, "a2");
    EXPECT_FALSE(base.removeFile("Q"));
    EXPECT_TRUE(c.lines->isEmpty());
}

TEST(PacFile, DocumentHasTheTextFormOfQDom)
{
    // Without NV items every element has at most one attribute, so QDom's
    // own output is fixed and ours must equal it.
    RecordingLogger c;
    PacFile pac(c.logger);
    fill(pac);
    // Without NV items, NVBackup carries only its backup attribute, matching the expected tree
    // below.
    pac.nvItems.clear();
    // A CDATA end marker, both quote kinds and CR LF here, and every XML special in ProdName
    // below, must be escaped exactly as QDom escapes them.
    pac.entries[1].Description = "]]> \"quoted\" 'single'\r\n";
    pac.ProdName = "P&\"<>";

    QDomDocument doc;
    auto text = [&](QDomElement& parent, const char* tag, const QString& value) {
        QDomElement e = doc.createElement(tag);
        e.appendChild(doc.createTextNode(value));
        parent.appendChild(e);
    };
    // The expected tree fixes element names and order. Product holds SchemeName, FlashTypeID, Mode
    // and NVBackup; each File holds ID, IDAlias, Type, a Block of Base and Size, Flag, CheckFlag
    // and Description. ProdAlias, ProdVersion, Version and the NAND and OMA fields are absent, so
    // buildXml must not write them.
    QDomElement root = doc.createElement("BMAConfig");
    doc.appendChild(root);
    QDomElement list = doc.createElement("ProductList");
    root.appendChild(list);
    QDomElement product = doc.createElement("Product");
    product.setAttribute("name", pac.ProdName);
    list.appendChild(product);
    text(product, "SchemeName", pac.SchemeName);
    text(product, "FlashTypeID", "4");
    text(product, "Mode", "2");
    QDomElement nv = doc.createElement("NVBackup");
    nv.setAttribute("backup", "1");
    product.appendChild(nv);
    QDomElement schemes = doc.createElement("SchemeList");
    root.appendChild(schemes);
    QDomElement scheme = doc.createElement("Scheme");
    scheme.setAttribute("name", pac.SchemeName);
    schemes.appendChild(scheme);
    for (const PacFileEntry& e : pac.entries) {
        QDomElement file = doc.createElement("File");
        scheme.appendChild(file);
        text(file, "ID", e.ID);
        text(file, "IDAlias", e.IDAlias);
        text(file, "Type", e.Type);
        QDomElement block = doc.createElement("Block");
        file.appendChild(block);
        // Address and Size are written as lowercase hex with 0x: 0x80000000 for A's address, 0x0
        // for an unset size.
        text(block, "Base", formatString("0x%x", e.Address));
        text(block, "Size", formatString("0x%x", e.Size));
        text(file, "Flag", QString::number(e.Flag));
        // CheckFlag carries XmlCheck as 1 or 0.
        text(file, "CheckFlag", e.XmlCheck ? "1" : "0");
        text(file, "Description", e.Description);
    }
    // toString(1) is QDom's text with one-space indentation, and buildXml must produce exactly
    // that.
    EXPECT_EQ(QString::fromUtf8(pac.buildXml()).toStdString(), doc.toString(1).toStdString());
}

TEST(PacFile, DocumentDetailsWhenRead)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    pac.ProdName = "P";
    pac.entries = {entry("A", "a", "1")};
    // The document mixes unknown elements (Chips, RebootByAT), FlashTypeID 99, nonzero flags other
    // than 1, a File Flag of 77, an octal Base and a Size padded with blanks.
    const QByteArray xml =
        "<BMAConfig><ProductList><Product name=\"P\"><Chips><C/></Chips><RebootByAT>1</RebootByAT>"
        "<FlashTypeID>99</FlashTypeID><NVBackup backup=\"2\"><NVItem name=\"n\" backup=\"0\"><ID>0x10</ID>"
        "<BackupFlag use=\"3\"><NVFlag name=\"Replace\" check=\"0\"/><NVFlag name=\"Continue\" check=\"1\"/>"
        "</BackupFlag></NVItem></NVBackup></Product></ProductList><SchemeList><Scheme name=\"S\"><File>"
        "<ID>A</ID><Flag>77</Flag><Block><Base>010</Base><Size>\n 0X0\t</Size></Block><CheckFlag>2</CheckFlag>"
        "</File></Scheme></SchemeList></BMAConfig>";
    ASSERT_TRUE(pac.parseXml(xml)) << c.lines->join('\n').toStdString();
    // backup "2" reads as true: any nonzero value sets the flag.
    EXPECT_TRUE(pac.NvBackup);
    // FlashTypeID in the document leaves FlashType at 0.
    EXPECT_EQ(pac.FlashType, 0);
    ASSERT_EQ(pac.nvItems.size(), 1);
    EXPECT_EQ(pac.nvItems[0].ID, 0x10u);
    EXPECT_FALSE(pac.nvItems[0].Backup);
    EXPECT_TRUE(pac.nvItems[0].Use);
    EXPECT_FALSE(pac.nvItems[0].Replace);
    EXPECT_TRUE(pac.nvItems[0].Continue);
    // The File's Flag 77 is ignored, and the entry keeps the Flag 1 it was made with.
    EXPECT_EQ(pac.entries[0].Flag, 1u);
    // "010" is octal, so Base reads as 8; "\n 0X0\t" reads as 0 despite the blanks and the
    // uppercase prefix.
    EXPECT_EQ(pac.entries[0].Address, 8u);
    EXPECT_EQ(pac.entries[0].Size, 0u);
    // CheckFlag 2 sets XmlCheck, since any nonzero value counts.
    EXPECT_TRUE(pac.entries[0].XmlCheck);
    const QByteArray written = pac.buildXml();
    // Unknown elements are not carried into the written document, and Base 8 is written back in
    // hex as 0x8.
    EXPECT_FALSE(written.contains("Chips"));
    EXPECT_FALSE(written.contains("RebootByAT"));
    EXPECT_TRUE(written.contains("<Base>0x8</Base>"));
}

// Every number of the document is one whole number that fits 32 bits, or
// the package is refused naming the entry, line, column and element: a
// typo is never written back as 0. The column is where the element's start
// tag ends.
TEST(PacFile, DocumentNumbersAreWholeOrRefusedByPlace)
{
    // Slot indexes both the texts below and the got array read back, so both must follow this
    // order.
    enum Slot { NvBackup, NvItemBackup, NvId, Use, Base, Size, CheckFlag, kSlots };
    struct Case {
        Slot slot;
        const char* text;     // attributes with their name and quotes: empty leaves one out
        const char* message;  // null: read
        quint32 value;        // when read
    } cases[] = {
        {Base, "0x8012000G", "pac xml:5:13: invalid Base 0x8012000G, a number expected", 0},
        {Base, "0x100000000", "pac xml:5:13: invalid Base 0x100000000, a 32-bit number expected", 0},
        // An empty text reads as 0, as a missing attribute does; a sign and
        // blanks are read as the conversion reads them.
        {Base, "", nullptr, 0},
        {Base, " ", nullptr, 0},
        {Base, "0x80 00", "pac xml:5:13: invalid Base 0x80 00, a number expected", 0},
        {Base, "+0x10", nullptr, 0x10},
        {Base, "\t+0x10\t", nullptr, 0x10},
        {Base, "+-0x10", "pac xml:5:13: invalid Base +-0x10, a number expected", 0},
        {Base, "0x10h", "pac xml:5:13: invalid Base 0x10h, a number expected", 0},
        {Base, "-1", "pac xml:5:13: invalid Base -1, a number expected", 0},
        {Base, "\n 0X8012000 ", nullptr, 0x8012000},
        {Base, "0xFfFfFfFf", nullptr, 0xFFFFFFFF},
        {Base, "010", nullptr, 8},
        {Size, "1O", "pac xml:5:31: invalid Size 1O, a number expected", 0},
        {Size, "0x10000", nullptr, 0x10000},
        {NvId, "0x1G", "pac xml:3:32: invalid ID 0x1G, a number expected", 0},
        {NvId, "0xffffffff", nullptr, 0xFFFFFFFF},
        {NvBackup, "backup=\"yes\"", "pac xml:2:41: invalid NVBackup backup yes, a number expected", 0},
        {NvBackup, "backup=\"2\"", nullptr, 1},
        {NvBackup, "", nullptr, 0},
        {NvItemBackup, "backup=\"\"", nullptr, 0},
        {NvItemBackup, "backup=\" 1 \"", nullptr, 1},
        {NvItemBackup, "backup=\"+1\"", nullptr, 1},
        {NvItemBackup, "backup=\"1 // on\"", "pac xml:3:34: invalid NVItem backup 1 // on, a number expected", 0},
        {Use, "use=\"l\"", "pac xml:3:61: invalid BackupFlag use l, a number expected", 0},
        {Use, "use=\"0x1\"", "pac xml:3:63: invalid BackupFlag use 0x1, a number expected", 0},
        {Use, "use=\"4294967296\"", "pac xml:3:70: invalid BackupFlag use 4294967296, a 32-bit number expected", 0},
        {CheckFlag, "O", "pac xml:6:11: invalid CheckFlag O, a number expected", 0},
        {CheckFlag, "1", nullptr, 1},
        {CheckFlag, "", nullptr, 0},
        {CheckFlag, " +1 ", nullptr, 1},
    };
    for (const Case& c : cases) {
        // A valid default text for each slot; each case replaces exactly one, so a failure can
        // come only from that slot.
        QStringList texts = {"backup=\"1\"", "backup=\"1\"", "0x10", "use=\"1\"", "0x100", "0x200", "1"};
        texts[c.slot] = QString::fromUtf8(c.text);
        const QByteArray xml = QString("<BMAConfig><ProductList>\n"
                                       "<Product name=\"P\"><NVBackup %1>\n"
                                       "<NVItem name=\"n\" %2><ID>%3</ID><BackupFlag %4/></NVItem>\n"
                                       "</NVBackup></Product></ProductList><SchemeList><Scheme><File><ID>A</ID>\n"
                                       "<Block><Base>%5</Base><Size>%6</Size></Block>\n"
                                       "<CheckFlag>%7</CheckFlag></File></Scheme></SchemeList></BMAConfig>\n")
                                   .arg(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6])
                                   .toUtf8();
        RecordingLogger r;
        PacFile pac(r.logger);
        pac.ProdName = "P";
        pac.entries = {entry("A", "a", "1")};
        const bool read = pac.parseXml(xml);
        // A case with a message must fail and log exactly that text; a case without one must
        // succeed and log nothing.
        EXPECT_EQ(read, c.message == nullptr) << c.text;
        if (c.message) {
            EXPECT_EQ(r.joined().toStdString(), c.message) << c.text;
            continue;
        }
        ASSERT_EQ(pac.nvItems.size(), 1) << c.text;
        // Read results in Slot order, with bools as 0 or 1, so backup "2" compares as 1.
        const quint32 got[] = {pac.NvBackup, pac.nvItems[0].Backup, pac.nvItems[0].ID, pac.nvItems[0].Use,
                               pac.entries[0].Address, pac.entries[0].Size, pac.entries[0].XmlCheck};
        EXPECT_EQ(got[c.slot], c.value) << c.text;
        EXPECT_TRUE(r.lines->isEmpty()) << c.text;
    }
}

// Each "File" element finds its entry through an index of the entries by ID:
// reading m elements against n entries compares a few IDs per element and
// per entry, where a scan would compare up to n per element. A "File"
// element describes the first entry of its ID, and a later element of that
// ID overwrites the fields it sets.
TEST(PacFile, FileElementsFindTheirEntryInProportionToTheirNumber)
{
    struct Element {
        QString id;
        const char* field;   // the element's child besides its ID
        QString text;
    };
    struct Case {
        const char* what;
        QStringList ids;                 // of the entries
        QList<Element> elements;
        QStringList descriptions;        // of the entries after the read; empty: the read fails
        QStringList types;               // when not empty
    };
    // 2000 entries and 4000 elements would cost millions of comparisons by scanning, far above the
    // bound checked below.
    const int n = 2000;
    QStringList many;
    QList<Element> eachOnce, lastNamed, firstNamed;
    QStringList eachDescribed, lastDescribed, firstDescribed;
    for (int i = 0; i < n; ++i) {
        many << QString("E%1").arg(i);
        eachOnce.append({many.last(), "Description", QString("d%1").arg(i)});
        eachDescribed << QString("d%1").arg(i);
        lastDescribed << QString();
        firstDescribed << QString();
    }
    for (int k = 0; k < 2 * n; ++k) {
        lastNamed.append({many.last(), "Description", QString("d%1").arg(k)});
        firstNamed.append({many.first(), "Description", QString("d%1").arg(k)});
    }
    // Every one of the 2n elements names the last entry and overwrites its Description, so only
    // the final one, d3999, remains; every other entry stays empty.
    lastDescribed.last() = QString("d%1").arg(2 * n - 1);
    firstDescribed.first() = QString("d%1").arg(2 * n - 1);
    // In "repeated IDs", each element of ID A updates the first A, which ends with Description
    // "two" and Type "T" while the second A is untouched. "an ID of no entry" must fail.
    const Case cases[] = {
        {"each entry once", many, eachOnce, eachDescribed, {}},
        {"the last entry every time", many, lastNamed, lastDescribed, {}},
        {"the first entry every time", many, firstNamed, firstDescribed, {}},
        {"repeated IDs",
         {"A", "B", "A"},
         {{"A", "Description", "one"}, {"B", "Description", "b"}, {"A", "Description", "two"}, {"A", "Type", "T"}},
         {"two", "b", ""},
         {"T", "", ""}},
        {"an ID of no entry", {"A", "B"}, {{"A", "Type", "T"}, {"C", "Type", "T"}}, {}, {}},
    };
    for (const Case& c : cases) {
        QByteArray xml = "<BMAConfig><SchemeList><Scheme name=\"S\">";
        for (const Element& e : c.elements)
            xml += QString("<File><ID>%1</ID><%2>%3</%2></File>").arg(e.id, e.field, e.text).toUtf8();
        xml += "</Scheme></SchemeList></BMAConfig>";
        RecordingLogger r;
        PacFile pac(r.logger);
        for (const QString& id : c.ids)
            pac.entries.append(entry(id, id.toLower(), "x"));
        EXPECT_EQ(pac.parseXml(xml), !c.descriptions.isEmpty()) << c.what;
        // Only an ID of no entry is told, by its place in the document.
        EXPECT_EQ(*r.lines, c.descriptions.isEmpty()
                                ? QStringList{"pac xml:1:87: File ID C names no entry of the package"}
                                : QStringList())
            << c.what << ": " << r.joined().toStdString();
        // idComparisons() counts ID comparisons made while reading. The bound is 4 per entry plus
        // element: for 2000 entries and 4000 elements that is 24000, where scanning to the last
        // entry for every element would take 4000 × 2000 = 8,000,000.
        EXPECT_LE(pac.idComparisons(), quint64(4 * (c.ids.size() + c.elements.size()))) << c.what;
        if (c.descriptions.isEmpty())
            continue;
        QStringList descriptions, types;
        for (const PacFileEntry& e : pac.entries) {
            descriptions << e.Description;
            types << e.Type;
        }
        EXPECT_EQ(descriptions, c.descriptions) << c.what;
        if (!c.types.isEmpty())
            EXPECT_EQ(types, c.types) << c.what;
    }
}

// A package may hold many documents (entries of flag 2): all are read
// against one index of its entries, not one index each.
TEST(PacFile, ManyDocumentsShareOneIndexOfTheEntries)
{
    const int n = 1000;
    RecordingLogger r;
    PacFile pac(r.logger);
    pac.ProdName = "P";
    // Writing drops the first document for a fresh one made last.
    PacFileEntry old = entry("", "old.xml", "<BMAConfig/>");
    // Flag 2 marks a document entry, and the empty ID makes it look like a generated document, so
    // writing drops it.
    old.Flag = PacFile::kXmlFlag;
    pac.entries.append(old);
    for (int i = 0; i < n; ++i) {
        // Each entry's content is itself a document naming its own ID with Type t<i>, so every
        // entry is both described and a describer.
        PacFileEntry e = entry(QString("E%1").arg(i), QString("e%1.xml").arg(i),
                               QString("<BMAConfig><SchemeList><Scheme><File><ID>E%1</ID><Type>t%1</Type></File>"
                                       "</Scheme></SchemeList></BMAConfig>")
                                   .arg(i)
                                   .toUtf8());
        e.Flag = PacFile::kXmlFlag;
        pac.entries.append(e);
    }
    // The written document describes every entry again, with no Type: read
    // last, it clears what the entries' own documents set.
    const QByteArray bytes = pac.serialize();
    // parse reads all the documents, the n entries' own and the fresh one, against one shared
    // index.
    PacFile back(r.logger);
    ASSERT_TRUE(back.parse(bytes)) << r.joined().toStdString();
    // n entries plus the fresh document, since the stale one was dropped.
    ASSERT_EQ(back.entries.size(), n + 1);
    EXPECT_EQ(back.entries.first().Type, "");
    // Documents: n of one element each and one of n elements.
    EXPECT_LE(back.idComparisons(), quint64(4 * (n + 1 + 2 * n)));

    // Alone, each entry's own document sets its Type.
    pac.entries.removeLast();
    // The fresh document that serialize appended to pac.entries was removed above, so own holds
    // only the n entries.
    PacFile own(r.logger);
    own.entries = pac.entries;
    for (const PacFileEntry& e : pac.entries)
        ASSERT_TRUE(own.parseXml(e.content));
    // With no later document to clear it, E999 keeps the Type t999 from its own document.
    EXPECT_EQ(own.entries.last().Type, QString("t%1").arg(n - 1));
}

TEST(PacFile, LongAndUnwritableTextsStillReadBack)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    pac.ProdName = QString(300, 'p');
    pac.Version = QString(40, 'v');
    pac.ProdAlias = QString(150, 'a');
    // The second ID holds the control character \x01.
    pac.entries = {entry(QString(300, 'i'), QString(300, 'n'), "1"), entry(QString("c\x01tl"), "c", "2")};
    const QByteArray bytes = pac.serialize();
    PacFile back(c.logger);
    ASSERT_TRUE(back.parse(bytes)) << c.lines->join('\n').toStdString();
    // Header text fields are cut to fixed lengths: 255 for ProdName, IDs and names, 23 for Version
    // and 99 for ProdAlias. The control character is dropped, so "c\x01tl" reads back as "ctl".
    EXPECT_EQ(back.ProdName, QString(255, 'p'));
    EXPECT_EQ(back.Version, QString(23, 'v'));
    EXPECT_EQ(back.ProdAlias, QString(99, 'a'));
    EXPECT_EQ(ids(back), QStringList({QString(255, 'i'), "ctl", ""}));
    EXPECT_EQ(back.entries[0].Name, QString(255, 'n'));
    // The document's name comes from the 300-character ProdName and is also cut to 255, losing its
    // ".xml".
    EXPECT_EQ(back.entries.last().Name, QString(255, 'p'));
}

TEST(PacFile, SaveReportsWhereItCannotWrite)
{
    RecordingLogger c;
    PacFile pac(c.logger);
    QTemporaryDir dir;
    // "missing" does not exist under the temporary directory, so opening the file fails.
    const QString path = dir.filePath("missing/out.pac");
    EXPECT_FALSE(pac.save(path));
    // The message names the path and the reason, in lower case.
    EXPECT_EQ(*c.lines, QStringList({"failed to open " + path + " for write: no such file or directory"}));
}

TEST(PacFile, ReadWithoutContentsKeepsOnlyTheDocument)
{
    // A package larger than one read piece: the check runs over pieces, and
    // without contents only the XML entry keeps its bytes.
    RecordingLogger c;
    PacFile pac(c.logger);
    fill(pac);
    // 5 MiB of content. The linear congruential sequence keeps only its top byte, so a 64-byte run
    // from the middle is expected to occur once, which the damage step below relies on.
    QByteArray big(5 << 20, '\0');
    quint32 x = 1;
    for (char& b : big) {
        x = x * 1664525u + 1013904223u;
        b = char(x >> 24);
    }
    // BIG goes second, so the entries after it sit beyond 5 MiB in the file.
    pac.entries.insert(1, entry("BIG", "big.bin", big));
    QTemporaryDir dir;
    const QString path = dir.filePath("p.pac");
    ASSERT_TRUE(pac.save(path));

    PacFile full(c.logger);
    ASSERT_TRUE(full.load(path));
    PacFile info(c.logger);
    // Without contents, load keeps every record but reads bytes only for flag-2 entries.
    ASSERT_TRUE(info.load(path, false)) << c.lines->join('\n').toStdString();
    ASSERT_EQ(ids(info), ids(full));
    for (int i = 0; i < info.entries.size(); ++i) {
        const PacFileEntry& e = info.entries[i];
        // dataSize comes from the record, so it equals the real content size in both modes.
        EXPECT_EQ(e.dataSize, quint32(full.entries[i].content.size())) << i;
        EXPECT_EQ(full.entries[i].dataSize, e.dataSize) << i;
        if (e.Flag == PacFile::kXmlFlag)
            EXPECT_EQ(e.content, full.entries[i].content);
        else
            EXPECT_TRUE(e.content.isEmpty()) << i;
    }
    EXPECT_EQ(info.findFile("BIG").content, QByteArray());
    EXPECT_EQ(full.findFile("BIG").content, big);
    // The document still keeps its bytes and is parsed, so scheme and NV fields are filled.
    EXPECT_EQ(info.SchemeName, "SCH");
    EXPECT_EQ(info.nvItems.size(), 2);
    EXPECT_TRUE(c.lines->isEmpty());

    // The printed content size is the record's, with or without contents.
    auto sizesPrinted = [](const PacFile& p, std::shared_ptr<QStringList>& lines) {
        p.print();
        return lines->filter("ContentSize");
    };
    RecordingLogger printedFull, printedInfo;
    PacFile fullPrinted(printedFull.logger), infoPrinted(printedInfo.logger);
    ASSERT_TRUE(fullPrinted.load(path) && infoPrinted.load(path, false));
    EXPECT_EQ(sizesPrinted(infoPrinted, printedInfo.lines), sizesPrinted(fullPrinted, printedFull.lines));
    // 0x500000 is BIG's 5 << 20 bytes, printed from the record although the content was never
    // read.
    EXPECT_TRUE(printedInfo.lines->contains("  ContentSize:  0x500000"));

    // A damaged byte past the first piece fails the check either way.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // Finds, inside the file, the 64 bytes taken 4 MiB + 100 into BIG; the assert places them past
    // the file's first 4 MiB.
    const int at = bytes.indexOf(big.mid((4 << 20) + 100, 64));
    ASSERT_GT(at, 4 << 20);
    // Flips one bit there; writing the whole buffer back from offset 0 keeps the file size
    // unchanged.
    bytes[at] = char(bytes[at] ^ 0x10);
    f.seek(0);
    f.write(bytes);
    f.close();
    for (bool withContents : {true, false}) {
        RecordingLogger bad;
        PacFile damaged(bad.logger);
        // Both modes check the body, so both fail and log two lines: the CRC mismatch with its
        // offset, then "invalid pac crc2".
        EXPECT_FALSE(damaged.load(path, withContents));
        ASSERT_EQ(bad.lines->size(), 2) << withContents;
        EXPECT_TRUE(bad.lines->first().startsWith(path + ": offset 2122: body CRC 0x")) << withContents;
        EXPECT_EQ(bad.lines->last(), "invalid pac crc2") << withContents;
    }
}

// Read without contents, a package still saves, merges and dumps the same
// bytes as one read whole: the contents are copied from the files it was
// read from, and the body check is written after them.
TEST(PacFile, ContentsCopiedFromTheFileGiveTheSameBytes)
{
    RecordingLogger c;
    QTemporaryDir dir;
    PacFile made(c.logger);
    fill(made);
    QByteArray big(300000, '\0');
    // A non-constant pattern of (i*131)>>3 cut to a byte, so misplaced bytes would show up.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((i * 131) >> 3);
    made.entries.insert(1, entry("BIG", "big.bin", big));
    const QString base = dir.filePath("base.pac");
    ASSERT_TRUE(made.save(base));
    PacFile other(c.logger);
    other.ProdName = "EXT";
    other.entries = {entry("X", "x.bin", "ext bytes")};
    const QString ext = dir.filePath("ext.pac");
    ASSERT_TRUE(other.save(ext));

    // Loads base and ext, removes A, copies X from ext before B and saves. Without contents, the
    // saved bytes must be copied from both source files.
    auto edited = [&](bool withContents, const QString& out) {
        PacFile a(c.logger), b(c.logger);
        EXPECT_TRUE(a.load(base, withContents) && b.load(ext, withContents));
        EXPECT_TRUE(a.removeFile("A"));
        EXPECT_TRUE(a.copyFileBefore(b, "X", "B"));
        EXPECT_TRUE(a.save(out));
        QFile f(out);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    };
    const QByteArray whole = edited(true, dir.filePath("whole.pac"));
    const QByteArray copied = edited(false, dir.filePath("copied.pac"));
    ASSERT_FALSE(whole.isEmpty());
    // Both modes must write identical files.
    EXPECT_EQ(copied, whole);
    PacFile back(c.logger);
    ASSERT_TRUE(back.load(dir.filePath("copied.pac")));
    // A is gone, X sits before B, and the regenerated document is last.
    EXPECT_EQ(ids(back), QStringList({"BIG", "X", "B", "E", ""}));
    EXPECT_EQ(back.findFile("BIG").content, big);

    PacFile lazy(c.logger);
    ASSERT_TRUE(lazy.load(base, false));
    // contentOf reads a lazily loaded entry's bytes from its package file.
    EXPECT_EQ(lazy.contentOf(lazy.findFile("BIG")), big);
    // A package loaded without contents serializes to the same bytes as the package it was saved
    // from.
    EXPECT_EQ(lazy.serialize(), made.serialize());
    // Entry contents are written to files named by each entry's Name, so out/big.bin must hold
    // BIG's bytes.
    ASSERT_TRUE(lazy.dumpToDirectory(dir.filePath("out")));
    QFile dumped(dir.filePath("out/big.bin"));
    ASSERT_TRUE(dumped.open(QIODevice::ReadOnly));
    EXPECT_EQ(dumped.readAll(), big);
    EXPECT_TRUE(c.lines->isEmpty()) << c.lines->join('\n').toStdString();
}

// Entries at odd places in the file, read with their contents, without,
// and copied from the file later: every read lands line to line with it.
TEST(PacFile, ReadsOfThePackageLandLineToLine)
{
    RecordingLogger c;
    QTemporaryDir dir;
    PacFile made(c.logger);
    fill(made);
    // 333 bytes pushes every later entry to an odd offset in the file.
    made.entries.insert(1, entry("ODD", "odd.bin", QByteArray(333, 'o')));
    // Past two chunks, so that one lies wholly in it and is read straight in.
    made.entries.insert(2, entry("BIG", "big.bin", QByteArray((9 << 20) + 17, 'g')));
    const QString path = dir.filePath("p.pac");
    ASSERT_TRUE(made.save(path));
    for (bool withContents : {true, false}) {
        SCOPED_TRACE(withContents);
        // places lives for this iteration only, holding what ReadPlaces reports for the load and
        // dump below.
        ReadPlaces places;
        PacFile pac(c.logger);
        ASSERT_TRUE(pac.load(path, withContents));
        ASSERT_TRUE(pac.dumpToDirectory(dir.filePath(withContents ? "whole" : "lazy")));
        // At least four reports are expected, and none in misplaced().
        EXPECT_GE(places.all().size(), 4u);
        EXPECT_TRUE(places.misplaced().isEmpty()) << places.misplaced().join('\n').toStdString();
    }
    QFile dumped(dir.filePath("lazy/big.bin"));
    ASSERT_TRUE(dumped.open(QIODevice::ReadOnly));
    // big.bin, dumped lazily by copying from the package file, matches byte for byte.
    EXPECT_EQ(dumped.readAll(), QByteArray((9 << 20) + 17, 'g'));
    EXPECT_TRUE(c.lines->isEmpty()) << c.lines->join('\n').toStdString();
}

// A package file that changes between reading and copying must not give
// bytes the check never saw: the copy fails and nothing is written.
TEST(PacFile, PackageFileChangedWhileInUse)
{
    RecordingLogger c;
    QTemporaryDir dir;
    PacFile made(c.logger);
    fill(made);
    const QString path = dir.filePath("p.pac");
    ASSERT_TRUE(made.save(path));
    PacFile lazy(c.logger);
    // Loaded without contents, so any later write must copy from path.
    ASSERT_TRUE(lazy.load(path, false));
    {
        // The block closes f, so the appended byte is on disk before saving.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    // The change is detected: save fails without creating out.pac, the dump writes no b.bin, and
    // serialize returns empty bytes.
    EXPECT_FALSE(lazy.save(dir.filePath("out.pac")));
    EXPECT_FALSE(QFile::exists(dir.filePath("out.pac")));
    EXPECT_FALSE(lazy.dumpToDirectory(dir.filePath("d")));
    EXPECT_FALSE(QFile::exists(dir.filePath("d/b.bin")));
    EXPECT_TRUE(lazy.serialize().isEmpty());
    ASSERT_FALSE(c.lines->isEmpty());
    // The first log line reports the change.
    EXPECT_EQ(c.lines->first(), "pac file changed while in use");
}
