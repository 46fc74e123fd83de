// ElfUtils and ElfFileSet against ELF files built by Debian's cross
// binutils, cross-checked with readelf, nm, addr2line and objcopy.
#include "ElfUtils.h"
#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// The path of a named fixture under the directory the build passes in as KORVEX_ELF_FIXTURE_DIR;
// the macro is a string literal, so the slash is joined at compile time.
QString fixture(const char* name)
{
    return QString(KORVEX_ELF_FIXTURE_DIR "/") + name;
}

// EXPECT rather than ASSERT: a file that does not open fails the test but the helper still returns
// what readAll gives on a closed file, an empty array, so the caller's comparisons run and report
// too.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// ASSERT inside a void helper returns from this helper only, not from the calling test; the test
// goes on with whatever was written.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
}

// Runs a tool and gives its standard output; the test fails when it does.
QByteArray run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // Sixty seconds for the tool; on a time-out the checks below still run and the output read so
    // far is returned.
    EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    // The tool's standard error is attached to the failure, so a missing cross tool or a bad
    // argument shows its own message.
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

// What one load leaves behind: the lines the logger received, the object (owned here so it
// outlives the local logger copy) and what load returned.
struct Loaded
{
    std::shared_ptr<QStringList> log;
    std::unique_ptr<ElfUtils> elf;
    bool ok = false;
};

Loaded loadElf(const QString& path)
{
    Loaded l;
    // capturingLogger points l.log at the sink's list before the logger is handed on, so every
    // line from initLibrary and load lands in it.
    Logger logger = capturingLogger(l.log);
    // The library is initialised on each load; a second initialisation must also succeed.
    EXPECT_TRUE(ElfUtils::initLibrary(logger));
    l.elf.reset(new ElfUtils(logger));
    l.ok = l.elf->load(path);
    return l;
}

// One line of `nm -S`: value and size in hex, the one-letter type and the name; size stays 0 when
// nm prints none.
struct NmSymbol
{
    quint32 value;
    quint32 size;
    char type;
    QString name;
};

// Lines are split on single spaces after simplified(): three fields are "value type name" (no
// size), four are "value size type name"; blank lines and any other shape are dropped. `-n` lists
// them by value.
QList<NmSymbol> nmSymbols(const QString& elf)
{
    QList<NmSymbol> out;
    const QList<QByteArray> lines = run("nm", {"-S", "-n", elf}).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() == 3)
            out.append({f[0].toUInt(nullptr, 16), 0, f[1].at(0), QString::fromUtf8(f[2])});
        else if (f.size() == 4)
            out.append({f[0].toUInt(nullptr, 16), f[1].toUInt(nullptr, 16), f[2].at(0), QString::fromUtf8(f[3])});
    }
    return out;
}

// One row of `readelf -S -W` as far as the section tests need it.
struct ReadelfSection
{
    QString name;
    QString type;
    quint32 address;
    quint32 size;
    QString flags;
};

// Traced on the sample row: name ".text", type "PROGBITS", address 08000000, the offset 001000 is
// skipped, size 000024 gives 0x24, the entry size 00 is skipped and flags "AX" (possibly empty)
// are captured before the link number. -W keeps each section on one line so the pattern can match
// it whole.
QList<ReadelfSection> readelfSections(const QString& elf)
{
    QList<ReadelfSection> out;
    // "  [ 1] .text  PROGBITS  08000000 001000 000024 00  AX  0   0  4"
    QRegularExpression re(R"(^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d+)");
    for (const QByteArray& line : run("readelf", {"-S", "-W", elf}).split('\n')) {
        QRegularExpressionMatch m = re.match(QString::fromUtf8(line));
        if (m.hasMatch())
            out.append({m.captured(1), m.captured(2), m.captured(3).toUInt(nullptr, 16),
                        m.captured(4).toUInt(nullptr, 16), m.captured(5)});
    }
    return out;
}

// Any name starting with '$' counts on every machine; the four double-underscore prefixes count
// only for MIPS, so "__pool_helper" stays an ordinary symbol in the Thumb fixture.
bool isMappingOrMarker(const QString& name, bool mips)
{
    if (name.startsWith('$'))
        return true;
    return mips && (name.startsWith("__pool_") || name.startsWith("__pend_") || name.startsWith("__jump_") ||
                    name.startsWith("__jend_"));
}

// Every test that loops over fixtures uses these three, loaded one at a time.
const char* kFixtures[] = {"thumb.elf", "mips.elf", "evil.elf"};

} // namespace

// The entry point must equal readelf's; the machine numbers are the ELF standard's, 40 for ARM and
// 8 for MIPS, which the tests below use to tell the MIPS file apart.
TEST(ElfUtilsTest, HeaderFieldsMatchReadelf)
{
    for (const char* name : kFixtures) {
        Loaded l = loadElf(fixture(name));
        ASSERT_TRUE(l.ok) << name << l.log->join('\n').toStdString();
        const QString header = QString::fromUtf8(run("readelf", {"-h", fixture(name)}));
        QRegularExpressionMatch entry = QRegularExpression(R"(Entry point address:\s+0x([0-9a-f]+))").match(header);
        ASSERT_TRUE(entry.hasMatch());
        EXPECT_EQ(l.elf->entry(), entry.captured(1).toUInt(nullptr, 16)) << name;
    }
    EXPECT_EQ(loadElf(fixture("thumb.elf")).elf->machine(), 40);
    EXPECT_EQ(loadElf(fixture("mips.elf")).elf->machine(), 8);
}

// Kept: allocated PROGBITS of non-zero size, with the bytes objcopy gives.
TEST(ElfUtilsTest, SectionsMatchReadelfAndObjcopy)
{
    QTemporaryDir tmp;
    for (const char* name : kFixtures) {
        const QString path = fixture(name);
        Loaded l = loadElf(path);
        ASSERT_TRUE(l.ok);
        // MIPS files are compared by masked address; every other machine keeps the address as it
        // is.
        const bool mips = l.elf->machine() == 8;

        // The same filter ElfUtils is expected to apply: PROGBITS, allocated ('A' flag) and at
        // least one byte long.
        QList<ReadelfSection> expected;
        for (const ReadelfSection& s : readelfSections(path))
            if (s.type == "PROGBITS" && s.flags.contains('A') && s.size > 0)
                expected.append(s);
        // A stable sort by masked address, so sections with equal masked addresses keep readelf's
        // (file) order, which is the order sections() must give.
        std::stable_sort(expected.begin(), expected.end(), [&](const ReadelfSection& a, const ReadelfSection& b) {
            return l.elf->maskAddress(a.address) < l.elf->maskAddress(b.address);
        });
        ASSERT_EQ(l.elf->sections().size(), expected.size()) << name;
        for (int i = 0; i < expected.size(); ++i) {
            const ElfSection& s = l.elf->sections().at(i);
            EXPECT_EQ(QString::fromUtf8(s.name), expected[i].name) << name;
            EXPECT_EQ(s.address, expected[i].address);
            // The mask keeps the low 29 bits on MIPS: 0x80001000 and 0xA0001000 both give
            // 0x00001000.
            EXPECT_EQ(s.maskedAddress, mips ? (expected[i].address & 0x1FFFFFFF) : expected[i].address);
            EXPECT_EQ(s.size, expected[i].size);
            // 1 is the ELF section type PROGBITS.
            EXPECT_EQ(s.type, 1u);
            const QString out = tmp.filePath(QString("%1.%2.bin").arg(name).arg(i));
            // objcopy dumps just this one section as raw bytes, which must equal what the object
            // holds for it.
            run(mips ? "mips-linux-gnu-objcopy" : "arm-none-eabi-objcopy",
                {"-O", "binary", "--only-section=" + expected[i].name, path, out});
            EXPECT_EQ(s.data, readFile(out)) << name << " " << s.name.constData();
        }
        // sectionContents gives one entry per kept section, in the same order, with the same
        // address and bytes.
        const QList<ElfSectionData> contents = l.elf->sectionContents();
        ASSERT_EQ(contents.size(), l.elf->sections().size());
        for (int i = 0; i < contents.size(); ++i) {
            EXPECT_EQ(contents[i].address, l.elf->sections()[i].address);
            EXPECT_EQ(contents[i].data, l.elf->sections()[i].data);
        }
    }
    // What is left out on purpose.
    Loaded thumb = loadElf(fixture("thumb.elf"));
    // Names in the Thumb fixture that the filter must drop: an allocated section of size 0, a
    // section without the alloc flag, and .bss.
    for (const ElfSection& s : thumb.elf->sections()) {
        EXPECT_NE(s.name, QByteArray(".empty_alloc"));
        EXPECT_NE(s.name, QByteArray(".note_keep"));
        EXPECT_NE(s.name, QByteArray(".bss"));
    }
}

// Every uniquely named symbol of nm is found with its value and size.
TEST(ElfUtilsTest, FindSymbolMatchesNm)
{
    for (const char* name : kFixtures) {
        Loaded l = loadElf(fixture(name));
        ASSERT_TRUE(l.ok);
        const QList<NmSymbol> symbols = nmSymbols(fixture(name));
        ASSERT_FALSE(symbols.isEmpty());
        QMap<QString, int> count;
        for (const NmSymbol& s : symbols)
            count[s.name]++;
        // Names that nm lists more than once are skipped, since a lookup by name could return
        // either of them; at least two must remain so the check is not empty.
        int checked = 0;
        for (const NmSymbol& s : symbols) {
            if (count[s.name] != 1)
                continue;
            uint address = 0, size = 0;
            ASSERT_TRUE(l.elf->findSymbol(s.name, address, size)) << s.name.toStdString();
            EXPECT_EQ(address, s.value) << s.name.toStdString();
            EXPECT_EQ(size, s.size) << s.name.toStdString();
            ++checked;
        }
        EXPECT_GE(checked, 2);
        uint address = 0;
        EXPECT_FALSE(l.elf->findSymbol("no_such_symbol", address));
        // An empty name may match the null symbol, whose value is 0; it must never give any other
        // address.
        EXPECT_FALSE(l.elf->findSymbol("", address) && address != 0);
    }
    // Both symbol lists hold every entry, the null symbol included.
    Loaded thumb = loadElf(fixture("thumb.elf"));
    // readelf's count of .symtab entries includes entry 0, so both sorted lists must hold that
    // null entry as well.
    const QString symtab = QString::fromUtf8(run("readelf", {"-s", "-W", fixture("thumb.elf")}));
    QRegularExpressionMatch entries = QRegularExpression(R"('\.symtab' contains (\d+) entries)").match(symtab);
    ASSERT_TRUE(entries.hasMatch());
    EXPECT_EQ(thumb.elf->symbolsByAddress().size(), entries.captured(1).toInt());
    EXPECT_EQ(thumb.elf->symbolsByName().size(), entries.captured(1).toInt());
    // The by-name list is in byte order of the names and the by-address list in masked-address
    // order; ties are allowed in both.
    for (int i = 1; i < thumb.elf->symbolsByName().size(); ++i)
        EXPECT_LE(qstrcmp(thumb.elf->symbolsByName()[i - 1]->name, thumb.elf->symbolsByName()[i]->name), 0);
    for (int i = 1; i < thumb.elf->symbolsByAddress().size(); ++i)
        EXPECT_LE(thumb.elf->symbolsByAddress()[i - 1]->maskedAddress, thumb.elf->symbolsByAddress()[i]->maskedAddress);
}

TEST(ElfUtilsTest, OverridesComeFirst)
{
    Loaded l = loadElf(fixture("thumb.elf"));
    ASSERT_TRUE(l.ok);
    // Overrides are looked up before the file's symbols: an existing name is shadowed, and a name
    // the file lacks becomes findable.
    l.elf->symbolOverrides.insert("main_loop", 0x12345678);
    l.elf->symbolOverrides.insert("only_override", 0x40);
    // size starts at 99 so the test sees that an override writes a size of 0 rather than leaving
    // it alone.
    uint address = 0, size = 99;
    ASSERT_TRUE(l.elf->findSymbol("main_loop", address, size));
    EXPECT_EQ(address, 0x12345678u);
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(l.elf->findSymbol("only_override", address));
    EXPECT_EQ(address, 0x40u);
    // A name without an override still comes from the file, with its odd Thumb value and its size.
    ASSERT_TRUE(l.elf->findSymbol("reset_handler", address, size));
    EXPECT_EQ(address, 0x08000001u);
    EXPECT_EQ(size, 10u);
}

TEST(ElfUtilsTest, SymbolAtTable)
{
    struct Case {
        const char* file;
        quint32 address;
        bool found;
        const char* name;
        uint offset;
    } cases[] = {
        // Thumb: the key has bit 0 set, so an odd symbol minus 1 gives offset 0.
        {"thumb.elf", 0x08000000, true, "reset_handler", 0},
        {"thumb.elf", 0x08000004, true, "reset_handler", 4},
        {"thumb.elf", 0x0800000c, true, "boot_table", 1},   // even symbol: offset 1
        {"thumb.elf", 0x08000014, true, "main_loop", 0},
        {"thumb.elf", 0x0800001e, true, "__pool_helper", 2},   // kept on ARM
        {"thumb.elf", 0x08000022, true, "__pool_helper", 6},   // last function, $d skipped
        {"thumb.elf", 0x08000024, false, "", 0},               // below the first acceptable symbol
        {"thumb.elf", 0x08000030, true, "version_string", 9},
        {"thumb.elf", 0x20000002, true, "counter", 3},
        {"thumb.elf", 0x20000010, false, "", 0},               // .bss is not loaded
        {"thumb.elf", 0x09000000, false, "", 0},
        // MIPS: masked addresses; cached, uncached and physical views agree.
        {"mips.elf", 0x80001024, true, "main_func", 5},
        {"mips.elf", 0xA0001024, true, "main_func", 5},
        {"mips.elf", 0x00001024, true, "main_func", 5},
        {"mips.elf", 0x80001036, true, "main_func", 0x17},     // __pool_ skipped
        {"mips.elf", 0x8000103a, true, "m16_func", 3},         // __pend_ skipped
        {"mips.elf", 0x8000103e, true, "m16_func", 7},         // __jump_ skipped
        {"mips.elf", 0x80001042, true, "mips_version", 3},     // __jend_ skipped
        {"mips.elf", 0x00003002, true, "uncached_func", 3},
        {"mips.elf", 0x80003006, true, "uncached_func", 7},
        {"mips.elf", 0x80002000, false, "", 0},
    };
    // Each case loads the file afresh, so one lookup cannot leave state for the next.
    for (const Case& c : cases) {
        Loaded l = loadElf(fixture(c.file));
        ASSERT_TRUE(l.ok);
        // On a miss name and offset must keep these marker values; on a hit both are overwritten.
        QString name = "untouched";
        uint offset = 0xdead;
        const bool found = l.elf->symbolAt(c.address, name, offset);
        EXPECT_EQ(found, c.found) << c.file << " 0x" << std::hex << c.address;
        if (found) {
            EXPECT_EQ(name.toStdString(), c.name) << std::hex << c.address;
            EXPECT_EQ(offset, c.offset) << std::hex << c.address;
        } else {
            EXPECT_EQ(name, QString("untouched"));
            EXPECT_EQ(offset, 0xdeadu);
        }
    }
    // The cached and uncached entry symbols differ unmasked, but both mask to 0x00001000, which is
    // why all three views of an address name the same symbol in the table above.
    Loaded mips = loadElf(fixture("mips.elf"));
    uint cached = 0, uncached = 0;
    ASSERT_TRUE(mips.elf->findSymbol("boot_entry", cached));
    ASSERT_TRUE(mips.elf->findSymbol("boot_entry_uncached", uncached));
    EXPECT_EQ(cached, 0x80001000u);
    EXPECT_EQ(uncached, 0xA0001000u);
    EXPECT_EQ(mips.elf->maskAddress(cached), mips.elf->maskAddress(uncached));
}

// addr2line names the symbol covering an address (without skipping mapping
// symbols); where it gives a real name, ours agrees.
TEST(ElfUtilsTest, SymbolAtAgreesWithAddr2line)
{
    for (const char* name : {"thumb.elf", "mips.elf"}) {
        Loaded l = loadElf(fixture(name));
        ASSERT_TRUE(l.ok);
        const bool mips = l.elf->machine() == 8;
        QStringList addresses;
        QList<quint32> values;
        // Every even address of every kept section; addr2line is given it with bit 0 set, the same
        // odd key symbolAt builds.
        for (const ElfSection& s : l.elf->sections())
            for (quint32 a = s.address; a < s.address + s.size; a += 2) {
                addresses << QString::number(a | 1, 16);
                values << a;
            }
        QStringList args{"-f", "-e", fixture(name)};
        const QList<QByteArray> lines = run("addr2line", args + addresses).split('\n');
        ASSERT_GE(lines.size(), 2 * values.size());
        int compared = 0;
        for (int i = 0; i < values.size(); ++i) {
            const QString expected = QString::fromUtf8(lines[2 * i]);
            // Where addr2line knows no name, or names a mapping or marker symbol that symbolAt
            // passes over, there is nothing to compare.
            if (expected == "??" || isMappingOrMarker(expected, mips))
                continue;
            QString got;
            uint offset = 0;
            ASSERT_TRUE(l.elf->symbolAt(values[i], got, offset)) << std::hex << values[i];
            // Symbols sharing one address may be named either way.
            uint gotAddress = 0, expectedAddress = 1;
            ASSERT_TRUE(l.elf->findSymbol(got, gotAddress));
            ASSERT_TRUE(l.elf->findSymbol(expected, expectedAddress)) << expected.toStdString();
            EXPECT_EQ(gotAddress, expectedAddress)
                << name << " 0x" << std::hex << values[i] << " " << got.toStdString() << " " << expected.toStdString();
            // The offset runs from the odd key to the symbol's masked value, as symbolAt computes
            // it.
            EXPECT_EQ(offset, (l.elf->maskAddress(values[i]) | 1) - l.elf->maskAddress(gotAddress));
            ++compared;
        }
        EXPECT_GT(compared, 10) << name;
    }
}

// Naming an address takes searches of the sections and of the symbols of
// the section that holds it: n lookups in a file of n sections, one
// function each, take a few steps per doubling of n each, where a walk from
// the first section steps over half of them on average.
TEST(ElfUtilsTest, SymbolsAreNamedInProportionToTheLookups)
{
    QTemporaryDir tmp;
    // Two thousand sections of one Thumb function and two words (8 bytes) each, assembled and
    // linked with the text at 0x08000000.
    const int n = 2000;
    QByteArray source = ".syntax unified\n.thumb\n";
    for (int i = 0; i < n; ++i)
        source += QString(".section .s%1,\"ax\",%progbits\n.global f%1\n.type f%1, %function\n.thumb_func\nf%1:\n"
                          ".word %1, %1\n")
                      .arg(i)
                      .toUtf8();
    writeFile(tmp.filePath("many.s"), source);
    run("arm-none-eabi-as", {"-o", tmp.filePath("many.o"), tmp.filePath("many.s")});
    run("arm-none-eabi-ld", {"-Ttext=0x08000000", "-o", tmp.filePath("many.elf"), tmp.filePath("many.o")});
    Loaded l = loadElf(tmp.filePath("many.elf"));
    ASSERT_TRUE(l.ok);
    // Each generated section must survive the PROGBITS, alloc and non-empty filter.
    ASSERT_EQ(l.elf->sections().size(), n);
    // The step counter is read after loading, so only the lookups below are measured.
    const quint64 placing = l.elf->steps();
    int lookups = 0;
    // Looking up from the last function down makes a walk from the first section pay close to the
    // most.
    for (int i = n - 1; i >= 0; --i) {
        uint address = 0;
        ASSERT_TRUE(l.elf->findSymbol(QString("f%1").arg(i), address));
        QString name;
        uint offset = 0;
        ASSERT_TRUE(l.elf->symbolAt(address + 3, name, offset)) << i;
        EXPECT_EQ(name, QString("f%1").arg(i));
        // The function's value is odd (a Thumb function), so address + 3 is even, setting bit 0
        // gives address + 4, and the offset is always 4.
        EXPECT_EQ(offset, ((address + 3) | 1) - address);   // from the odd Thumb value
        ++lookups;
    }
    QString name;
    uint offset = 0;
    // Below the first section and above the last: both misses are counted in the budget as two
    // more lookups.
    EXPECT_FALSE(l.elf->symbolAt(0x07000000, name, offset));
    EXPECT_FALSE(l.elf->symbolAt(0x09000000, name, offset));
    // 64 steps per lookup: n = 2000 takes about 11 halvings, while a walk over on average a
    // thousand sections per lookup would run far past the bound.
    EXPECT_LE(l.elf->steps() - placing, quint64(64 * (lookups + 2)));
}

// The load image between the flash symbols is what objcopy -O binary makes
// (both place sections by load address and fill gaps with zeros).
TEST(ElfUtilsTest, ReadRangeMatchesObjcopyBinary)
{
    QTemporaryDir tmp;
    struct Case {
        const char* file;
        const char* objcopy;
        // Without an end symbol the range ends where objcopy's output ends.
        const char* endSymbol;   // nullptr: up to the end of objcopy's output
    } cases[] = {
        {"thumb.elf", "arm-none-eabi-objcopy", "__flash_end"},
        {"mips.elf", "mips-linux-gnu-objcopy", nullptr},
        {"evil.elf", "arm-none-eabi-objcopy", "__flash_end"},
    };
    for (const Case& c : cases) {
        Loaded l = loadElf(fixture(c.file));
        ASSERT_TRUE(l.ok);
        const QString out = tmp.filePath(QString(c.file) + ".bin");
        run(c.objcopy, {"-O", "binary", fixture(c.file), out});
        const QByteArray expected = readFile(out);
        uint start = 0, end = 0;
        ASSERT_TRUE(l.elf->findSymbol("__flash_start", start));
        if (c.endSymbol)
            ASSERT_TRUE(l.elf->findSymbol(c.endSymbol, end));
        else
            end = start + quint32(expected.size());
        // readRange covers start up to but not including end, so its length is end - start.
        const QByteArray image = l.elf->readRange(start, end);
        ASSERT_EQ(image.size(), int(end - start)) << c.file;
        EXPECT_EQ(image, expected) << c.file;
        // A window inside the image is the same window of objcopy's bytes.
        EXPECT_EQ(l.elf->readRange(start + 4, end - 4), expected.mid(4, expected.size() - 8));
    }
}

TEST(ElfUtilsTest, ReadRangeEdges)
{
    Loaded l = loadElf(fixture("mips.elf"));
    ASSERT_TRUE(l.ok);
    // Uncovered: zeros, no message.
    const QByteArray zeros = l.elf->readRange(0x10000000, 0x10000100);
    // 0x100 bytes where no segment lies: all zeros, and reading them logs nothing.
    EXPECT_EQ(zeros, QByteArray(0x100, '\0'));
    EXPECT_TRUE(l.log->isEmpty());
    // An empty range (end equal to start) and a reversed one (end below start) both give an empty
    // array.
    EXPECT_TRUE(l.elf->readRange(0x80001000, 0x80001000).isEmpty());
    EXPECT_TRUE(l.elf->readRange(0x80001010, 0x80001000).isEmpty());
    // The gap between the two load segments stays zero.
    const QByteArray across = l.elf->readRange(0x80001040, 0x80003008);
    ASSERT_EQ(across.size(), 0x1FC8);
    EXPECT_EQ(across.mid(0x10, 0x1FB0), QByteArray(0x1FB0, '\0'));
    // A range far beyond the file's segments is refused, not allocated.
    EXPECT_TRUE(l.elf->readRange(0x80000000, 0x88000000).isEmpty());
    EXPECT_TRUE(l.elf->readRange(0x00000000, 0x7FFFFFFF).isEmpty());
}

TEST(ElfUtilsTest, BasicFailures)
{
    QTemporaryDir tmp;
    const QString text = tmp.filePath("notes.txt");
    // The text is longer than the 52-byte ELF header, so the load fails on the magic rather than
    // on the file's size.
    writeFile(text, "just some text, long enough to be more than an ELF header would be at least\n");
    const QString empty = tmp.filePath("empty.bin");
    writeFile(empty, QByteArray());
    struct Case {
        QString path;
        QStringList messages;
    } cases[] = {
        {tmp.filePath("missing.elf"),
         {"failed to open " + tmp.filePath("missing.elf") + " for read: no such file or directory"}},
        // What is wrong first, then the reader's own line.
        {text, {text + ": offset 0: magic just, an ELF file (7f 45 4c 46) expected", "file " + text + " not an elf object"}},
        {empty, {empty + " is empty: an ELF file expected", "file " + empty + " not an elf object"}},
        // What is wrong goes first: the reader's own line says nothing of it.
        {fixture("host64.o"),
         {fixture("host64.o") + " is a 64-bit ELF file, a 32-bit one expected", "failed to get ehdr"}},
    };
    for (const Case& c : cases) {
        Loaded l = loadElf(c.path);
        EXPECT_FALSE(l.ok) << c.path.toStdString();
        // The whole log must equal the list, in order: the reason first, then the reader's own
        // line, and nothing else.
        EXPECT_EQ(*l.log, c.messages);
    }
}

namespace {

// Field patches of an ELF32 little-endian file.
struct ElfPatch
{
    // A patched copy of a file's bytes, read and written at raw offsets in the ELF32 layout.
    QByteArray bytes;

    quint32 u32(int at) const { return qFromLittleEndian<quint32>(bytes.constData() + at); }
    quint16 u16(int at) const { return qFromLittleEndian<quint16>(bytes.constData() + at); }
    void setU32(int at, quint32 v) { qToLittleEndian(v, bytes.data() + at); }
    void setU16(int at, quint16 v) { qToLittleEndian(v, bytes.data() + at); }

    // A section header's file offset: e_shoff (at 0x20) plus index times e_shentsize (at 0x2E);
    // with e_shoff 0x1000 and 40-byte entries, section 3 starts at 0x1078.
    int shdr(int index) const { return int(u32(0x20) + quint32(index) * u16(0x2E)); }
    // The same for program headers: e_phoff at 0x1C and e_phentsize at 0x2A.
    int phdr(int index) const { return int(u32(0x1C) + quint32(index) * u16(0x2A)); }
    // e_shnum, at 0x30 of the ELF header.
    int sectionCount() const { return u16(0x30); }
    QByteArray sectionName(int index) const
    {
        // e_shstrndx (0x32) picks the section-name table; its header's field at +16 is sh_offset,
        // and sh_name at +0 of the wanted header indexes into it.
        const int strtab = int(u32(shdr(u16(0x32)) + 16));
        return QByteArray(bytes.constData() + strtab + u32(shdr(index)));
    }
    // A linear search by name; -1 when no section has it.
    int sectionByName(const char* name) const
    {
        for (int i = 0; i < sectionCount(); ++i)
            if (sectionName(i) == name)
                return i;
        return -1;
    }
};

} // namespace

// Damaged files: one clear error each, never a crash or a read past the end
// (the sanitizer build runs these).
TEST(ElfUtilsTest, HostileInputs)
{
    QTemporaryDir tmp;
    const QByteArray good = readFile(fixture("thumb.elf"));
    ElfPatch base{good};
    // Both indexes must be above 0: entry 0 is the null section, and the cases patch the real
    // .text and .symtab headers.
    const int text = base.sectionByName(".text");
    const int symtab = base.sectionByName(".symtab");
    ASSERT_GT(text, 0);
    ASSERT_GT(symtab, 0);

    struct Case {
        const char* what;
        std::function<void(ElfPatch&)> patch;
        QString reason;     // the first line: the file (%1), where and what is wrong
        QString message;    // the reader's own line after it, if any
    };
    // Expected numbers come from the unpatched file, since the patch changes only the fields under
    // test.
    const QString size = QString::number(good.size());
    const QString shoff = QString::number(base.shdr(0));
    // %2 is filled per case with the table's byte count (40 per section header); %1 stays for the
    // file's path, filled in at run time.
    const QString tables = "%1: offset " + shoff + ": the section header table of %2 bytes runs past the end of the file";
    // Offsets patched below are ELF32 fields: in a section header +16 sh_offset, +20 sh_size, +24
    // sh_link, +36 sh_entsize; in a program header +4 p_offset and +16 p_filesz; 0x2C is e_phnum,
    // whose 32-byte entries give the program table's size.
    const Case cases[] = {
        {"truncated to 20 bytes", [](ElfPatch& e) { e.bytes.truncate(20); },
         "%1: offset 0: the file ends at 20 bytes, an ELF header of 52 bytes expected", "elf file %1 parse error"},
        {"truncated inside the header", [](ElfPatch& e) { e.bytes.truncate(51); },
         "%1: offset 0: the file ends at 51 bytes, an ELF header of 52 bytes expected", "elf file %1 parse error"},
        {"truncated before the section headers", [](ElfPatch& e) { e.bytes.truncate(e.bytes.size() / 2); },
         QString(tables).replace("%2", "40") + " (" + QString::number(good.size() / 2) + " bytes)",
         "elf file %1 parse error"},
        {"last byte missing", [](ElfPatch& e) { e.bytes.chop(1); },
         QString(tables).replace("%2", QString::number(40 * base.sectionCount())) + " (" +
             QString::number(good.size() - 1) + " bytes)",
         "elf file %1 parse error"},
        {"section offset past the end", [&](ElfPatch& e) { e.setU32(e.shdr(text) + 16, 0xFFFFFF00); },
         "%1: offset 4294967040: section .text (" + QString::number(base.u32(base.shdr(text) + 20)) +
             " bytes) runs past the end of the file (" + size + " bytes)",
         QString()},
        {"section size past the end", [&](ElfPatch& e) { e.setU32(e.shdr(text) + 20, 0x7FFFFFF0); },
         "%1: offset " + QString::number(base.u32(base.shdr(text) + 16)) +
             ": section .text (2147483632 bytes) runs past the end of the file (" + size + " bytes)",
         QString()},
        {"segment offset past the end", [](ElfPatch& e) { e.setU32(e.phdr(0) + 4, quint32(e.bytes.size())); },
         "%1: offset " + size + ": phdr 0 (" + QString::number(base.u32(base.phdr(0) + 16)) +
             " bytes) runs past the end of the file (" + size + " bytes)",
         QString()},
        {"segment size past the end", [](ElfPatch& e) { e.setU32(e.phdr(1) + 16, 0xFFFFFFF0); },
         "%1: offset " + QString::number(base.u32(base.phdr(1) + 4)) +
             ": phdr 1 (4294967280 bytes) runs past the end of the file (" + size + " bytes)",
         QString()},
        {"program headers past the end", [](ElfPatch& e) { e.setU32(0x1C, 0xFFFFFF00); },
         "%1: offset 4294967040: the program header table of " + QString::number(32 * base.u16(0x2C)) +
             " bytes runs past the end of the file (" + size + " bytes)",
         "elf file %1 parse error"},
        {"section headers past the end", [](ElfPatch& e) { e.setU32(0x20, 0xFFFFFF00); },
         "%1: offset 4294967040: the section header table of 40 bytes runs past the end of the file (" + size +
             " bytes)",
         "elf file %1 parse error"},
        {"symtab entry size 0", [&](ElfPatch& e) { e.setU32(e.shdr(symtab) + 36, 0); },
         "%1: section " + QString::number(symtab) + ": symbol table of entry size 0, 16 expected", QString()},
        {"symtab entry size 1", [&](ElfPatch& e) { e.setU32(e.shdr(symtab) + 36, 1); },
         "%1: section " + QString::number(symtab) + ": symbol " +
             QString::number(base.u32(base.shdr(symtab) + 20) / 16) +
             " does not read, the table's entry size being 1 (16 expected)",
         "failed to get sym " + QString::number(base.u32(base.shdr(symtab) + 20) / 16)},
        {"symtab past the end", [&](ElfPatch& e) { e.setU32(e.shdr(symtab) + 20, 0x10000000); },
         "%1: offset " + QString::number(base.u32(base.shdr(symtab) + 16)) +
             ": the symbol table (268435456 bytes) runs past the end of the file (" + size + " bytes)",
         "failed to get symtab data"},
        {"symtab names in no string table", [&](ElfPatch& e) { e.setU32(e.shdr(symtab) + 24, 0); },
         "%1: symbol 0: its name at 0 lies outside the string table (section 0)", "failed to get sym name"},
        {"symtab names in a section past the count", [&](ElfPatch& e) { e.setU32(e.shdr(symtab) + 24, 999); },
         "%1: symbol 0: its name at 0 lies outside the string table (section 999)", "failed to get sym name"},
        {"section name index past the count", [](ElfPatch& e) { e.setU16(0x32, 999); },
         "%1: section 1: its name at " + QString::number(base.u32(base.shdr(1))) +
             " lies outside the section name table (section 999)",
         "failed to get section name"},
        {"section name past its table", [&](ElfPatch& e) { e.setU32(e.shdr(text), 0x7FFFFFFF); },
         "%1: section " + QString::number(text) + ": its name at 2147483647 lies outside the section name table "
             "(section " + QString::number(base.u16(0x32)) + ")",
         "failed to get section name"},
        {"64-bit class byte", [](ElfPatch& e) { e.bytes[4] = 2; }, "%1 is a 64-bit ELF file, a 32-bit one expected",
         "failed to get ehdr"},
    };
    for (const Case& c : cases) {
        // Each case patches a fresh copy of the good bytes and overwrites the same path, so
        // earlier cases leave nothing behind.
        ElfPatch e{good};
        c.patch(e);
        const QString path = tmp.filePath("hostile.elf");
        writeFile(path, e.bytes);
        Loaded l = loadElf(path);
        EXPECT_FALSE(l.ok) << c.what;
        // The path goes into both lines; the reader's line is expected only for cases that give
        // one, and the log must hold exactly these.
        QStringList want{QString(c.reason).replace("%1", path)};
        if (!c.message.isEmpty())
            want.append(QString(c.message).replace("%1", path));
        EXPECT_EQ(*l.log, want) << c.what << ": " << l.log->join('|').toStdString();
    }
}

// Random damage to the headers: whatever loads must answer lookups safely.
TEST(ElfUtilsTest, DamagedHeadersNeverCrash)
{
    QTemporaryDir tmp;
    const QByteArray good = readFile(fixture("thumb.elf"));
    ElfPatch base{good};
    // Start and end of the section header table in the good file; the end is the offset where a
    // header one past the count would start.
    const int shdrStart = base.shdr(0);
    const int shdrEnd = base.shdr(base.sectionCount());
    // A fixed seed gives the same 300 damaged files on every run, so a crash can be reproduced.
    std::mt19937 rng(12345);
    int loaded = 0;
    for (int round = 0; round < 300; ++round) {
        QByteArray bytes = good;
        for (int k = 0; k < 4; ++k) {
            // Half in the ELF and program headers, half in the section headers.
            int at = (rng() & 1) ? int(rng() % 0x74) : shdrStart + int(rng() % quint32(shdrEnd - shdrStart));
            // Four random bytes are replaced per round, each either near the start of the file or
            // inside the section header table.
            bytes[at] = char(rng());
        }
        const QString path = tmp.filePath("fuzz.elf");
        writeFile(path, bytes);
        Loaded l = loadElf(path);
        // Files the reader refuses are fine; only those it accepts are exercised with lookups,
        // ranges and section copies.
        if (!l.ok)
            continue;
        ++loaded;
        QString name;
        uint offset = 0, address = 0;
        for (quint32 a = 0x08000000; a < 0x08000040; a += 2)
            l.elf->symbolAt(a, name, offset);
        l.elf->findSymbol("main_loop", address);
        l.elf->readRange(0x08000000, 0x08001000);
        l.elf->sectionContents();
    }
    // At least one damaged file must load, or no lookup on damaged data has run.
    EXPECT_GT(loaded, 0);
}

TEST(ElfUtilsTest, ReloadReplacesEverything)
{
    Loaded l = loadElf(fixture("thumb.elf"));
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.elf->load(fixture("mips.elf")));
    uint address = 0;
    // After loading the MIPS file the Thumb file's symbols are gone, and its own symbols and
    // machine are in place.
    EXPECT_FALSE(l.elf->findSymbol("reset_handler", address));
    EXPECT_TRUE(l.elf->findSymbol("main_func", address));
    EXPECT_EQ(l.elf->machine(), 8);
}

// Sections point into the file bytes the object holds; the copies that
// sectionContents gives must stay whole after the object is gone or has
// loaded another file, and reading the image needs libelf no more.
TEST(ElfUtilsTest, ContentsOutliveTheObjectAndItsReload)
{
    QList<ElfSectionData> kept;
    QList<QByteArray> expected;
    QByteArray image;
    {
        Loaded l = loadElf(fixture("thumb.elf"));
        ASSERT_TRUE(l.ok);
        kept = l.elf->sectionContents();
        for (const ElfSection& s : l.elf->sections())
            expected.append(QByteArray(s.data.constData(), s.data.size()));
        uint start = 0;
        ASSERT_FALSE(l.elf->sections().isEmpty());
        start = l.elf->sections().first().address;
        // The first 16 bytes at the first kept section's address, read before the reload.
        image = l.elf->readRange(start, start + 16);
        ASSERT_EQ(image.size(), 16);
        ASSERT_TRUE(l.elf->load(fixture("mips.elf")));
        // The same range read after loading the other file must differ, so the test can tell the
        // old bytes from the new.
        EXPECT_NE(l.elf->readRange(start, start + 16), image);
    }
    ASSERT_EQ(kept.size(), expected.size());
    for (int i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].data, expected[i]) << i;
    // The kept copy of the first section starts with the same bytes readRange gave for its
    // address.
    EXPECT_EQ(kept.first().data.left(16), image);
}

TEST(ElfFileSetTest, SymbolizeAsksFilesInOrder)
{
    std::shared_ptr<QStringList> log;
    Logger logger = capturingLogger(log);
    {
        ElfFileSet set(logger);
        // Addresses are asked of the files in the order given; one no file covers gives an empty
        // string.
        ASSERT_TRUE(set.load({fixture("thumb.elf"), fixture("mips.elf")}));
        EXPECT_EQ(set.symbolize(0x08000004), "<reset_handler+0x4>");
        EXPECT_EQ(set.symbolize(0x08000000), "<reset_handler>");
        EXPECT_EQ(set.symbolize(0x80001036), "<main_func+0x17>");
        EXPECT_EQ(set.symbolize(0xdead0000), "");
    }
    // Both cover 0x1000 (the MIPS file by its masked address): the first wins.
    {
        // The MIPS file covers 0x1000 by its masked addresses and evil.elf by its own: whichever
        // file is listed first names the address.
        ElfFileSet set(logger);
        ASSERT_TRUE(set.load({fixture("mips.elf"), fixture("evil.elf")}));
        EXPECT_EQ(set.symbolize(0x1000), "<boot_entry+0x1>");
    }
    {
        ElfFileSet set(logger);
        ASSERT_TRUE(set.load({fixture("evil.elf"), fixture("mips.elf")}));
        EXPECT_EQ(set.symbolize(0x1000), "<__flash_start+0x1>");
    }
    // Successful loads and lookups log nothing.
    EXPECT_TRUE(log->isEmpty());
    {
        ElfFileSet set(logger);
        // A missing file makes the load fail; afterwards one file is held and the only line logged
        // is the open failure.
        EXPECT_FALSE(set.load({fixture("thumb.elf"), fixture("missing.elf"), fixture("mips.elf")}));
        EXPECT_EQ(set.files().size(), 1);
        ASSERT_EQ(log->size(), 1);
        EXPECT_TRUE(log->first().startsWith("failed to open"));
    }
}

namespace {

// A little-endian ELF32 file of allocated PROGBITS sections (all over the
// same bytes) and a symbol table, no program headers.
struct MadeSection
{
    // One section to generate: name, address and size; its bytes are the shared blob.
    QByteArray name;
    quint32 address;
    quint32 size;
};

struct MadeSymbol
{
    QByteArray name;
    quint32 value;
    // st_info 0x12: binding 1 (global) in the high nibble, type 2 (function) in the low.
    quint8 info = 0x12;   // global function
};

// Layout: a 52-byte header placeholder, the blob, .shstrtab, .strtab and .symtab, each padded to 4
// bytes, then the section headers: null, .shstrtab (1), .strtab (2), .symtab (3) and the made
// sections from index 4.
QByteArray elfImage(quint16 machine, const QList<MadeSection>& sections, const QList<MadeSymbol>& symbols)
{
    // Little-endian writers; u32 is two u16 halves, low half first.
    auto u16 = [](QByteArray& out, quint32 v) { out.append(char(v & 0xFF)).append(char(v >> 8 & 0xFF)); };
    auto u32 = [&](QByteArray& out, quint32 v) {
        u16(out, v & 0xFFFF);
        u16(out, v >> 16);
    };
    // Pads to a multiple of 4: a size of 53 gets 3 zero bytes, a size of 56 none.
    auto align = [](QByteArray& out) { out.append(QByteArray((4 - out.size() % 4) % 4, '\0')); };
    // The blob is as long as the largest section and at least 4 bytes, so every section's range
    // lies within the file.
    quint32 largest = 4;
    for (const MadeSection& s : sections)
        largest = std::max(largest, s.size);
    QByteArray file(52, '\0');
    const quint32 blob = quint32(file.size());
    file.append(QByteArray(int(largest), '\x5a'));
    align(file);
    // Name offsets fixed by this string: ".shstrtab" at 1, ".strtab" at 11, ".symtab" at 19, 27
    // bytes in all; made section names follow.
    QByteArray shstrtab("\0.shstrtab\0.strtab\0.symtab\0", 27);
    QList<quint32> sectionNames;
    for (const MadeSection& s : sections) {
        sectionNames.append(quint32(shstrtab.size()));
        shstrtab.append(s.name).append('\0');
    }
    // Offset 0 of the string table is the empty name; entry 0 of the symbol table is the 16-byte
    // null symbol.
    QByteArray strtab(1, '\0');
    QByteArray symtab(16, '\0');
    for (const MadeSymbol& s : symbols) {
        // Each symbol: name offset, value, size 4, st_info, st_other 0 and section index 4, the
        // first made section, whatever its value is.
        u32(symtab, quint32(strtab.size()));
        strtab.append(s.name).append('\0');
        u32(symtab, s.value);
        u32(symtab, 4);
        symtab.append(char(s.info)).append('\0');
        u16(symtab, 4);
    }
    const quint32 shstrtabAt = quint32(file.size());
    file.append(shstrtab);
    align(file);
    const quint32 strtabAt = quint32(file.size());
    file.append(strtab);
    align(file);
    const quint32 symtabAt = quint32(file.size());
    file.append(symtab);
    align(file);
    const quint32 headersAt = quint32(file.size());
    // Ten 32-bit fields per section header; sh_addralign is always 4.
    auto header = [&](quint32 name, quint32 type, quint32 flags, quint32 address, quint32 offset, quint32 size,
                      quint32 link, quint32 info, quint32 entrySize) {
        for (quint32 v : {name, type, flags, address, offset, size, link, info, 4u, entrySize})
            u32(file, v);
    };
    header(0, 0, 0, 0, 0, 0, 0, 0, 0);
    header(1, 3, 0, 0, shstrtabAt, quint32(shstrtab.size()), 0, 0, 0);
    header(11, 3, 0, 0, strtabAt, quint32(strtab.size()), 0, 0, 0);
    // The symbol table: type 2 (SYMTAB), linked to section 2 (.strtab), sh_info 1 and 16-byte
    // entries.
    header(19, 2, 0, 0, symtabAt, quint32(symtab.size()), 2, 1, 16);
    for (int i = 0; i < sections.size(); ++i)
        header(sectionNames[i], 1, 6, sections[i].address, blob, sections[i].size, 0, 0, 0);
    // Magic, class 1 (32-bit), data 1 (little-endian), version 1, then nine zero bytes to the
    // 16-byte e_ident.
    QByteArray head("\x7f" "ELF\x01\x01\x01", 7);
    head.append(QByteArray(9, '\0'));
    // e_type 2 (executable), then the machine number and e_version 1.
    u16(head, 2);
    u16(head, machine);
    u32(head, 1);
    u32(head, 0);            // entry
    u32(head, 0);            // program headers
    u32(head, headersAt);
    u32(head, 0);
    // e_ehsize 52, e_phentsize 32, e_phnum 0, e_shentsize 40, e_shnum 4 plus the made sections,
    // e_shstrndx 1.
    u16(head, 52);
    u16(head, 32);
    u16(head, 0);
    u16(head, 40);
    u16(head, quint32(4 + sections.size()));
    u16(head, 1);
    // The finished header replaces the 52-byte placeholder in place.
    file.replace(0, 52, head);
    return file;
}

Loaded loadImage(const QTemporaryDir& tmp, quint16 machine, const QList<MadeSection>& sections,
                 const QList<MadeSymbol>& symbols)
{
    // Every call overwrites the same file in the given directory.
    const QString path = tmp.filePath("made.elf");
    writeFile(path, elfImage(machine, sections, symbols));
    return loadElf(path);
}

// The section each symbol went to ("" for none).
QMap<QByteArray, QByteArray> placement(const ElfUtils& elf)
{
    // Every named symbol is first entered with "" (placed nowhere), then overwritten by each
    // section whose list holds it; a symbol in two lists would show the later section.
    QMap<QByteArray, QByteArray> out;
    for (const ElfSymbol* s : elf.symbolsByAddress())
        if (!s->name.isEmpty())
            out.insert(s->name, QByteArray());
    for (const ElfSection& section : elf.sections())
        for (const ElfSymbol* s : section.symbols)
            out[s->name] = section.name;
    return out;
}

} // namespace

// A symbol belongs to the first section, in the order of their masked
// addresses, whose unmasked range holds its value.
TEST(ElfUtilsTest, SymbolsGoToTheFirstSectionHoldingThem)
{
    QTemporaryDir tmp;
    struct Case {
        const char* what;
        quint16 machine;
        QList<MadeSection> sections;
        QList<MadeSymbol> symbols;
        QMap<QByteArray, QByteArray> placed;
    } cases[] = {
        {"apart, touching and one inside another", 40,
         {{".a", 0x100, 0x10}, {".b", 0x110, 0x10}, {".c", 0x200, 0x100}, {".d", 0x240, 0x10}},
         {{"a0", 0x100}, {"a_last", 0x10f}, {"b0", 0x110}, {"past_b", 0x120}, {"low", 0}, {"in_d", 0x244},
          {"c_last", 0x2ff}, {"top", 0xffffffff}},
         {{"a0", ".a"}, {"a_last", ".a"}, {"b0", ".b"}, {"past_b", ""}, {"low", ""}, {"in_d", ".c"},
          {"c_last", ".c"}, {"top", ""}}},
        {"up to the end of the address space", 40, {{".top", 0xfffffff0, 0x10}},
         {{"in", 0xfffffffc}, {"last", 0xffffffff}, {"below", 0xffffffef}},
         {{"in", ".top"}, {"last", ".top"}, {"below", ""}}},
        {"two at one address: the first in the file", 40, {{".x", 0x400, 0x10}, {".y", 0x400, 0x20}},
         {{"both", 0x404}, {"y_only", 0x414}}, {{"both", ".x"}, {"y_only", ".y"}}},
        {"two at one address, the other way", 40, {{".y", 0x400, 0x20}, {".x", 0x400, 0x10}},
         {{"both", 0x404}, {"y_only", 0x414}}, {{"both", ".y"}, {"y_only", ".y"}}},
        {"MIPS: ranges unmasked, the order masked", 8,
         {{".cached", 0x80001000, 0x100}, {".uncached", 0xA0002000, 0x100}, {".u", 0xA0000000, 0x100},
          {".v", 0x9FFFFF00, 0x200}},
         {{"cached", 0x80001010}, {"cached_alias", 0xA0001010}, {"physical", 0x00001010},
          {"uncached", 0xA0002004}, {"in_u_and_v", 0xA0000010}, {"in_v", 0x9FFFFF10}},
         {{"cached", ".cached"}, {"cached_alias", ""}, {"physical", ""}, {"uncached", ".uncached"},
          {"in_u_and_v", ".u"}, {"in_v", ".v"}}},
    };
    // Traced on the MIPS case: in_u_and_v at 0xA0000010 lies in the unmasked ranges of .u and .v;
    // .u masks to 0x00000000 and .v to 0x1FFFFF00, so .u comes first and takes it, while
    // cached_alias at 0xA0001010 lies in no unmasked range and goes nowhere.
    for (const Case& c : cases) {
        Loaded l = loadImage(tmp, c.machine, c.sections, c.symbols);
        ASSERT_TRUE(l.ok) << c.what << ": " << l.log->join('|').toStdString();
        EXPECT_EQ(placement(*l.elf), c.placed) << c.what;
        // Each section's own list must also be in masked-address order.
        for (const ElfSection& s : l.elf->sections())
            for (int i = 1; i < s.symbols.size(); ++i)
                EXPECT_LE(s.symbols[i - 1]->maskedAddress, s.symbols[i]->maskedAddress) << c.what;
    }
}

namespace {

// symbolAt as a walk over every section and down each symbol list: what the
// indexes must answer.
bool walkedSymbolAt(const ElfUtils& elf, quint32 address, QByteArray& name, uint& offset)
{
    // The reference lookup: scan every section in order and step down its list, with none of the
    // indexes being tested.
    const bool mips = elf.machine() == 8;
    auto acceptable = [&](const ElfSymbol* s) {
        return !s->name.isEmpty() && !isMappingOrMarker(QString::fromUtf8(s->name), mips);
    };
    // The better of several names at one address: a type of 1 or 2 (object or function) adds 2 and
    // a non-local binding adds 1, so 0x12 ranks 3 and 0x00 ranks 0.
    auto rank = [](const ElfSymbol* s) {
        const int type = s->st_info & 0xF;
        return ((type == 1 || type == 2) ? 2 : 0) + ((s->st_info >> 4) != 0 ? 1 : 0);
    };
    // The key is masked and made odd, as symbolAt does.
    const quint32 key = elf.maskAddress(address) | 1;
    for (const ElfSection& section : elf.sections()) {
        // The test subtracts rather than adding size to the start, so a section ending at the top
        // of the address space does not wrap.
        if (key < section.maskedAddress || key - section.maskedAddress >= section.size)
            continue;
        const QList<ElfSymbol*>& list = section.symbols;
        int i = 0;
        // i lands on the first symbol at or above the key, then the loop below starts there (or at
        // the last symbol) and walks down to the nearest acceptable one at or below the key.
        while (i < list.size() && list[i]->maskedAddress < key)
            ++i;
        for (i = std::min(i, int(list.size()) - 1); i >= 0; --i) {
            if (list[i]->maskedAddress > key || !acceptable(list[i]))
                continue;
            const ElfSymbol* best = nullptr;
            // Among the acceptable symbols at that address the highest rank wins, the first in
            // list order on a tie.
            for (const ElfSymbol* s : list)
                if (s->maskedAddress == list[i]->maskedAddress && acceptable(s) && (!best || rank(s) > rank(best)))
                    best = s;
            name = best->name;
            offset = key - best->maskedAddress;
            return true;
        }
    }
    // A section that holds the key but no acceptable symbol at or below it lets the walk go on to
    // the next section; only when none answers is the result false.
    return false;
}

} // namespace

// Random images of overlapping sections (some of an odd size) and symbols of
// every kind (mapping and marker symbols, several at one address, outside
// every section): the symbols go where a walk over the sections puts them,
// and symbolAt names what a walk names, also at each section's last byte and
// one past it (a looked-up address is made odd: an odd end is where a
// section's end counted as inside it shows).
TEST(ElfUtilsTest, PlacementAndLookupAgreeWithAWalk)
{
    QTemporaryDir tmp;
    std::mt19937 rng(2024);
    // An empty base gives a nameless symbol; the others become unique names by the symbol's index.
    const QByteArray names[] = {"f", "$d", "$t", "__pool_a", "__jump_b", ""};
    const quint8 kinds[] = {0x00, 0x02, 0x10, 0x11, 0x12, 0x01};
    int found = 0;
    for (int round = 0; round < 12; ++round) {
        // Odd rounds make MIPS images, even rounds ARM ones.
        const quint16 machine = round % 2 ? 8 : 40;
        QList<MadeSection> sections;
        for (int i = 0; i < 40; ++i) {
            // MIPS sections land in one of six views: 0, 0x20000000 or 0x40000000, each with or
            // without 0x80000000 added, so masked order and unmasked ranges differ.
            const quint32 view = machine == 8 ? quint32(rng() % 3) * 0x20000000u + 0x80000000u * (rng() % 2) : 0;
            const quint32 address = view + quint32(rng() % 0x1000) * 4;
            const quint32 size = 4 + quint32(rng() % 0x80) * 4;
            // Odd-numbered sections are shortened by 1 to 3 bytes, giving odd ends where an
            // off-by-one in the range test would show.
            sections.append({".s" + QByteArray::number(i), address, i % 2 ? size - 1 - quint32(rng() % 3) : size});
        }
        QList<MadeSymbol> symbols;
        for (int i = 0; i < 300; ++i) {
            const MadeSection& near = sections[int(rng() % sections.size())];
            // Values run from 8 bytes below the chosen section to 8 bytes past its end, so some
            // fall outside every section.
            const quint32 value = near.address + quint32(rng() % (near.size + 16)) - 8;
            const QByteArray& base = names[rng() % 6];
            const QByteArray name = base.isEmpty() ? base : base + QByteArray::number(i);
            // One symbol in four reuses the previous symbol's value, making several names at one
            // address.
            symbols.append({name, rng() % 4 ? value : (symbols.isEmpty() ? value : symbols.last().value),
                            kinds[rng() % 6]});
        }
        Loaded l = loadImage(tmp, machine, sections, symbols);
        ASSERT_TRUE(l.ok) << round << ": " << l.log->join('|').toStdString();

        for (const ElfSymbol* symbol : l.elf->symbolsByAddress()) {
            const quint32 value = quint32(symbol->st_value);
            QByteArray holder;
            // The expected holder is the first section in sections() order whose unmasked range
            // holds the value; the placed one must be that same section, or none for both.
            for (const ElfSection& s : l.elf->sections())
                if (value >= s.address && value - s.address < s.size) {
                    holder = s.name;
                    break;
                }
            QByteArray placed;
            for (const ElfSection& s : l.elf->sections())
                if (s.symbols.contains(const_cast<ElfSymbol*>(symbol)))
                    placed = s.name;
            EXPECT_EQ(placed, holder) << round << " " << symbol->name.constData();
        }
        for (const ElfSection& s : l.elf->sections()) {
            std::vector<quint32> places;
            // Every even address from 8 below the section to 8 past it, plus its last byte and the
            // byte just past its end.
            for (quint32 step = 0; step < s.size + 16; step += 2)
                places.push_back(s.address - 8 + step);
            places.push_back(s.address + s.size - 1);
            places.push_back(s.address + s.size);
            for (quint32 at : places) {
                QString name;
                uint offset = 0;
                QByteArray expectedName;
                uint expectedOffset = 0;
                const bool expected = walkedSymbolAt(*l.elf, at, expectedName, expectedOffset);
                ASSERT_EQ(l.elf->symbolAt(at, name, offset), expected) << round << " 0x" << std::hex << at;
                if (!expected)
                    continue;
                ++found;
                EXPECT_EQ(name.toUtf8(), expectedName) << round << " 0x" << std::hex << at;
                EXPECT_EQ(offset, expectedOffset) << round << " 0x" << std::hex << at;
            }
        }
    }
    // Enough hits that the comparison of names and offsets is not near empty.
    EXPECT_GT(found, 10000);
}

// Placing m symbols among n sections and looking up an address cost a
// binary search each, not a walk over the sections (symbols outside every
// section looked at all of them) or down a run of symbols that name no
// address (mapping symbols, many symbols at one address).
TEST(ElfUtilsTest, PlacementAndLookupCostInProportionToTheCounts)
{
    QTemporaryDir tmp;
    const int n = 4000;
    QList<MadeSection> sections;
    QList<MadeSymbol> symbols;
    // n sections of 0x100 bytes from 0x10000, one function at each start, and one symbol per
    // section at 0x1000000 and up, beyond every section.
    for (int i = 0; i < n; ++i) {
        sections.append({".s" + QByteArray::number(i), 0x10000 + 0x100 * quint32(i), 0x100});
        symbols.append({"f" + QByteArray::number(i), 0x10000 + 0x100 * quint32(i)});
        symbols.append({"outside" + QByteArray::number(i), 0x1000000 + 4 * quint32(i)});
    }
    // The last section: one function, then mapping symbols, and many names
    // of its last address.
    const quint32 last = 0x10000 + 0x100 * quint32(n - 1);
    // n/2 mapping symbols over 32 addresses inside the last section and n/2 local functions all at
    // its last word.
    for (int i = 0; i < n / 2; ++i) {
        symbols.append({"$d", last + 0x10 + 4 * quint32(i % 32), 0x00});
        symbols.append({"alias" + QByteArray::number(i), last + 0xF8, 0x02});
    }
    Loaded l = loadImage(tmp, 40, sections, symbols);
    ASSERT_TRUE(l.ok) << l.log->join('|').toStdString();
    // m = 2n + n = 12000 symbols.
    const int m = symbols.size();
    // The bit length of v: 16000 gives 14, so the placement budget is 4 × 16000 × 14 = 896000
    // steps.
    auto log2 = [](int v) { int bits = 1; while (v >>= 1) ++bits; return bits; };
    const quint64 placing = l.elf->steps();
    EXPECT_LE(placing, quint64(4 * (n + m) * log2(n + m)));

    const std::string lastFunction = "f" + std::to_string(n - 1);
    struct Query {
        quint32 address;
        std::string name;   // empty: none
        uint offset;
    } queries[] = {
        {0x10000 + 0x100 * quint32(n / 2), "f" + std::to_string(n / 2), 1},
        {last + 0x10, lastFunction, 0x11},   // past the mapping symbols at this address
        {last + 0x90, lastFunction, 0x91},   // past all of them
        {last + 0xFA, "alias0", 3},          // the first of many names
        {0x1000000, "", 0},                  // in no section
    };
    // 8000 lookups cycling through the five queries, each checked for result, name and offset.
    const int lookups = 2 * n;
    for (int round = 0; round < lookups; ++round) {
        const Query& q = queries[round % 5];
        QString name;
        uint offset = 0;
        ASSERT_EQ(l.elf->symbolAt(q.address, name, offset), !q.name.empty()) << std::hex << q.address;
        EXPECT_EQ(name.toStdString(), q.name) << std::hex << q.address;
        EXPECT_EQ(offset, q.offset) << std::hex << q.address;
    }
    const quint64 looking = l.elf->steps() - placing;
    // A budget of 4 × 14 steps per lookup, 448000 in all: one binary search each, not a walk over
    // the sections or down the runs of mapping symbols and aliases.
    EXPECT_LE(looking, quint64(lookups * 4 * log2(n + m)));
}
