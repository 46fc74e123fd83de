// C headers: the name forms, the file frame, and the text each kind of
// entity writes.
#include "BuildVersion.h"
#include "HwdescTestSupport.h"

#include <QDir>
#include <QMap>

#include <random>

namespace {

// Each test loads one XML archive and checks the header generated from it. header() loads `body`
// as archive "a", writes the headers into path("out") and reads back a.h. body() then cuts that
// text down to the sections between the frame's generated comment and the closing include guard,
// so tests compare only what the entities wrote.
class Header : public HwdescTest
{
protected:
    // Loads one archive "a" holding `body` and returns its header text.
    QString header(const QByteArray& body)
    {
        // ADD_FAILURE records the failure without stopping, and the empty string makes the
        // caller's comparisons fail as well, with the model's messages in the log.
        if (!loadArchive(body)) {
            ADD_FAILURE() << messages().toStdString();
            return QString();
        }
        const QString out = path("out");
        // The archive loaded as "a" comes out as "a.h" in the output folder, which is the file
        // read below.
        if (!model->generateHeaders(out)) {
            ADD_FAILURE() << messages().toStdString();
            return QString();
        }
        QFile file(out + "/a.h");
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function; if the
        // open fails, readAll gives empty text.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromLocal8Bit(file.readAll());
    }

    // The text between the frame's comment line and "#endif".
    QString body(const QByteArray& xml)
    {
        const QString text = header(xml);
        // The frame's last comment line ends with this text and one empty line. For the archive in
        // FrameAroundTheSections, body() therefore starts at "#define V (1)".
        const QString marker = "Don't edit it manually!\n\n";
        const int from = text.indexOf(marker);
        // lastIndexOf finds the guard's closing "#endif // _A_H_". An alternative-address block
        // ends in a bare "#endif" and so is never taken for it.
        const int to = text.lastIndexOf("#endif // ");
        // Without either marker, the whole text goes back, so the failure message shows what was
        // generated.
        if (from < 0 || to < 0)
            return text;
        // Length is the distance from the end of the marker to the guard's "#endif", so the
        // trailing blank lines of the sections stay in the result.
        return text.mid(from + marker.size(), to - from - marker.size());
    }
};

// The table shows that typeName uppercases and adds "_T" unless the name already ends in an
// uppercase "_T". So "Dma_T" stays DMA_T while "dma_t" becomes DMA_T_T. toLowerCamel drops
// underscores and capitalises the letter after them, e.g. "__a__b" gives "aB". accessComment maps
// 0, 2 and 3 to suffixes and gives nothing for 1 and for the unknown 9.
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

// Eleven comment lines, then an empty line, then the guard named after the archive (_A_H_). After
// the single define come blank lines up to "#endif", although the archive holds nothing else.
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
    // Holds every line end to a bare "\n".
    EXPECT_FALSE(text.contains('\r'));
}

// Values up to 4095 print in decimal and from 4096 in hex. Entry b has no value and follows a:
// 4095 + 1 = 0x1000. Bound n is 0x1001, and the lone bound lo is 0. Bounds become #defines next to
// the vars, not enum entries. -1 prints as its 32-bit form 0xffffffff.
TEST_F(HeaderGen, ConstantsPrintSmallValuesInDecimal)
{
    EXPECT_EQ(body("<var name=\"small\" value=\"4095\"/><var name=\"big\" value=\"4096\"/>"
                   "<enum name=\"e\"><entry name=\"a\" value=\"4095\"/><entry name=\"b\"/><bound name=\"n\"/></enum>"
                   "<enum name=\"bounds_only\"><bound name=\"lo\"/></enum>"
                   "<var name=\"neg\" value=\"-1\"/>"),
              "#define SMALL (4095)\n#define BIG (0x1000)\n#define N (0x1001)\n#define LO (0)\n#define NEG (0xffffffff)\n\n"
              "typedef enum\n{\nA = 4095,\nB = 0x1000,\n} E_T;\n\n\n\n\n\n");
}

// With no instance there is no base address or pointer macro, only the typedef. Offsets add up
// from each member's size: r takes 0..3, so b[3] starts at 4 and Buf at 4 + 3 = 7.
TEST_F(HeaderGen, ModuleWithoutInstances)
{
    EXPECT_EQ(body("<module name=\"blk\"><reg name=\"r\"/><reg8 name=\"b\" count=\"3\"/><memory name=\"Buf\" size=\"8\"/></module>"),
              "\n\n\ntypedef volatile struct\n{\nuint32_t r; // 0x00000000\nuint8_t b[3]; // 0x00000004\n"
              "uint8_t Buf[8]; // 0x00000007\n} HWP_BLK_T;\n\n\n\n\n\n");
}

// The instance type "dma_t" finds module "Dma_T", so the match ignores case. The alternative
// addresses come out as a #if chain with A1 ahead of b2, not in the order written, and the plain
// address sits in the #else branch. dma_1 has no alternatives and gets a single define; its
// pointer name loses the underscore (hwp_dma1) while the base macro keeps it.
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

// Hole sizes are in bits and the hole's member is named "__" plus its offset. The 16-bit hole
// after a at 0 is 2 bytes at 2, so x[3] starts at 4 and Sub at 4 + 12 = 0x10. Sub is p (4) plus a
// 64-bit hole (8), so after lands at 0x10 + 0xc = 0x1c. ch follows at 0x20.
TEST_F(HeaderGen, StructsAndHolesInTheStructure)
{
    const QString text = body("<module name=\"m\"><reg16 name=\"a\"/><hole size=\"16\"/><reg name=\"x\" count=\"3\"/>"
                              "<struct name=\"Sub\"><reg name=\"p\"/><hole size=\"64\"/></struct><reg name=\"after\"/>"
                              "<struct name=\"ch\" count=\"2\"><reg8 name=\"q\"/><hole size=\"8\"/></struct></module>");
    EXPECT_TRUE(text.contains("{\nuint16_t a; // 0x00000000\nuint16_t __2[1]; // 0x00000002\n"
                              "uint32_t x[3]; // 0x00000004\n"
                              "struct // 0x00000010\n{uint32_t p; // 0x00000000\nuint16_t __4[4]; // 0x00000004\n} Sub;"
                              "uint32_t after; // 0x0000001c\n"
                              "struct // 0x00000020\n{ //\nuint8_t q; // 0x00000000\nuint8_t __1[1]; // 0x00000001\n} ch[2]; //\n"
                              "} HWP_M_T;\n"))
        << text.toStdString();
}

// full is covered by one field and gets no union (checked below); plain has no fields and gets no
// section. ctl and b get unions in which the gaps are filled with members named "__msb_lsb".
// Worked group mask: grp holds En (bit 5) and mode (bits 9:8). Shifted down by its lowest bit 5,
// that gives bits 0, 3 and 4 = 0x19.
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
    // One-bit fields get a flag macro (M_EN), and wider fields get a masked (n) macro. A one-bit
    // field with options, such as one, gets only its option macros. Option all (0xffffffff) prints
    // as -1 << 8 and as 4294967295 in its _V_ macro. Group macros come before field macros, and
    // the empty group none gets mask 0 at 31.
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
    // EN: the same mask three times, but two fields and a group give two
    // kinds of macro under one name; those carry the register name too,
    // which still cannot part the field and the group of register b.
    EXPECT_FALSE(text.contains("#define M_EN"));
    EXPECT_TRUE(text.contains("#define M_A_EN (1 << 0)\n"));
    EXPECT_TRUE(text.contains("#define M_B_EN (1 << 0)\n"));
    EXPECT_TRUE(text.contains("#define M_B_EN(n) (((n) & 0x1) << 0)\n"));
    // The warnings come in round order. M_EN parts in the first round, and M_B_EN, still shared by
    // b's field and b's group, is left unresolved in the second.
    EXPECT_EQ(*lines, QStringList({"macros named M_EN have different values, named with their register instead",
                                   "macros named M_B_EN have different values even with their register"}));
    // x: different masks, also against the group X inside the struct.
    EXPECT_TRUE(text.contains("#define M_A_X(n) (((n) & 0x3) << 2)\n"));
    EXPECT_TRUE(text.contains("#define M_B_X(n) (((n) & 0x3) << 4)\n"));
    EXPECT_TRUE(text.contains("#define M_C_X(n) (((n) & 0x1) << 1)\n"));
    // Another module is its own name space.
    EXPECT_TRUE(text.contains("#define N_X (1 << 9)\n"));
}

// Macro names that collide get their register, round by round. The rounds
// over every macro of the archive that separateMacroNames replaced stay
// here as its oracle: each round names every macro afresh from the flags.
// Gives the warnings, and the number of rounds in `rounds`.
QStringList separatedByRounds(const DevDescModel& model, const DevDescArchive* archive, int& rounds)
{
    // Every register of the archive in tree order, gathered once; the macros themselves are
    // rebuilt from these each round.
    QList<const DevDescReg*> regs;
    for (const DevDescModule* module : archive->descendantModules()) {
        for (const DevDescEntity* e : module->descendants()) {
            if (const DevDescReg* reg = e->toReg())
                regs.append(reg);
        }
    }
    QStringList said;
    // Each round groups all macros by name and marks every use of a name whose uses differ. The
    // loop ends on the first round that marks no new use. Each repeat sets at least one flag that
    // was clear, and there are finitely many flags, so the loop ends. `rounds` then counts that
    // last round as well.
    for (rounds = 1;; ++rounds) {
        // QMap keeps names sorted, so the warnings within one round come out in name order.
        QMap<QString, QList<DevDescModel::RegisterMacro>> byName;
        for (const DevDescReg* reg : regs) {
            for (const DevDescModel::RegisterMacro& macro : model.registerMacros(reg))
                byName[macro.name].append(macro);
        }
        bool renamed = false;
        QStringList unresolved;
        for (auto it = byName.constBegin(); it != byName.constEnd(); ++it) {
            const QList<DevDescModel::RegisterMacro>& uses = it.value();
            bool differ = false;
            for (const DevDescModel::RegisterMacro& use : uses)
                differ = differ || use.rest != uses.first().rest;
            if (!differ)
                continue;
            bool named = false;
            for (const DevDescModel::RegisterMacro& use : uses) {
                // Whether a use was unflagged is read before the flag is written through
                // withRegister, and that read decides between a renaming and an unresolved name.
                // The next round's registerMacros call sees the flag set.
                named = named || !*use.withRegister;
                *use.withRegister = true;
            }
            if (named)
                said << QString("macros named %1 have different values, named with their register instead").arg(it.key());
            else
                unresolved << it.key();
            // A name is reported unresolved only in the round that renames nothing, because
            // `unresolved` is rebuilt each round and names that still collide then can only be
            // reported once.
            renamed = renamed || named;
        }
        if (renamed)
            continue;
        for (const QString& macro : unresolved)
            said << QString("macros named %1 have different values even with their register").arg(macro);
        return said;
    }
}

// The archive is both a child of the root and listed in model.archives, where separateMacroNames
// is later given archives.first().
DevDescArchive* addArchive(DevDescModel& model)
{
    DevDescArchive* archive = addChild<DevDescArchive>(model.root, "a");
    model.archives.append(archive);
    return archive;
}

// Listing the module in model.modules is what lets the tests' prepareModule loops reach it.
DevDescModule* addModule(DevDescModel& model, DevDescArchive* archive, const QString& name)
{
    DevDescModule* module = addChild<DevDescModule>(archive, name);
    model.modules.append(module);
    return module;
}

// A small description whose names run into each other: names are made of
// a few shared words, so that a name with a register added is often
// another macro's name, and renamings chain.
void randomDescription(DevDescModel& model, unsigned seed)
{
    // The seeded generator makes two calls with one seed build the same description, which the
    // oracle and the model under test rely on.
    std::mt19937 random(seed);
    // pick(n) gives 0 to n-1.
    const auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    // Only three short words, so compound names and names with a register added often meet.
    const QStringList words = {"a", "b", "x"};
    // Joins 1 to `most` random words with "_", e.g. "a_x".
    const auto compound = [&](int most) {
        QStringList parts;
        for (int i = 0, n = 1 + pick(most); i < n; ++i)
            parts << words.at(pick(words.size()));
        return parts.join('_');
    };
    DevDescArchive* archive = addArchive(model);
    // Module names such as "m_a" make prefixes like M_A that can equal module M plus a name
    // starting with "a".
    const QStringList moduleNames = {"m", "m_a", "m_b"};
    for (int m = 0, modules = 1 + pick(2); m < modules; ++m) {
        DevDescModule* module = addModule(model, archive, moduleNames.at(m + pick(2)));
        // Once a struct is made, it holds the module's later registers too.
        DevDescEntity* holder = module;
        QList<DevDescReg*> made;
        for (int r = 0, regs = 2 + pick(4); r < regs; ++r) {
            // Registers of one name in different structs carry the structs'.
            if (pick(5) == 0)
                holder = addChild<DevDescStruct>(module, pick(2) ? "s" : "a");
            const QString regName = compound(2);
            // A duplicate name in the same holder is skipped, and the step still counts toward
            // `regs`.
            if (holder->findChild(regName))
                continue;
            DevDescReg* reg = addRegister(holder, regName);
            made.append(reg);
            QList<DevDescBitField*> fields;
            for (int f = 0, n = 1 + pick(4); f < n; ++f) {
                const QString name = compound(3);
                if (reg->findChild(name))
                    continue;
                // Fields start at bit 0, 1 or 2 and span one or two bits, so fields of different
                // registers often differ in mask.
                const quint32 lsb = quint32(pick(3));
                DevDescBitField* field = addBits(reg, name, lsb, lsb + quint32(pick(2)));
                // A third of the fields get one or two options valued 0 or 1; a duplicate option
                // name is skipped.
                for (int o = 0, options = pick(3) ? 0 : 1 + pick(2); o < options; ++o) {
                    const QString optionName = compound(2);
                    if (!field->findChild(optionName))
                        addChild<DevDescBitOption>(field, optionName)->value = quint32(pick(2));
                }
                fields.append(field);
            }
            // A register gets a group one time in three; each field joins with even odds, so a
            // group may be empty.
            if (pick(3) == 0) {
                const QString name = compound(3);
                if (!reg->findChild(name)) {
                    DevDescBitGroup* group = addChild<DevDescBitGroup>(reg, name);
                    for (DevDescBitField* field : fields) {
                        if (pick(2))
                            group->members.append(field);
                    }
                }
            }
            // Fields are normalized once the register is complete, as chainOfFields also does
            // before prepareModule.
            reg->normalizeBitFields();
        }
        // Now and then a longer chain between two registers: a field named
        // as the one before it with that one's register added.
        if (made.size() >= 2 && pick(3) == 0) {
            // The second register is drawn from made[1..], so it is never the first.
            DevDescReg* two[] = {made.at(0), made.at(1 + pick(made.size() - 1))};
            QString name = words.at(pick(words.size()));
            for (int i = 0, n = 2 + pick(8); i < n; ++i) {
                DevDescReg* reg = two[i % 2];
                const quint32 lsb = quint32(pick(3));
                // If the register already has a field of that name, none is added, yet the name
                // still grows for the next link.
                if (!reg->findChild(name))
                    addBits(reg, name, lsb, lsb);
                // E.g. "x" on register a becomes "A_x" for the other register, whose macro without
                // the register equals a's x with it.
                name = reg->name.toUpper() + "_" + name;
            }
            for (DevDescReg* reg : two)
                reg->normalizeBitFields();
        }
    }
}

// Every flag that puts a register into a macro name, in tree order.
QString flagsOf(const DevDescModel& model)
{
    // One letter per conflict flag in tree order: uppercase when set. An option gives two letters,
    // for its name and its value name, so one string comparison covers every flag.
    QString flags;
    for (const DevDescEntity* e : model.root->descendants()) {
        if (const DevDescBitField* field = e->toBitField())
            flags += field->nameConflict ? 'F' : 'f';
        else if (const DevDescBitOption* option = e->toBitOption())
            flags += QString(option->nameConflict ? "O" : "o") + (option->valueNameConflict ? "V" : "v");
        else if (const DevDescBitGroup* group = e->toBitGroup())
            flags += group->nameConflict ? 'G' : 'g';
    }
    return flags;
}

TEST(MacroNames, SeparatedAsTheRoundsOverEveryMacroSeparateThem)
{
    ensureApp();
    int longest = 0;
    int renamedSome = 0;
    int unresolvedSome = 0;
    // Six hundred seeds, each building the same description twice: once for the oracle, once for
    // separateMacroNames.
    for (unsigned seed = 1; seed <= 600; ++seed) {
        std::shared_ptr<QStringList> oracleLines;
        std::shared_ptr<QStringList> lines;
        DevDescModel oracle(capturingLogger(oracleLines));
        DevDescModel model(capturingLogger(lines));
        randomDescription(oracle, seed);
        randomDescription(model, seed);
        for (DevDescModule* module : oracle.modules)
            oracle.prepareModule(module);
        for (DevDescModule* module : model.modules)
            model.prepareModule(module);
        // The flags must agree after preparing, so both start the separation from the same state.
        ASSERT_EQ(flagsOf(model), flagsOf(oracle)) << "seed " << seed;
        // Only the separation's warnings are compared, so what preparing logged is dropped.
        lines->clear();

        int rounds = 0;
        const QStringList expected = separatedByRounds(oracle, oracle.archives.first(), rounds);
        model.separateMacroNames(model.archives.first());
        // Same warnings in the same order, and afterwards the same flags.
        EXPECT_EQ(*lines, expected) << "seed " << seed;
        EXPECT_EQ(flagsOf(model), flagsOf(oracle)) << "seed " << seed;
        longest = std::max(longest, rounds);
        renamedSome += expected.filter("named with their register instead").isEmpty() ? 0 : 1;
        unresolvedSome += expected.filter("even with their register").isEmpty() ? 0 : 1;
    }
    // The descriptions hold chains, and names that stay apart and that don't.
    EXPECT_GE(longest, 8);
    EXPECT_GE(renamedSome, 300);
    EXPECT_GE(unresolvedSome, 100);
}

// A chain: field x of register a and x of b differ, so both take their
// register; M_A_X is then also the name of field a_x of register b, which
// takes its register to be M_B_A_X, the name of field b_a_x of a, and so
// on: each link one round.
void chainOfFields(DevDescModel& model, int n)
{
    DevDescModule* module = addModule(model, addArchive(model), "m");
    DevDescReg* regs[] = {addRegister(module, "a"), addRegister(module, "b")};
    // b's x is two bits wide, while a's x (below) is one, so the pair differs and starts the
    // chain.
    addBits(regs[1], "x", 0, 1);
    QString name = "x";
    for (int i = 0; i < n; ++i) {
        // Links alternate between a at bit 0 and b at bit 1, so each link's macro differs from the
        // one whose name it meets. For i = 0 a gets x, for i = 1 b gets a_x, for i = 2 a gets
        // b_a_x.
        addBits(regs[i % 2], name, quint32(i % 2), quint32(i % 2));
        name = regs[i % 2]->name + "_" + name;
    }
    for (DevDescReg* reg : regs)
        reg->normalizeBitFields();
}

TEST(MacroNames, AChainCostsInProportionToItsLinks)
{
    ensureApp();
    static constexpr int n = 2000;
    std::shared_ptr<QStringList> lines;
    DevDescModel model(capturingLogger(lines));
    chainOfFields(model, n);
    model.prepareModule(model.modules.first());
    model.separateMacroNames(model.archives.first());
    // Every link took its register, one after the other, each name a
    // register longer than the one before.
    ASSERT_EQ(lines->size(), n - 1);
    EXPECT_EQ(lines->first(), "macros named M_A_X have different values, named with their register instead");
    // Each later warning's name is one link longer: a register letter and "_", two characters.
    for (int i = 1; i < lines->size(); ++i)
        ASSERT_EQ(lines->at(i).size(), lines->at(i - 1).size() + 2) << i;
    // The n links plus b's first x make n + 1 fields, all flagged.
    EXPECT_EQ(flagsOf(model), QString(n + 1, 'F'));
    // Each name computed once and again when flagged, each group checked
    // when it gains a use and once at the end; the rounds over every macro
    // cost n for each of the n rounds.
    EXPECT_LE(model.macroNameWork(), quint64(8 * n));
}

TEST_F(HeaderGen, EveryArchiveGetsAHeader)
{
    // The header takes the last part of each archive's relative path with its ending replaced:
    // "x/Two.h" gives Two.h.
    ASSERT_TRUE(load("<c><archive relative=\"one.xml\"><var name=\"a\" value=\"1\"/></archive>"
                     "<archive relative=\"x/Two.h\"><var name=\"b\" value=\"2\"/></archive></c>"));
    const QString out = path("deep/er/out");
    ASSERT_TRUE(model->generateHeaders(out));
    // QDir::Name sorts by case by default, so "Two.h" comes before "one.h"; the deeper folders
    // were made by generateHeaders.
    EXPECT_EQ(QDir(out).entryList(QDir::Files, QDir::Name), QStringList({"Two.h", "one.h"}));
    QFile two(out + "/Two.h");
    ASSERT_TRUE(two.open(QIODevice::ReadOnly));
    EXPECT_TRUE(two.readAll().contains("#ifndef _TWO_H_\n"));
}

TEST_F(HeaderGen, FailuresNameThePath)
{
    ASSERT_TRUE(load("<c><archive relative=\"one.xml\"><var name=\"a\" value=\"1\"/></archive></c>"));
    ASSERT_TRUE(writeText(path("file"), "x"));
    // A path through a regular file can't be made; the message names that path.
    EXPECT_FALSE(model->generateHeaders(path("file/sub")));
    EXPECT_EQ(*lines, QStringList({"failed to mkpath " + path("file/sub") + ": not a directory"}));

    lines->clear();
    // A folder in place of one.h makes opening the header fail, and the message names the file.
    ASSERT_TRUE(QDir().mkpath(path("out/one.h")));   // a folder where the header should go
    EXPECT_FALSE(model->generateHeaders(path("out")));
    EXPECT_EQ(*lines, QStringList({"failed to open " + path("out") + "/one.h for write: is a directory"}));
}

// Each hole covers exactly its bytes: in its unit's type where that moves
// nothing, in bytes otherwise, and not at all when it is empty.
TEST_F(HeaderGen, HolesKeepTheOffsetsAfterThem)
{
    const struct { const char* body; const char* lines; } cases[] = {
        // One byte in a module of 32-bit registers.
        {"<reg name=\"a\"/><struct name=\"s\"><reg8 name=\"b\"/><hole size=\"8\"/><reg16 name=\"c\"/></struct>",
         "uint8_t b; // 0x00000000\nuint8_t __1[1]; // 0x00000001\nuint16_t c; // 0x00000002\n"},
        // Six bytes, no multiple of four.
        {"<reg name=\"a\"/><hole size=\"48\"/><struct name=\"s\"><reg16 name=\"c\"/></struct>",
         "uint32_t a; // 0x00000000\nuint8_t __4[6]; // 0x00000004\nstruct // 0x0000000a\n"},
        // Three bytes in a 16-bit module.
        {"<reg16 name=\"a\"/><hole size=\"24\"/><reg8 name=\"b\"/><reg16 name=\"c\"/>",
         "uint16_t a; // 0x00000000\nuint8_t __2[3]; // 0x00000002\nuint8_t b; // 0x00000005\n"},
        // Nothing at all.
        {"<reg name=\"a\"/><hole size=\"0\"/><reg name=\"b\"/>",
         "uint32_t a; // 0x00000000\nuint32_t b; // 0x00000004\n"},
        // A multiple of the unit, but not starting on one.
        {"<reg name=\"a\"/><struct name=\"s\"><reg16 name=\"x\"/><hole size=\"32\"/><reg16 name=\"y\"/></struct>",
         "uint16_t x; // 0x00000000\nuint8_t __2[4]; // 0x00000002\n"},
        // On the unit, but a uint32_t would align the 16-bit struct to 4.
        {"<reg name=\"a\"/><struct name=\"p\"><reg16 name=\"q\"/></struct>"
         "<struct name=\"s\"><reg16 name=\"x\"/><reg16 name=\"y\"/><hole size=\"32\"/></struct>",
         "uint16_t y; // 0x00000002\nuint8_t __4[4]; // 0x00000004\n} s;"},
        // Where the unit changes nothing it stays.
        {"<hole size=\"64\"/>", "{\nuint32_t __0[2]; // 0x00000000\n}"},
        {"<reg16 name=\"a\"/><hole size=\"48\"/>", "uint16_t __2[3]; // 0x00000002\n"},
        {"<struct name=\"s\"><reg16 name=\"x\"/></struct><hole size=\"16\"/><hole size=\"32\"/>",
         "uint8_t __2[2]; // 0x00000002\nuint32_t __4[1]; // 0x00000004\n"},
    };
    // Each case is wrapped in module m, and only its fragment is looked for. Hole sizes are bits:
    // 48 bits is 6 bytes, so case two's struct starts at 4 + 6 = 0xa.
    for (const auto& c : cases) {
        const QString text = body(QByteArray("<module name=\"m\">") + c.body + "</module>");
        EXPECT_TRUE(text.contains(c.lines)) << c.body << "\n" << text.toStdString();
    }
}

TEST_F(HeaderGen, RemovedEntitiesLeaveTheirRoom)
{
    ASSERT_TRUE(loadArchive("<module name=\"dev\"><reg name=\"ctrl\"/><reg16 name=\"h\"/><reg16 name=\"arr\" count=\"3\"/>"
                            "<reg name=\"fl\"><bits name=\"a\" pos=\"3:0\"/><bits name=\"b\" pos=\"7:4\"/><bits name=\"c\" pos=\"15:8\"/></reg>"
                            "<reg name=\"tail\"/></module>"));
    // The path finds "dev" and "ctrl" whatever their case.
    ASSERT_TRUE(model->removeByPath({"Dev", "CTRL"}));
    ASSERT_TRUE(model->removeByPath({"dev", "arr", "arr"}));
    ASSERT_TRUE(model->removeByPath({"dev", "fl", "b"}));
    const QString out = path("out");
    ASSERT_TRUE(model->generateHeaders(out));
    QFile file(out + "/a.h");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(file.readAll());
    // The removed ctrl's 4 bytes become __0[2] and the array's 6 bytes __6[3], so h, fl and tail
    // keep their offsets.
    EXPECT_TRUE(text.contains("{\nuint16_t __0[2]; // 0x00000000\nuint16_t h; // 0x00000004\n"
                              "uint16_t __6[3]; // 0x00000006\nuint32_t fl; // 0x0000000c\n"
                              "uint32_t tail; // 0x00000010\n} HWP_DEV_T;"))
        << text.toStdString();
    // Removed field b becomes the gap __7_4, and c stays at [15:8].
    EXPECT_TRUE(text.contains("uint32_t a : 4; // [3:0]\nuint32_t __7_4 : 4; // [7:4]\nuint32_t c : 8; // [15:8]\n"))
        << text.toStdString();
}

TEST(HeaderNames, IdentifiersAreValidC)
{
    // A leading digit gets "_" in front, and a C keyword gets "_" behind, matched by case: Int and
    // INT stay. Other characters become "_", and empty text becomes "_".
    const struct { const char* in; const char* out; } cases[] = {
        {"ok", "ok"}, {"1st", "_1st"}, {"0", "_0"}, {"int", "int_"}, {"char", "char_"}, {"Int", "Int"},
        {"_Bool", "_Bool_"}, {"bool", "bool_"}, {"a-2", "a_2"}, {"", "_"}, {"x y", "x_y"}, {"_9", "_9"},
        {"9-int", "_9_int"}, {"INT", "INT"},
        // One "_" per character, also for one outside the 16-bit range.
        {"\xC3\xA9t\xC3\xA9", "_t_"}, {"a\xF0\x9F\x98\x80" "b", "a_b"}, {"\xF0\x9F\x98\x80", "_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cIdentifier(QString::fromUtf8(c.in)), QString(c.out)) << c.in;
}

TEST_F(HeaderGen, EveryIdentifierCompiles)
{
    // Names the script engine defines (vars, enumeration entries) can't
    // start with a digit: the load would fail.
    ASSERT_TRUE(load("<c><archive relative=\"x/a-2.xml\">"
                     "<module name=\"1blk\"><reg name=\"int\"><bits name=\"d\" pos=\"7:0\" cut=\"2\"/>"
                     "<bits name=\"CHAR\" pos=\"8\"/></reg><struct name=\"struct\"><reg8 name=\"5\"/></struct>"
                     "<memory name=\"for\" size=\"3\"/></module>"
                     "<instance name=\"9u\" type=\"1blk\" address=\"0\"><altaddress name=\"a-1\" address=\"4\"/></instance>"
                     "</archive></c>"))
        << messages().toStdString();
    const QString out = path("out");
    ASSERT_TRUE(model->generateHeaders(out));
    QFile file(out + "/a-2.h");   // the file keeps the archive's name
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(file.readAll());
    // Each name reaches C in its own form: file guard, base and pointer macros, struct members,
    // typedefs, bit fields and macros. The field d with cut="2" comes out as 2-bit pieces named
    // _0, _1.
    for (const char* expected : {
             "#ifndef _A_2_H_\n#define _A_2_H_\n", "#endif // _A_2_H_\n", "#if defined(REG_ADDRESS_FOR_A_1)\n#define REG_9U_BASE (0x00000004)\n",
             "uint32_t int_; // 0x00000000\n", "{uint8_t _5; // 0x00000000\n} struct_;", "uint8_t for_[3]; // 0x00000005\n",
             "} HWP_1BLK_T;", "#define hwp_9u ((HWP_1BLK_T *)REG_ACCESS_ADDRESS(REG_9U_BASE))\n",
             "uint32_t _0 : 2; // [1:0]\nuint32_t _1 : 2; // [3:2]\n", "uint32_t char_ : 1; // [8]\n",
             "} REG_1BLK_INT_T;", "#define _1BLK_0(n) (((n) & 0x3) << 0)\n", "#define _1BLK_D(n) (((n) & 0xff) << 0)\n",
             "#define _1BLK_CHAR (1 << 8)\n"}) {
        EXPECT_TRUE(text.contains(expected)) << expected << "\n" << text.toStdString();
    }
}

// Option macros are named after their field, not their register; where
// that would give one name two values, the register joins the name.
TEST_F(HeaderGen, CollidingMacrosCarryTheirRegister)
{
    const QString text = body(
        "<module name=\"m\">"
        "<reg name=\"a\"><bits name=\"mode\" pos=\"2:1\"><options><option name=\"fast\" value=\"2\"/>"
        "<option name=\"slow\"/></options></bits></reg>"
        "<reg name=\"b\"><bits name=\"mode\" pos=\"9:8\"><options><option name=\"fast\" value=\"2\"/></options></bits></reg>"
        "<reg name=\"c\"><bits name=\"mode\" pos=\"2:1\"><options><option name=\"fast\" value=\"3\"/></options></bits></reg>"
        "<reg name=\"d\"><bits name=\"x\" pos=\"4\"><options><option name=\"on\" value=\"1\"/></options></bits></reg>"
        "<reg name=\"e\"><bits name=\"x\" pos=\"4\"><options><option name=\"on\" value=\"1\"/></options></bits></reg>"
        "</module>"
        // One header, two modules whose names run into each other.
        "<module name=\"p\"><reg name=\"r\"><bits name=\"q_s\" pos=\"0\"/></reg></module>"
        "<module name=\"p_q\"><reg name=\"t\"><bits name=\"s\" pos=\"1\"/></reg></module>");
    // fast is 2 << 1 in a, 2 << 8 in b and 3 << 1 in c, so all three take their register. slow
    // exists only in a and keeps M_MODE_SLOW.
    for (const char* expected : {
             "// a\n#define M_A_MODE(n) (((n) & 0x3) << 1)\n#define M_A_MODE_FAST (2 << 1)\n#define M_MODE_SLOW (0 << 1)\n\n"
             "#define M_A_MODE_V_FAST (2)\n#define M_MODE_V_SLOW (0)\n\n",
             "// b\n#define M_B_MODE(n) (((n) & 0x3) << 8)\n#define M_B_MODE_FAST (2 << 8)\n\n#define M_B_MODE_V_FAST (2)\n\n",
             "// c\n#define M_C_MODE(n) (((n) & 0x3) << 1)\n#define M_C_MODE_FAST (3 << 1)\n\n#define M_C_MODE_V_FAST (3)\n\n",
             // The same value twice keeps its name.
             "// d\n#define M_X_ON (1 << 4)\n\n#define M_X_V_ON (1)\n\n",
             "// e\n#define M_X_ON (1 << 4)\n\n#define M_X_V_ON (1)\n\n",
             "#define P_R_Q_S (1 << 0)\n", "#define P_Q_T_S (1 << 1)\n"}) {
        EXPECT_TRUE(text.contains(expected)) << expected << "\n" << text.toStdString();
    }
    // Module p's field q_s and module p_q's field s both give P_Q_S, so they take their registers:
    // P_R_Q_S and P_Q_T_S.
    EXPECT_EQ(*lines, QStringList({"macros named M_MODE_FAST have different values, named with their register instead",
                                   "macros named M_MODE_V_FAST have different values, named with their register instead",
                                   "macros named P_Q_S have different values, named with their register instead"}));
}

TEST_F(HeaderGen, RegistersOfOneNameInDifferentStructsGetTheStructsNames)
{
    const QString text = body("<module name=\"m\"><reg name=\"ctrl\"><bits name=\"x\" pos=\"3:2\"/></reg>"
                              "<struct name=\"ch\" count=\"2\"><reg name=\"ctrl\"><bits name=\"x\" pos=\"5:4\"/></reg>"
                              "<struct name=\"sub\"><reg name=\"CTRL\"><bits name=\"y\" pos=\"7:1\"/></reg></struct>"
                              "</struct><reg name=\"other\"><bits name=\"z\" pos=\"1\"/></reg></module>");
    // The three ctrl registers differ only by their structs (CTRL matches ctrl), so their union
    // types carry the struct path. y is unique and stays M_Y.
    for (const char* expected : {"} REG_M_CTRL_T;\n", "} REG_M_CH_CTRL_T;\n", "} REG_M_CH_SUB_CTRL_T;\n",
                                 "} REG_M_OTHER_T;\n", "#define M_CTRL_X(n) (((n) & 0x3) << 2)\n",
                                 "#define M_CH_CTRL_X(n) (((n) & 0x3) << 4)\n", "#define M_Y(n) (((n) & 0x7f) << 1)\n"}) {
        EXPECT_TRUE(text.contains(expected)) << expected << "\n" << text.toStdString();
    }
    // One warning for the name, given in upper case, with its module.
    EXPECT_EQ(*lines, QStringList({"registers named CTRL in module M are named with their structs as well"}));
}

}  // namespace
