// The CMSIS-SVD document's structure and the text dump of the model.
#include "ExpressionEvaluator.h"
#include "HwdescTestSupport.h"

#include <QDomDocument>
#include <QTextStream>

namespace {

// Fixture whose generate() turns an archive body into SVD on disk and parses it back into doc, so
// each test checks the written XML rather than the in-memory model.
class Svd : public HwdescTest
{
protected:
    // Returns the parsed <device> root. If loading fails it records a failure and returns a null
    // element, so the caller's checks fail instead of crashing. Later steps use EXPECT, so a
    // failed write or parse also ends in a null root rather than stopping the test.
    QDomElement generate(const QByteArray& body)
    {
        if (!loadArchive(body)) {
            ADD_FAILURE() << messages().toStdString();
            return QDomElement();
        }
        const QString file = path("out.svd");
        EXPECT_TRUE(model->generateSvd(file)) << messages().toStdString();
        QFile in(file);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        EXPECT_TRUE(doc.setContent(&in));
        return doc.documentElement();
    }

    // Held as a member so the whole parsed tree outlives generate();
    // InstancesAreTopLevelPeripheralsOnly searches every element of it, not just the root.
    QDomDocument doc;
};

// Text of the first direct child with that tag. A missing child gives a null element, whose text
// is empty, so absent tags compare as "".
QString text(const QDomElement& parent, const QString& tag)
{
    return parent.firstChildElement(tag).text();
}

// Direct child tags in document order, with duplicates kept, so a comparison checks both which
// elements appear and their exact sequence.
QStringList childTags(const QDomElement& e)
{
    QStringList out;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        out << c.tagName();
    return out;
}

// Only direct children with the given tag; nested elements of the same name, such as registers
// inside a cluster, are not collected.
QList<QDomElement> children(const QDomElement& e, const QString& tag)
{
    QList<QDomElement> out;
    for (QDomElement c = e.firstChildElement(tag); !c.isNull(); c = c.nextSiblingElement(tag))
        out << c;
    return out;
}

// The body declares no instance, so this checks the fixed header and an empty peripherals list.
TEST_F(Svd, DeviceHeaderIsFixed)
{
    const QDomElement device = generate("<var name=\"v\" value=\"1\"/>");
    EXPECT_EQ(device.tagName(), "device");
    EXPECT_EQ(device.attribute("schemaVersion"), "1.3");
    EXPECT_EQ(device.attribute("xmlns:xs"), "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_EQ(device.attribute("xs:noNamespaceSchemaLocation"), "CMSIS-SVD.xsd");
    // The whole list is compared, so a reordered, missing or extra header element fails the test.
    EXPECT_EQ(childTags(device),
              QStringList({"vendor", "vendorID", "name", "series", "version", "description", "cpu",
                           "headerSystemFilename", "headerDefinitionsPrefix", "addressUnitBits", "width", "size",
                           "access", "resetValue", "resetMask", "peripherals"}));
    EXPECT_EQ(text(device, "vendor"), "ZORMEC");
    EXPECT_EQ(text(device, "name"), "ZMC7120");
    EXPECT_EQ(text(device, "headerSystemFilename"), "sysyem_7120");
    EXPECT_EQ(text(device, "headerDefinitionsPrefix"), "HWP_");
    EXPECT_EQ(text(device, "resetMask"), "0xFFFFFFFF");
    EXPECT_EQ(childTags(device.firstChildElement("cpu")),
              QStringList({"name", "revision", "endian", "mpuPresent", "fpuPresent", "nvicPrioBits",
                           "vendorSystickConfig"}));
    // No instances: an empty peripherals element.
    EXPECT_TRUE(device.firstChildElement("peripherals").firstChild().isNull());
}

// Two instances of one module plus an instance of an empty module, to see which peripherals carry
// their own registers.
TEST_F(Svd, LaterInstancesDeriveFromTheFirst)
{
    const QDomElement device = generate(
        "<module name=\"uart\"><reg name=\"ctrl\"/><reg16 name=\"st\"/></module><module name=\"empty\"/>"
        "<instance name=\"uart0\" type=\"uart\" address=\"0x40001000\"/>"
        "<instance name=\"uart1\" type=\"uart\" address=\"0x40002000\"/>"
        "<instance name=\"e0\" type=\"empty\" address=\"0\"/>");
    const QList<QDomElement> peripherals = children(device.firstChildElement("peripherals"), "peripheral");
    ASSERT_EQ(peripherals.size(), 3);
    const QDomElement u0 = peripherals[0];
    EXPECT_EQ(childTags(u0), QStringList({"name", "version", "baseAddress", "addressBlock", "registers"}));
    EXPECT_EQ(text(u0, "name"), "UART0");
    EXPECT_EQ(text(u0, "baseAddress"), "0x40001000");
    const QDomElement block = u0.firstChildElement("addressBlock");
    EXPECT_EQ(childTags(block), QStringList({"offset", "size", "usage"}));
    // reg (4 bytes) plus reg16 (2 bytes) gives a 6-byte block, written in hex.
    EXPECT_EQ(text(block, "size"), "0x6");
    EXPECT_EQ(text(block, "usage"), "registers");
    EXPECT_FALSE(u0.hasAttribute("derivedFrom"));

    const QDomElement u1 = peripherals[1];
    EXPECT_EQ(u1.attribute("derivedFrom"), "UART0");
    // The derived peripheral has no registers element and takes them from UART0; only its name and
    // base address differ.
    EXPECT_EQ(childTags(u1), QStringList({"name", "version", "baseAddress", "addressBlock"}));
    EXPECT_EQ(text(u1, "baseAddress"), "0x40002000");

    // The empty module yields no registers element and a zero-sized block.
    EXPECT_EQ(childTags(peripherals[2]), QStringList({"name", "version", "baseAddress", "addressBlock"}));
    EXPECT_EQ(text(peripherals[2].firstChildElement("addressBlock"), "size"), "0x0");
}

// Expected offsets: a 0, b 4, c 8, d 0xc, arr 0x10 (4×4 bytes to 0x20), the 32-bit hole to 0x24,
// mem to 0x28, struct s at 0x28 (x, y, 2-byte hole = 4 bytes), then t at 0x2c. The var and enum
// produce nothing.
TEST_F(Svd, RegistersArraysFieldsAndClusters)
{
    const QDomElement device = generate(
        "<module name=\"m\"><var name=\"v\" value=\"1\"/><enum name=\"e\"/><reg name=\"a\"/><reg name=\"b\"/>"
        "<reg name=\"c\"/><reg name=\"d\"/><reg name=\"arr\" count=\"4\"><bits name=\"lo\" pos=\"3:0\"/>"
        "<bits name=\"hi\" pos=\"31:28\"/><bitgroup name=\"g\"><entry ref=\"lo\"/></bitgroup></reg>"
        "<hole size=\"32\"/><memory name=\"mem\" size=\"4\"/>"
        "<struct name=\"s\"><reg8 name=\"x\"/><reg8 name=\"y\"/><hole size=\"16\"/></struct>"
        "<struct name=\"t\" count=\"2\"><reg name=\"z\"/></struct></module>"
        "<instance name=\"m0\" type=\"m\" address=\"0x100\"/>");
    const QDomElement registers = device.firstChildElement("peripherals").firstChildElement("peripheral")
                                      .firstChildElement("registers");
    // Five registers (a to d and arr) followed by the two structs as clusters; the hole and the
    // memory leave no element.
    EXPECT_EQ(childTags(registers), QStringList({"register", "register", "register", "register", "register",
                                                 "cluster", "cluster"}));
    const QList<QDomElement> regs = children(registers, "register");
    EXPECT_EQ(childTags(regs[0]), QStringList({"name", "addressOffset", "size"}));
    EXPECT_EQ(text(regs[3], "addressOffset"), "0xc");
    const QDomElement arr = regs[4];
    EXPECT_EQ(childTags(arr), QStringList({"dim", "dimIncrement", "name", "addressOffset", "size", "fields"}));
    EXPECT_EQ(text(arr, "dim"), "4");
    EXPECT_EQ(text(arr, "dimIncrement"), "4");
    EXPECT_EQ(text(arr, "name"), "ARR[%s]");
    EXPECT_EQ(text(arr, "addressOffset"), "0x10");
    // Register size is in bits, unlike the byte size in hex of addressBlock.
    EXPECT_EQ(text(arr, "size"), "32");
    // Only the fields: no entries for the gaps or the group.
    const QList<QDomElement> fields = children(arr.firstChildElement("fields"), "field");
    ASSERT_EQ(fields.size(), 2);
    // A pos of "31:28" becomes lsb 28 and msb 31, with no bitRange or bitWidth form.
    EXPECT_EQ(childTags(fields[1]), QStringList({"name", "lsb", "msb"}));
    EXPECT_EQ(text(fields[1], "name"), "HI");
    EXPECT_EQ(text(fields[1], "lsb"), "28");
    EXPECT_EQ(text(fields[1], "msb"), "31");

    const QList<QDomElement> clusters = children(registers, "cluster");
    // Without a count the cluster has no dim or dimIncrement; the struct's hole adds no register.
    EXPECT_EQ(childTags(clusters[0]), QStringList({"name", "description", "addressOffset", "register", "register"}));
    EXPECT_EQ(text(clusters[0], "name"), "S");
    EXPECT_EQ(text(clusters[0], "addressOffset"), "0x28");
    const QList<QDomElement> inner = children(clusters[0], "register");
    // Offsets inside a cluster count from the cluster's start, so y is at 0x1, not 0x29.
    EXPECT_EQ(text(inner[1], "addressOffset"), "0x1");   // within the struct
    EXPECT_EQ(text(inner[1], "size"), "8");
    EXPECT_EQ(childTags(clusters[1]), QStringList({"dim", "dimIncrement", "name", "description", "addressOffset", "register"}));
    EXPECT_EQ(text(clusters[1], "name"), "T[%s]");
    EXPECT_EQ(text(clusters[1], "dimIncrement"), "4");
    // The cluster starts after s (0x28 + 4). Its step of 4 is the size of one z register.
    EXPECT_EQ(text(clusters[1], "addressOffset"), "0x2c");
}

TEST_F(Svd, FailuresLeaveNoFile)
{
    ASSERT_TRUE(loadArchive("<module name=\"m\"><reg name=\"r\" count=\"2\"/></module>"
                            "<instance name=\"i\" type=\"m\" address=\"0\"/>"));
    // The directory does not exist, so opening the file for writing fails.
    const QString absentDir = path("no/such/dir/out.svd");
    EXPECT_FALSE(model->generateSvd(absentDir));
    // The failure is reported once, naming the full path and the OS reason.
    EXPECT_EQ(*lines, QStringList({"failed to open " + absentDir + " for write: no such file or directory"}));

    // An array without its register (no reader or tweak makes one) fails
    // without a message, and an earlier file of that name stays as it was.
    lines->clear();
    // Removing the array's only child register builds a model that no reader produces. The caller
    // deletes what takeFirst hands back.
    DevDescEntity* array = model->findByPath({"m", "r"});
    ASSERT_TRUE(array && array->toArray());
    delete array->children.takeFirst();
    const QString file = path("kept.svd");
    // Pre-existing content, so the test can show that a failed generation leaves the file as it
    // was.
    ASSERT_TRUE(writeText(file, "old"));
    EXPECT_FALSE(model->generateSvd(file));
    EXPECT_TRUE(lines->isEmpty());
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), QByteArray("old"));
}

// Every instance is a peripheral of the device, also one declared inside a
// module or struct; nothing nests a peripheral.
TEST_F(Svd, InstancesAreTopLevelPeripheralsOnly)
{
    // One uart instance sits directly in module top, another inside struct s of top, and t0
    // instantiates top.
    const QDomElement device = generate(
        "<module name=\"uart\"><reg name=\"r\"/></module>"
        "<module name=\"top\"><instance name=\"inner\" type=\"uart\" address=\"0x100\"/><reg name=\"t\"/>"
        "<struct name=\"s\"><reg name=\"x\"/><instance name=\"deep\" type=\"uart\" address=\"0x200\"/></struct></module>"
        "<instance name=\"t0\" type=\"top\" address=\"0x1000\"/>");
    const QDomElement peripherals = device.firstChildElement("peripherals");
    const QList<QDomElement> list = children(peripherals, "peripheral");
    ASSERT_EQ(list.size(), 3);
    // In this case the nested instances come before t0, and inner is first of the two uart
    // instances, so it keeps the registers.
    EXPECT_EQ(text(list[0], "name"), "INNER");
    EXPECT_EQ(childTags(list[0].firstChildElement("registers")), QStringList({"register"}));
    EXPECT_EQ(list[1].attribute("derivedFrom"), "INNER");
    // The nested instance's base address is its own address attribute, not added to t0's 0x1000.
    EXPECT_EQ(text(list[1], "baseAddress"), "0x00000200");
    const QDomElement top = list[2].firstChildElement("registers");
    // Inside top, the nested instances give no registers or clusters; only t and struct s remain,
    // and s keeps only x.
    EXPECT_EQ(childTags(top), QStringList({"register", "cluster"}));
    EXPECT_EQ(childTags(top.firstChildElement("cluster")), QStringList({"name", "description", "addressOffset", "register"}));
    // Counting across the whole document shows that no peripheral is nested inside another.
    EXPECT_EQ(doc.elementsByTagName("peripheral").size(), 3);
}

TEST_F(Svd, RegistersOnlyWhereThereAreAny)
{
    // gap holds only a hole, a memory and a var. host holds only an instance. hollow holds a
    // struct containing only a hole.
    const QDomElement device = generate(
        "<module name=\"gap\"><hole/><memory name=\"m\" size=\"4\"/><var name=\"v\" value=\"1\"/></module>"
        "<module name=\"host\"><instance name=\"g0\" type=\"gap\" address=\"0\"/></module>"
        "<module name=\"hollow\"><struct name=\"s\"><hole/></struct></module>"
        "<instance name=\"h0\" type=\"host\" address=\"0x10\"/><instance name=\"w0\" type=\"hollow\" address=\"0x20\"/>");
    const QList<QDomElement> list = children(device.firstChildElement("peripherals"), "peripheral");
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(childTags(list[0]), QStringList({"name", "version", "baseAddress", "addressBlock"}));
    // The block is 8 bytes: memory m takes 4, so the hole with no size takes the other 4.
    EXPECT_EQ(text(list[0].firstChildElement("addressBlock"), "size"), "0x8");
    // host contains nothing but the nested instance g0, so its peripheral has no registers
    // element.
    EXPECT_EQ(childTags(list[1]), QStringList({"name", "version", "baseAddress", "addressBlock"}));
    // A cluster may be empty; registers may not.
    EXPECT_EQ(childTags(list[2].firstChildElement("registers")), QStringList({"cluster"}));
}

TEST_F(Svd, NamesAreValidIdentifiers)
{
    // Names that start with a digit, plus bits split with cut, to check how emitted names are made
    // legal.
    const QDomElement device = generate(
        "<module name=\"m\"><reg name=\"1st\"><bits name=\"d\" pos=\"3:0\" cut=\"2\"/></reg>"
        "<struct name=\"2s\" count=\"2\"><reg name=\"3r\" count=\"2\"/></struct></module>"
        "<instance name=\"4u\" type=\"m\" address=\"0\"/><instance name=\"u5\" type=\"m\" address=\"0x100\"/>");
    const QList<QDomElement> list = children(device.firstChildElement("peripherals"), "peripheral");
    ASSERT_EQ(list.size(), 2);
    // A leading digit gets an underscore prefix, and the name is upper-cased like any other.
    EXPECT_EQ(text(list[0], "name"), "_4U");
    // derivedFrom uses the adjusted name of the first instance, not the declared "4u".
    EXPECT_EQ(list[1].attribute("derivedFrom"), "_4U");
    const QDomElement registers = list[0].firstChildElement("registers");
    const QDomElement reg = registers.firstChildElement("register");
    EXPECT_EQ(text(reg, "name"), "_1ST");
    QStringList fields;
    for (const QDomElement& f : children(reg.firstChildElement("fields"), "field"))
        fields << text(f, "name");
    // The cut field comes out as two fields whose names are digits, each given the same underscore
    // prefix.
    EXPECT_EQ(fields, QStringList({"_0", "_1"}));
    const QDomElement cluster = registers.firstChildElement("cluster");
    // Prefixing is applied before the array suffix, on clusters and registers alike.
    EXPECT_EQ(text(cluster, "name"), "_2S[%s]");
    EXPECT_EQ(text(cluster.firstChildElement("register"), "name"), "_3R[%s]");
}

using Dump = HwdescTest;

// Dumps a model covering each entity kind, in one archive given a relative path.
TEST_F(Dump, OneLinePerEntityIndentedByDepth)
{
    ASSERT_TRUE(load("<chip>\n<archive relative=\"dir/regs.xml\">\n"
                     "<var name=\"V\" value=\"16\"/><enum name=\"E\"><entry name=\"A\" value=\"16\"/><bound name=\"N\"/></enum>"
                     "<module name=\"Blk\" category=\"Cat\"><reg16 name=\"r\"><bits name=\"f\" pos=\"7:4\">"
                     "<options><option name=\"o\" value=\"2\"/></options></bits>"
                     "<bits name=\"g1\" pos=\"9\"/><bitgroup name=\"G\"><entry ref=\"f\"/><entry ref=\"g1\"/></bitgroup></reg16>"
                     "<ireg name=\"i\" count=\"2\"/><struct name=\"S\"><reg8 name=\"b\"/></struct><hole size=\"16\"/>"
                     "<memory name=\"M\" size=\"8\"/></module>"
                     "<instance name=\"blk0\" type=\"blk\" address=\"0x1000\"/>\n"
                     "</archive>\n</chip>\n"))
        << messages().toStdString();
    QString text;
    QTextStream out(&text);
    model->dumpModel(out);
    out.flush();
    // Traced sizes: r at 0 (2 bytes), array i at 2 (two 1-byte regs), S at 4 (1), the 16-bit hole
    // at 5 (2), M at 7 (8), total 15, which the instance line repeats as 0x0000000f. The bound N
    // is one more than entry A. Bitholes fill 3:0, 8:8 and 15:10 around f and g1 up to the 16-bit
    // width. The instance type "blk" resolves to module Blk.
    EXPECT_EQ(text,
              "V: 16\nA: 16\nN: 17\n"
              "archives\n"
              "  archive: regs dir/regs.xml\n"
              "    var: V 0x00000010\n"
              "    enum: E\n"
              "      enum entry: A 16\n"
              "      enum bound: N 17\n"
              "    module: Blk Cat (0/15)\n"
              "      reg (1): r (0/2)\n"
              "        group: G\n"
              "          f\n"
              "          g1\n"
              "        bithole: 3:0\n"
              "        bits: f 7:4\n"
              "          option: o 2\n"
              "        bithole: 8:8\n"
              "        bits: g1 9:9\n"
              "        bithole: 15:10\n"
              "      array: i 2 (2/2)\n"
              "        reg (3): i (0/1)\n"
              "      struct: S (4/1)\n"
              "        reg (2): b (0/1)\n"
              "      hole: 16 bits (5/2)\n"
              "      memory: M 8 bytes (7/8)\n"
              "    instance: blk0 Blk 0x00001000 0x0000000f\n");
}

}  // namespace
