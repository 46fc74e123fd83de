/*
 * Tests BlueScreenDumper, which reads enabled memory regions over a connection into files named by
 * their base and writes one load script per core plus loadbin.cmm, and the lineText helpers that
 * keep foreign text on one script line. The Dumper fixture backs a ChannelConnection with a
 * SimulateChannel holding counting bytes at 0x1000 and two words at 0x2000, and aims out at a
 * nested folder that doesn't exist yet, so each dump must create it. cmmgen runs without a
 * connection and rebuilds regions from the files already in a folder.
 */
#include "BlueScreenDumper.h"
#include "ChannelConnection.h"
#include "CrashFile.h"
#include "LineText.h"
#include "LogCapture.h"
#include "SimulateChannel.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Byte i is from + i cut to 8 bits, so counting(0x100) holds 0x00 to 0xFF once each and any slice
// shows which span it came from.
QByteArray counting(int n, int from = 0)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(from + i);
    return b;
}

// Little-endian: word(0x12345678) gives the bytes 78 56 34 12.
QByteArray word(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

DumpRegion region(const char* title, quint32 base, quint32 size, QList<RegionRequire> requires = {})
{
    DumpRegion r;
    r.title = title;
    r.base = base;
    r.size = size;
    r.requires = requires;
    return r;
}

// elf defaults to fw.elf, the name the expected scripts load.
DumpCpu cpu(const char* name, int type, quint32 addr = 0, const char* elf = "fw.elf")
{
    DumpCpu c;
    c.name = name;
    c.type = type;
    c.addr = addr;
    c.elf = elf;
    return c;
}

class Dumper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        channel = new SimulateChannel(log, false);
        channel->memoryImage().write(0x1000, counting(0x100));
        channel->memoryImage().write(0x2000, word(0x12345678) + word(0xA5));
        // The connection owns channel through the QSharedPointer; the raw pointer only reaches the
        // memory image above.
        connection.reset(new ChannelConnection(log, QSharedPointer<DeviceChannel>(channel)));
        // out is two levels below the temporary folder and is not created here, so each test sees
        // whether dump made the folders.
        out = dir.filePath("out/nested");
    }

    QByteArray file(const QString& name) const
    {
        QFile f(QDir(out).filePath(name));
        // A missing file reads as <missing>, which no expected content equals, so its absence
        // fails the comparison visibly.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Files only, sorted by name, so the joined list is stable.
    QStringList fileNames() const { return QDir(out).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    QString out;
    std::shared_ptr<QStringList> lines;
    Logger log = capturingLogger(lines, LogInfo);
    SimulateChannel* channel = nullptr;
    QSharedPointer<BaseConnection> connection;
};

TEST_F(Dumper, RequiresDecideWhichRegionsAreDumped)
{
    BlueScreenDumper d(log, connection);
    // Each require names a word, a mask and a value, and the masked word must equal the value: for
    // all, 0xA5 & 0xF0 is 0xA0; for wrong, 0x12345678 & 0xFF is 0x78, not 0x79.
    d.regions = {
        region("all", 0x1000, 0x10, {{0x2000, 0xFFFFFFFF, 0x12345678}, {0x2004, 0xF0, 0xA0}}),
        region("wrong", 0x1010, 0x10, {{0x2000, 0xFF, 0x79}}),
        region("unreadable", 0x1020, 0x10, {{0x2002, 0xFFFFFFFF, 0}}),
        region("empty", 0x1030, 0),
        region("skipped", 0x1040, 0x10),
        region("same", 0x1000, 0x20),
    };
    // Disabled before the dump, so it is neither read nor logged.
    d.regions[4].enabled = false;
    d.cpus = {cpu("ap", DumpCpu6120Ap)};
    ASSERT_TRUE(d.dump(out)) << lines->join(QLatin1Char('|')).toStdString();

    // Only wrong and unreadable are logged; empty, of size 0, and skipped drop out silently.
    EXPECT_EQ(lines->join('|').toStdString(),
              "skip section wrong, value at 0x2000 is 0x12345678|"
              "failed to read word at 0x2002, skip section unreadable");
    // all and same share base 0x1000 and therefore one file name; ap.cmm is the script of the cpu
    // named ap.
    EXPECT_EQ(fileNames().join(' ').toStdString(), "00001000.bin ap.cmm loadbin.cmm");
    // Both regions at 0x1000 write the same file, the later one last.
    EXPECT_EQ(file("00001000.bin"), counting(0x20));
    EXPECT_EQ(file("loadbin.cmm").toStdString(),
              "DATA.LOAD.BINARY 00001000.bin 0x1000 /NOCLEAR\n"
              "DATA.LOAD.BINARY 00001000.bin 0x1000 /NOCLEAR\n");
    // After the dump, enabled tells which regions were written: all and same stay on, while wrong,
    // unreadable and empty are switched off like skipped.
    const bool flags[] = {true, false, false, false, false, true};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(d.regions[i].enabled, flags[i]) << i;
    // A dumped region keeps its bytes in data; a skipped one keeps none.
    EXPECT_EQ(d.regions[0].data, counting(0x10));
    EXPECT_TRUE(d.regions[1].data.isEmpty());
}

// Names below `folder` that start with a dot: temporary files and folders.
QStringList hiddenBelow(const QString& folder)
{
    QStringList names;
    // Hidden is needed to list dot names, and NoDotAndDotDot keeps . and .. out, since both start
    // with a dot and would always match.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith('.'))
            names << it.filePath();
    }
    return names;
}

TEST_F(Dumper, ReadFailureKeepsTheRegionsReadAndWritesNoScript)
{
    // The region read before the failure stays, whole, in the folder the
    // dump made; a failure at the first region leaves no folder.
    const struct { const char* what; bool first; DumpRegion bad; const char* message; } cases[] = {
        {"misaligned base", false, region("odd", 0x1002, 0x10), "dump odd failed at 0x1002/0x10, arrived 0x0"},
        {"misaligned size", false, region("short", 0x1000, 0x0e), "dump short failed at 0x1000/0xe, arrived 0x0"},
        {"beyond a byte array", false, region("huge", 0x0, 0x80000000u),
         "dump huge failed at 0x0/0x80000000, arrived 0x0"},
        {"the first region misaligned", true, region("odd", 0x1002, 0x10), "dump odd failed at 0x1002/0x10, arrived 0x0"},
    };
    for (const auto& c : cases) {
        // Each case starts without the out folder, so whether it exists afterwards shows what this
        // case made.
        QDir(dir.filePath("out")).removeRecursively();
        lines->clear();
        BlueScreenDumper d(log, connection);
        // never comes after the bad region and must not be read, so the dump stops at the first
        // failing region.
        d.regions = {region("first", 0x1000, 0x10), c.bad, region("never", 0x1010, 0x10)};
        // Removing first makes the bad region the first one read.
        if (c.first)
            d.regions.removeFirst();
        d.cpus = {cpu("ap", DumpCpu6120Ap)};
        EXPECT_FALSE(d.dump(out)) << c.what;
        EXPECT_EQ(lines->join('|').toStdString(), c.message) << c.what;
        // The good region before the failure keeps its whole file, and neither loadbin.cmm nor any
        // core script is written.
        EXPECT_EQ(fileNames().join(' ').toStdString(), c.first ? "" : "00001000.bin") << c.what;
        if (!c.first)
            EXPECT_EQ(file("00001000.bin"), counting(0x10)) << c.what;
        // Failing on the first region leaves no out folder at all, not even the parent of nested.
        EXPECT_EQ(QFileInfo::exists(dir.filePath("out")), !c.first) << c.what;
        // No dot-named temporary file or folder may be left anywhere under the temporary root.
        EXPECT_EQ(hiddenBelow(dir.path()), QStringList()) << c.what;
    }
}

TEST_F(Dumper, NothingToDumpAndUnmakeableDirectory)
{
    BlueScreenDumper d(log, connection);
    // With no regions there is nothing to do: dump returns false, logs nothing and makes no
    // folder.
    EXPECT_FALSE(d.dump(out));
    EXPECT_TRUE(lines->isEmpty());
    EXPECT_FALSE(QDir(out).exists());

    // A plain file sits where a directory is needed, so making file/sub fails and the reason is
    // logged.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    d.regions = {region("r", 0x1000, 4)};
    const QString under = dir.filePath("file/sub");
    EXPECT_FALSE(d.dump(under));
    EXPECT_EQ(lines->join('|').toStdString(), ("failed to mkpath " + under + ": not a directory").toStdString());
}

TEST_F(Dumper, ScriptsOfEveryCoreKind)
{
    BlueScreenDumper d(log, connection);
    d.regions = {region("low", 0x1000, 0x10), region("high", 0x2000, 8)};
    d.cpus = {cpu("a5ap", DumpCpu6120Ap), cpu("a5cp", DumpCpu6120Cp, 0x80001000), cpu("m33", DumpCpu7120),
              cpu("sx", DumpCpuMipsSx, 0x81c00270), cpu("xcpu", DumpCpuMipsFreeRtos, 0xa1c00270),
              cpu("bcpu", DumpCpuMipsBcpu, 0x01980270, "")};
    ASSERT_TRUE(d.dump(out));

    // ARM cores load each region once, at its base.
    const QByteArray armLoads = "DATA.LOAD.BINARY 00001000.bin 0x1000 /NOCLEAR\n"
                                "DATA.LOAD.BINARY 00002000.bin 0x2000 /NOCLEAR\n";
    // MIPS cores load each region twice, at base + 0x80000000 and base + 0xA0000000: 0x1000 goes
    // to 0x80001000 and 0xa0001000.
    const QByteArray mipsLoads = "DATA.LOAD.BINARY 00001000.bin 0x80001000 /NOCLEAR\n"
                                 "DATA.LOAD.BINARY 00001000.bin 0xa0001000 /NOCLEAR\n"
                                 "DATA.LOAD.BINARY 00002000.bin 0x80002000 /NOCLEAR\n"
                                 "DATA.LOAD.BINARY 00002000.bin 0xa0002000 /NOCLEAR\n";
    const QByteArray a5Header = "; ARM load script\nscreen.on\nSYStem.RESet\nSYStem.CPU Cortexa5\nSYStem.Up\n"
                                "DATA.LOAD.ELF fw.elf /NOCLEAR\n";
    // loadbin.cmm keeps the plain base-address loads even though MIPS cores are listed.
    EXPECT_EQ(file("loadbin.cmm"), armLoads);

    const QByteArray a5ap = file("a5ap.cmm");
    // With no address given, the Ap script reads each register at a fixed offset below the symbol
    // __blue_screen_end.
    EXPECT_TRUE(a5ap.startsWith(a5Header + armLoads + "Register.Set cpsr Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x3c)\n"
                                                      "Register.Set spsr 0x0\n"
                                                      "PER.Set.simple C15:0x1 %Long Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x5c)\n"));
    EXPECT_TRUE(a5ap.contains("Register.Set r0 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x34)\n"
                              "Register.Set r1 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x30)\n"));
    EXPECT_TRUE(a5ap.endsWith("Register.Set r12 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x4)\n"
                              "Register.Set r13 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x48)\n"
                              "Register.Set r14 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x44)\n"
                              "Register.Set pc Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x38)\n"
                              "MENU.REPROGRAM ~~/demo/arm/kernel/freertos/freertos.men\n"
                              "TASK.CONFIG ~~/demo/arm/kernel/freertos/freertos.t32\n"));
    // Six header lines, two loads, 21 register settings and two menu lines.
    EXPECT_EQ(a5ap.count('\n'), 6 + 2 + 21 + 2);

    const QByteArray a5cp = file("a5cp.cmm");
    // The Cp script reads registers at absolute addresses from its cpu address 0x80001000: r0 at
    // +0x0, cpsr at +0x40.
    EXPECT_TRUE(a5cp.startsWith(a5Header + armLoads + "Register.Set cpsr Data.Long(D:0x80001040)\n"
                                                      "Register.Set r0 Data.Long(D:0x80001000)\n"));
    EXPECT_TRUE(a5cp.endsWith("Register.Set r14 Data.Long(D:0x80001038)\n"
                              "Register.Set spsr Data.Long(D:0x80001044)\n"
                              "Register.Set pc Data.Long(D:0x8000103c)\n"
                              "PER.Set.simple C15:0x1 %Long Data.Long(D:0x80001048)\n"
                              "PER.Set.simple C15:0x2 %Long Data.Long(D:0x8000104c)\n"
                              "PER.Set.simple C15:0x3 %Long 0x55555555\n"
                              "MENU.REPROGRAM ~~/demo/arm/kernel/threadx/threadx.men\n"
                              "TASK.CONFIG ~~/demo/arm/kernel/threadx/threadx.t32\n"));
    EXPECT_EQ(a5cp.count('\n'), 6 + 2 + 21 + 2);

    const QByteArray m33 = file("m33.cmm");
    // The Cortex-M33 script has its own CPU line and register set, from msp and psp on.
    EXPECT_TRUE(m33.startsWith("; ARM load script\nscreen.on\nSYStem.RESet\nSYStem.CPU CortexM33F\nSYStem.Up\n"
                               "DATA.LOAD.ELF fw.elf /NOCLEAR\n" + armLoads +
                               "Register.Set msp Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x28)\n"
                               "Register.Set psp Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x6c)\n"));
    EXPECT_TRUE(m33.contains("Register.Set psplim Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x50)\n"
                             "FPU.Set fpscr Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x4c)\n"
                             "Register.Set r0 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x48)\n"));
    EXPECT_TRUE(m33.endsWith("Register.Set r15 Data.Long(sYmbol.BEGIN(__blue_screen_end)-0x2c)\n"
                             "MENU.REPROGRAM ~~/demo/arm/kernel/freertos/freertos.men\n"
                             "TASK.CONFIG ~~/demo/arm/kernel/freertos/freertos.t32\n"));
    // 26 register and FPU settings in place of the A5's 21.
    EXPECT_EQ(m33.count('\n'), 6 + 2 + 26 + 2);

    const QByteArray mipsHeader = "; MIPS load script\nscreen.on\nSYStem.RESet\nSYStem.CPU MIPS4K\nSYStem.Up\n"
                                  "SETUP.DIS ,,,,,,,,,SPECIAL\nSYStem.Option Endianess Little\n";
    // pointer is the cpu address as the script shows it, its low 29 bits under a top of 0x8:
    // 0xa1c00270 becomes 0x81c00270 and 0x01980270 becomes 0x81980270. Only xcpu adds menu lines,
    // and bcpu was given an empty elf name.
    const struct { const char* name; const char* pointer; const char* r29; const char* tail; const char* elf; } mips[] = {
        {"sx.cmm", "0x81c00270", "0x74", "", "fw.elf"},
        {"xcpu.cmm", "0x81c00270", "0x74",
         "MENU.REPROGRAM ~~/demo/mips/kernel/freertos/freertos.men\n"
         "TASK.CONFIG ~~/demo/mips/kernel/freertos/freertos.t32\n", "fw.elf"},
        {"bcpu.cmm", "0x81980270", "0xa4", "", ""},
    };
    for (const auto& m : mips) {
        const QByteArray text = file(m.name);
        QByteArray regs;
        // Register n sits at offset 4n from the word the pointer holds; r29 is at 0x74 like the
        // rest, except on bcpu, where it is at 0xa4.
        for (int n = 0; n < 32; ++n)
            regs += QString("Register.Set r%1 Data.Long(D:(Data.Long(D:%2)+%3))\n")
                        .arg(n).arg(m.pointer).arg(n == 29 ? QString(m.r29) : "0x" + QString::number(4 * n, 16))
                        .toLatin1();
        // Then five special registers at fixed offsets after the 32 general ones.
        for (const auto& s : {std::make_pair("sr", "0x80"), std::make_pair("hi", "0x84"), std::make_pair("lo", "0x88"),
                              std::make_pair("cause", "0x90"), std::make_pair("pc", "0x94")})
            regs += QString("Register.Set %1 Data.Long(D:(Data.Long(D:%2)+%3))\n").arg(s.first).arg(m.pointer).arg(s.second)
                        .toLatin1();
        // The whole script is compared, so any extra or reordered line fails.
        const QByteArray want = mipsHeader + "DATA.LOAD.ELF " + m.elf + " /NOCLEAR\n" + mipsLoads + regs + m.tail;
        EXPECT_EQ(text.toStdString(), want.toStdString()) << m.name;
    }
}

TEST_F(Dumper, CoreNamesStayInsideTheOutputDirectory)
{
    BlueScreenDumper d(log, connection);
    d.regions = {region("low", 0x1000, 0x10)};
    // A core name with .. would put its script outside out.
    d.cpus = {cpu("../escape", DumpCpu6120Ap), cpu("ok", DumpCpu6120Ap)};
    EXPECT_FALSE(d.dump(out));
    EXPECT_FALSE(QFile::exists(dir.filePath("out/escape.cmm")));
    EXPECT_FALSE(QFile::exists(dir.filePath("escape.cmm")));
    // A script that can't be written keeps the others from going in place;
    // the region read stays.
    EXPECT_EQ(fileNames().join(' ').toStdString(), "00001000.bin");
    // The name appears in the log as given, not resolved.
    EXPECT_TRUE(lines->contains("failed to open ../escape.cmm for write"));
}

// A region file is named by its base in eight hexadecimal digits, of
// either case; the scripts load it under the name it has, so that every
// file they name is there and lands at its base. A name of that length that
// holds no such number is some other file: taking it for a region would
// load it at a wrong address, so it is passed over with a warning.
TEST_F(Dumper, CmmgenRebuildsRegionsFromFileNames)
{
    // cmmgen lists a folder that must already exist, so it is made first.
    QDir().mkpath(out);
    // Eight hexadecimal digits of either case plus .bin of either case make a region; names of
    // another length, such as 123456789.bin or profile.bin, and other extensions are passed over
    // without a warning, while the other eight-character .bin names get one.
    const struct { const char* name; int size; } files[] = {
        {"80000000.bin", 4096}, {"8000ABCD.bin", 8}, {"00000010.bin", 0}, {"profile.bin", 16},
        {"notes.txt", 3}, {"zzzzzzzz.bin", 4}, {"123456789.bin", 4}, {"2000000G.bin", 4}, {"C000000f.BIN", 4},
        {"-0000010.bin", 4}, {" 0000010.bin", 4}, {"+0000010.bin", 4}, {"0x000010.bin", 4},
    };
    for (const auto& f : files) {
        QFile file(QDir(out).filePath(f.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(f.size, 'x'));
    }
    // No connection: cmmgen reads nothing from a target.
    BlueScreenDumper d(log, QSharedPointer<BaseConnection>());
    d.cpus = {cpu("bcpu", DumpCpuMipsBcpu, 0x81980270)};
    ASSERT_TRUE(d.cmmgen(out));
    QStringList got;
    for (const DumpRegion& r : d.regions)
        got << QString("%1:%2+%3").arg(r.title).arg(r.base, 0, 16).arg(r.size, 0, 16);
    // Each region takes the file stem as its title, the parsed base and the file size;
    // 00000010.bin is kept with size 0.
    EXPECT_EQ(got.join(' ').toStdString(),
              "00000010:10+0 80000000:80000000+1000 8000ABCD:8000abcd+8 C000000f:c000000f+4");
    QStringList skipped;
    // Names, not number fields: no blank, sign or prefix is read around them.
    for (const char* name : {" 0000010.bin", "+0000010.bin", "-0000010.bin", "0x000010.bin", "2000000G.bin",
                             "zzzzzzzz.bin"})
        skipped << "skipped " + QDir(out).filePath(name) + ": a region file is named by 8 hexadecimal digits";
    EXPECT_EQ(*lines, skipped);
    // The empty region is named nowhere.
    const QByteArray loads = "DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n"
                             "DATA.LOAD.BINARY 8000ABCD.bin 0x8000abcd /NOCLEAR\n"
                             "DATA.LOAD.BINARY C000000f.BIN 0xc000000f /NOCLEAR\n";
    EXPECT_EQ(file("loadbin.cmm").toStdString(), loads.toStdString());
    // bcpu loads 8000ABCD.bin a second time at 0xa000abcd, its base + 0x20000000.
    EXPECT_TRUE(file("bcpu.cmm").contains("DATA.LOAD.BINARY 8000ABCD.bin 0xa000abcd /NOCLEAR\n"));
    // The script loads every file where its name says.
    MemoryImage image(log, false);
    ASSERT_TRUE(image.loadCmm(QDir(out).filePath("loadbin.cmm")));
    QByteArray back(8, '\0');
    // 8000ABCD.bin was written as eight 'x' bytes, so eight bytes read at 0x8000ABCD must give
    // them back.
    EXPECT_TRUE(image.read(0x8000ABCD, back.data(), 8));
    EXPECT_EQ(back, QByteArray(8, 'x'));
    EXPECT_TRUE(image.read(0xC000000F, back.data(), 4));

    lines->clear();
    BlueScreenDumper none(log, QSharedPointer<BaseConnection>());
    // A missing folder fails with two messages: the open error, then that no bin files were found.
    EXPECT_FALSE(none.cmmgen(dir.filePath("no-such-dir")));
    EXPECT_EQ(lines->join('|').toStdString(),
              ("failed to open " + dir.filePath("no-such-dir") + " for read: no such file or directory|"
               "no bin files under directory").toStdString());
}

// Control characters, CR, LF, DEL, NUL and the separators U+2028, U+2029 and U+0085 each become
// '?', while other non-ASCII text such as é is kept.
TEST(LineText, ControlCharactersAndLineSeparatorsBecomeMarks)
{
    const struct {
        QString in;
        QString out;
    } texts[] = {
        {"v1.2.3 (release) 100%", "v1.2.3 (release) 100%"},
        {"v1\r\nSYStem.Down", "v1??SYStem.Down"},
        {QString("a\tb\x1b[2Jc\x7f") + QChar(0), "a?b?[2Jc??"},
        {QString::fromUtf8("caf\xc3\xa9 \xe2\x80\xa8x\xe2\x80\xa9y\xc2\x85z"), QString::fromUtf8("caf\xc3\xa9 ?x?y?z")},
        {"", ""},
    };
    // The QByteArray overload escapes instead: CR and LF as \r and \n, other control bytes as \x
    // with two hex digits, UTF-8 bytes untouched.
    for (const auto& t : texts)
        EXPECT_EQ(lineText(t.in), t.out) << t.in.toStdString();
    // In a log line they show as escapes.
    EXPECT_EQ(lineText(QByteArray("ok\r\n\x01\x7f\xc3\xa9", 8)), QByteArray("ok\\r\\n\\x01\\x7f\xc3\xa9"));
}

TEST(LineText, ScriptHeadersKeepCrashAndProfileTextsOnTheirLines)
{
    QByteArray bscore;
    // The crash text goes on one '; ' comment line and the elf name into DATA.LOAD.ELF, both with
    // line breaks turned into '?', so neither can start a script line of its own.
    writeBscoreA5Header(bscore, "v1\r\nSYStem.Down\n", "ap\n.elf");
    EXPECT_EQ(bscore, "; v1??SYStem.Down?\n; ARM load script\nscreen.on\nSYStem.RESet\nSYStem.CPU Cortexa5\n"
                      "SYStem.Up\nDATA.LOAD.ELF ap?.elf /NOCLEAR\n");
    QByteArray dump;
    // The same holds for the elf name in the MIPS header.
    writeMipsScriptHeader(dump, "fw.elf\r\nSYStem.Down");
    EXPECT_TRUE(dump.endsWith("\nDATA.LOAD.ELF fw.elf??SYStem.Down /NOCLEAR\n")) << dump.toStdString();
}

}  // namespace
