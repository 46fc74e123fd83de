// C headers: the name forms, the file frame, and the text each kind of
// entity writes.
#include "Command.h"
#include "HwdescTestSupport.h"

#include <QDir>

namespace {

class Header : public HwdescTest
{
protected:
    // Loads one archive "a" holding `body` and returns its header text.
    QString header(const QByteArray& body)
    {
        if (!loadArchive(body)) {
            ADD_FAILURE() << messages().toStdString();
            return QString();
        }
        const QString out = path("out");
        if (!model->generateHeaders(out)) {
            ADD_FAILURE() << messages().toStdString();
            return QString();
        }
        QFile file(out + "/a.h");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromLocal8Bit(file.readAll());
    }

    // The text between the frame's comment line and "#endif".
    QString body(const QByteArray& xml)
    {
        const QString text = header(xml);
        const QString marker = "Don't edit it manually!\n\n";
        const int from = text.indexOf(marker);
        const int to = text.lastIndexOf("#endif // ");
        if (from < 0 || to < 0)
            return text;
        return text.mid(from + marker.size(), to - from - marker.size());
    }
};

} // namespace

TEST(HeaderNames, TypeNameLowerCamelAndAccess)
{
    const struct { const char* in; const char* type; const char* camel; } cases[] = {
        {"uart", "UART_T", "uart"},         {"Dma_T", "DMA_T", "dmaT"},
        {"dma_t", "DMA_T_T", "dmaT"},       {"REG_CTRL", "REG_CTRL_T", "regCtrl"},
        {"RegCtrl", "REGCTRL_T", "regCtrl"}, {"UART1", "UART1_T", "uart1"},
        {"uart_0", "UART_0_T", "uart0"},     {"__a__b", "__A__B_T", "aB"},
        {"", "_T", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(typeName(c.in), QString(c.type)) << c.in;
        EXPECT_EQ(toLowerCamel(c.in), QString(c.camel)) << c.in;
    }
    EXPECT_EQ(accessComment(0), ", read only");
    EXPECT_EQ(accessComment(1), "");
    EXPECT_EQ(accessComment(2), ", write set");
    EXPECT_EQ(accessComment(3), ", write clear");
    EXPECT_EQ(accessComment(9), "");
}

using HeaderGen = Header;

TEST_F(HeaderGen, FrameAroundTheSections)
{
    const QString text = header("<var name=\"v\" value=\"1\"/>");
    const QStringList parts = text.split("\n");
    // Eleven comment lines, an empty line, the guard.
    ASSERT_GT(parts.size(), 16);
    EXPECT_TRUE(parts[0].startsWith("/*"));
    EXPECT_EQ(parts[10], " */");
    EXPECT_EQ(parts[11], "");
    const QString rest = parts.mid(12).join("\n");
    EXPECT_EQ(rest, QString("#ifndef _A_H_\n#define _A_H_\n\n// Auto generated (%1). Don't edit it manually!\n\n"
                            "#define V (1)\n\n\n\n\n\n#endif // _A_H_\n")
                        .arg(buildVersion()));
    EXPECT_FALSE(text.contains('\r'));
}

TEST_F(HeaderGen, ConstantsPrintSmallValuesInDecimal)
{
    EXPECT_EQ(body("<var name=\"small\" value=\"4095\"/><var name=\"big\" value=\"4096\"/>"
                   "<enum name=\"e\"><entry name=\"a\" value=\"4095\"/><entry name=\"b\"/><bound name=\"n\"/></enum>"
                   "<enum name=\"bounds_only\"><bound name=\"lo\"/></enum>"
                   "<var name=\"neg\" value=\"-1\"/>"),
              "#define SMALL (4095)\n#define BIG (0x1000)\n#define N (0x1001)\n#define LO (0)\n#define NEG (0xffffffff)\n\n"
              "typedef enum\n{\nA = 4095,\nB = 0x1000,\n} E_T;\n\n\n\n\n\n");
}

TEST_F(HeaderGen, ModuleWithoutInstances)
{
    EXPECT_EQ(body("<module name=\"blk\"><reg name=\"r\"/><reg8 name=\"b\" count=\"3\"/><memory name=\"Buf\" size=\"8\"/></module>"),
              "\n\n\ntypedef volatile struct\n{\nuint32_t r; // 0x00000000\nuint8_t b[3]; // 0x00000004\n"
              "uint8_t Buf[8]; // 0x00000007\n} HWP_BLK_T;\n\n\n\n\n\n");
}

TEST_F(HeaderGen, InstancesWithAlternativeAddresses)
{
    const QString text = body("<module name=\"Dma_T\"><reg name=\"r\"/></module>"
                              "<instance name=\"DmaMain\" type=\"dma_t\" address=\"0x40020000\">"
                              "<altaddress name=\"b2\" address=\"0x50020000\"/><altaddress name=\"A1\" address=\"0x60020000\"/>"
                              "</instance><instance name=\"dma_1\" type=\"dma_t\" address=\"0x1000\"/>");
    EXPECT_TRUE(text.startsWith("\n\n#if defined(REG_ADDRESS_FOR_A1)\n#define REG_DMAMAIN_BASE (0x60020000)\n"
                                "#elif defined(REG_ADDRESS_FOR_B2)\n#define REG_DMAMAIN_BASE (0x50020000)\n"
                                "#else\n#define REG_DMAMAIN_BASE (0x40020000)\n#endif\n"
                                "#define REG_DMA_1_BASE (0x00001000)\n\ntypedef volatile struct\n{\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("} HWP_DMA_T;\n\n"
                              "#define hwp_dmaMain ((HWP_DMA_T *)REG_ACCESS_ADDRESS(REG_DMAMAIN_BASE))\n"
                              "#define hwp_dma1 ((HWP_DMA_T *)REG_ACCESS_ADDRESS(REG_DMA_1_BASE))\n\n"))
        << text.toStdString();
}

TEST_F(HeaderGen, StructsAndHolesInTheStructure)
{
    const QString text = body("<module name=\"m\"><reg16 name=\"a\"/><hole size=\"16\"/><reg name=\"x\" count=\"3\"/>"
                              "<struct name=\"Sub\"><reg name=\"p\"/><hole size=\"64\"/></struct><reg name=\"after\"/>"
                              "<struct name=\"ch\" count=\"2\"><reg8 name=\"q\"/><hole size=\"8\"/></struct></module>");
    EXPECT_TRUE(text.contains("{\nuint16_t a; // 0x00000000\nuint16_t __2[1]; // 0x00000002\n"
                              "uint32_t x[3]; // 0x00000004\n"
                              "struct // 0x00000010\n{uint32_t p; // 0x00000000\nuint16_t __4[4]; // 0x00000004\n} Sub;"
                              "uint32_t after; // 0x0000001c\n"
                              "struct // 0x00000020\n{ //\nuint8_t q; // 0x00000000\nuint16_t __1[0]; // 0x00000001\n} ch[2]; //\n"
                              "} HWP_M_T;\n"))
        << text.toStdString();
}

TEST_F(HeaderGen, RegistersUnionsAndMacros)
{
    const QString text = body(
        "<module name=\"m\">"
        "<reg name=\"full\"><bits name=\"all\" pos=\"31:0\"/></reg>"
        "<reg name=\"plain\"/>"
        "<reg name=\"ctl\" count=\"2\"><bits name=\"En\" pos=\"5\"/><bits name=\"mode\" pos=\"9:8\" access=\"rc\">"
        "<options><option name=\"slow\"/><option name=\"all\" value=\"0xffffffff\"/></options></bits>"
        "<bits name=\"one\" pos=\"12\" access=\"r\"><options><option name=\"on\" value=\"1\"/></options></bits>"
        "<bits name=\"s\" pos=\"13\" access=\"ws\"/>"
        "<bitgroup name=\"grp\"><entry ref=\"En\"/><entry ref=\"mode\"/></bitgroup>"
        "<bitgroup name=\"none\"/></reg>"
        "<reg8 name=\"b\"><bits name=\"lo\" pos=\"3:0\"/></reg8>"
        "</module>");
    EXPECT_TRUE(text.contains("uint32_t full; // 0x00000000\nuint32_t plain; // 0x00000004\n"
                              "uint32_t ctl[2]; // 0x00000008\nuint8_t b; // 0x00000010\n} HWP_M_T;"))
        << text.toStdString();
    // Unions only for registers whose fields do not cover them with one field.
    EXPECT_TRUE(text.contains("\n\n// ctl\ntypedef union\n{\nuint32_t v;\nstruct\n{\n"
                              "uint32_t __4_0 : 5; // [4:0]\nuint32_t en : 1; // [5]\nuint32_t __7_6 : 2; // [7:6]\n"
                              "uint32_t mode : 2; // [9:8], write clear\nuint32_t __11_10 : 2; // [11:10]\n"
                              "uint32_t one : 1; // [12], read only\nuint32_t s : 1; // [13], write set\n"
                              "uint32_t __31_14 : 18; // [31:14]\n} b;\n} REG_M_CTL_T;\n\n"
                              "// b\ntypedef union\n{\nuint8_t v;\nstruct\n{\nuint8_t lo : 4; // [3:0]\n"
                              "uint8_t __7_4 : 4; // [7:4]\n} b;\n} REG_M_B_T;\n\n\n"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("REG_M_FULL_T"));
    EXPECT_TRUE(text.endsWith("// full\n#define M_ALL(n) (((n) & 0xffffffff) << 0)\n\n\n"
                              "// ctl\n#define M_GRP(n) (((n) & 0x19) << 5)\n#define M_NONE(n) (((n) & 0x0) << 31)\n"
                              "#define M_EN (1 << 5)\n"
                              "#define M_MODE(n) (((n) & 0x3) << 8)\n#define M_MODE_SLOW (0 << 8)\n#define M_MODE_ALL (-1 << 8)\n"
                              "#define M_ONE_ON (1 << 12)\n#define M_S (1 << 13)\n\n"
                              "#define M_MODE_V_SLOW (0)\n#define M_MODE_V_ALL (4294967295)\n#define M_ONE_V_ON (1)\n\n"
                              "// b\n#define M_LO(n) (((n) & 0xf) << 0)\n\n\n\n"))
        << text.toStdString();
}

TEST_F(HeaderGen, SameNameWithDifferentMasksCarriesTheRegisterName)
{
    const QString text = body("<module name=\"m\">"
                              "<reg name=\"a\"><bits name=\"EN\" pos=\"0\"/><bits name=\"x\" pos=\"3:2\"/></reg>"
                              "<reg name=\"b\"><bits name=\"en\" pos=\"0\"/><bits name=\"x\" pos=\"5:4\"/>"
                              "<bitgroup name=\"en\"><entry ref=\"en\"/></bitgroup></reg>"
                              "<struct name=\"s\"><reg name=\"c\"><bits name=\"y\" pos=\"1\"/><bitgroup name=\"X\"><entry ref=\"y\"/></bitgroup></reg></struct>"
                              "</module><module name=\"n\"><reg name=\"d\"><bits name=\"x\" pos=\"9\"/></reg></module>");
    // EN: same mask three times (fields and group) gives one name.
    EXPECT_EQ(text.count("#define M_EN (1 << 0)\n"), 2);
    EXPECT_TRUE(text.contains("#define M_EN(n) (((n) & 0x1) << 0)\n"));
    // x: different masks, also against the group X inside the struct.
    EXPECT_TRUE(text.contains("#define M_A_X(n) (((n) & 0x3) << 2)\n"));
    EXPECT_TRUE(text.contains("#define M_B_X(n) (((n) & 0x3) << 4)\n"));
    EXPECT_TRUE(text.contains("#define M_C_X(n) (((n) & 0x1) << 1)\n"));
    // Another module is its own name space.
    EXPECT_TRUE(text.contains("#define N_X (1 << 9)\n"));
}

TEST_F(HeaderGen, EveryArchiveGetsAHeader)
{
    ASSERT_TRUE(load("<c><archive relative=\"one.xml\"><var name=\"a\" value=\"1\"/></archive>"
                     "<archive relative=\"x/Two.h\"><var name=\"b\" value=\"2\"/></archive></c>"));
    const QString out = path("deep/er/out");
    ASSERT_TRUE(model->generateHeaders(out));
    EXPECT_EQ(QDir(out).entryList(QDir::Files, QDir::Name), QStringList({"Two.h", "one.h"}));
    QFile two(out + "/Two.h");
    ASSERT_TRUE(two.open(QIODevice::ReadOnly));
    EXPECT_TRUE(two.readAll().contains("#ifndef _TWO_H_\n"));
}

TEST_F(HeaderGen, FailuresNameThePath)
{
    ASSERT_TRUE(load("<c><archive relative=\"one.xml\"><var name=\"a\" value=\"1\"/></archive></c>"));
    ASSERT_TRUE(writeText(path("file"), "x"));
    EXPECT_FALSE(model->generateHeaders(path("file/sub")));
    EXPECT_EQ(*lines, QStringList({"failed to mkpath " + path("file/sub")}));

    lines->clear();
    ASSERT_TRUE(QDir().mkpath(path("out/one.h")));   // a folder where the header should go
    EXPECT_FALSE(model->generateHeaders(path("out")));
    EXPECT_EQ(*lines, QStringList({"failed to open " + path("out") + "/one.h for write"}));
}
