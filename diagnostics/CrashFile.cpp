/*
 * Parses a bscore crash image and writes out what it holds: one raw file per memory section named
 * by its address, profile.bin, and a TRACE32 script per register section. Each script loads the
 * ELF and the region files, then sets the saved registers. readSections checks the header (magic,
 * size and CRC, or a cleared header whose size comes from the end marker). It then splits the
 * image into typed sections, refusing any that is too short for its layout or runs past the image.
 * bscoreInfo logs the version and exception texts and sends every output through one
 * OutputFileSet, committed at the end.
 */
#include "CrashFile.h"

#include "ByteReader.h"
#include "Crc32.h"
#include "FileIo.h"
#include "Format.h"
#include "LineText.h"

#include <QDir>
#include <QFileInfo>

namespace {

// One typed section of the image with its data held apart from the file buffer.
struct Section
{
    quint32 type = 0;
    quint32 offset = 0;   // of the section header in the file
    QByteArray data;      // after the section header
};

// End marker: type 0, size 16, "COREEND" and a zero byte.
QByteArray endMarker()
{
    return QByteArray("\0\0\0\0\x10\0\0\0COREEND\0", 16);
}

// Bytes a section of this type must hold for its layout.
quint32 minimumDataSize(quint32 type)
{
    // Other types get no minimum: their data is only taken as text or copied whole, so any length
    // passes.
    switch (type) {
    // Eight bytes precede the memory: the word at offset 4 is its address, and the bytes start at
    // offset 8.
    case Bscore::Memory: return 8;
    case Bscore::A5ApRegisters: return 0x290;
    case Bscore::A5CpRegisters: return 0x50;
    case Bscore::M33Registers: return 0xF0;
    default: return 0;
    }
}

// The section's text up to its first zero byte or its end.
QByteArray sectionText(const QByteArray& data)
{
    const int zero = data.indexOf('\0');
    // Text without a zero byte is taken whole, so an unterminated section still shows.
    return zero < 0 ? data : data.left(zero);
}

quint32 word(const QByteArray& data, quint32 offset)
{
    // The minimum sizes that readSections enforces keep every fixed offset read here within the
    // section's data.
    ByteReader reader(data);
    reader.seek(offset);
    return reader.readU32();
}

// TRACE32 codes of the 53 CP15 registers at 0x1bc .. 0x28c of the A5 save area.
const quint32 kCp15Codes[] = {
    0x0,   0x100, 0x200,  0x300,  0x500, 0x10,  0x110, 0x210, 0x310, 0x410, 0x510,  0x610,  0x710,  0x20,
    0x120, 0x220, 0x320,  0x420,  0x520, 0x1000, 0x1100, 0x1700, 0x2000, 0x1, 0x101, 0x201, 0x11, 0x111,
    0x211, 0x311, 0x2,    0x102,  0x202, 0x3,   0x5,   0x105, 0x15,  0x115, 0x6,    0x206,  0x47,   0x2a,
    0x12a, 0xc,   0x10c,  0x1c,   0x11c, 0x10d, 0x20d, 0x30d, 0x40d, 0x400f, 0x500f,
};
// Register i of the table is the word at kCp15Base + 4 * i. The last, i = 52, sits at 0x28c, which
// is why an AP section must hold 0x290 bytes.
constexpr quint32 kCp15Base = 0x1bc;
static_assert(sizeof(kCp15Codes) / sizeof(kCp15Codes[0]) == 53, "53 CP15 registers");

void cp15Line(QByteArray& out, quint32 code, quint32 value)
{
    // The %% emits a single %, so the line reads "%Long" after formatting.
    out += formatByteArray("PER.Set.simple C15:0x%x %%Long 0x%x\n", code, value);
}

void a5ApRegisters(QByteArray& out, const QByteArray& d)
{
    // r0..r14 are the words at 4 * n. pc is read from 0x3c, the slot a sixteenth core register
    // would take.
    out += formatByteArray("Register.Set cpsr 0x%x\n", word(d, 0x140));
    for (int n = 0; n <= 14; ++n)
        out += formatByteArray("Register.Set r%d 0x%x\n", n, word(d, 4 * n));
    out += formatByteArray("Register.Set pc 0x%x\n", word(d, 0x3c));
    static const struct { const char* name; quint32 offset; } kBanked[] = {
        {"r13_svc", 0x160}, {"r14_svc", 0x164}, {"spsr_svc", 0x168}, {"r13_irq", 0x190},
        {"r14_irq", 0x194}, {"spsr_irq", 0x198}, {"r13_abt", 0x16c}, {"r14_abt", 0x170},
        {"spsr_abt", 0x174}, {"r13_und", 0x178}, {"r14_und", 0x17c}, {"spsr_und", 0x180},
    };
    for (const auto& r : kBanked)
        out += formatByteArray("Register.Set %s 0x%x\n", r.name, word(d, r.offset));
    // The debugger wants the MMU controls first.
    const quint32 first[] = {0x2, 0x3, 0x1};
    // Each of the three codes is found by its table index, so its value still comes from its own
    // slot. The second loop skips them, so none is set twice.
    for (quint32 code : first) {
        for (quint32 i = 0; i < 53; ++i)
            if (kCp15Codes[i] == code)
                cp15Line(out, code, word(d, kCp15Base + 4 * i));
    }
    for (quint32 i = 0; i < 53; ++i) {
        const quint32 code = kCp15Codes[i];
        if (code != 0x1 && code != 0x2 && code != 0x3)
            cp15Line(out, code, word(d, kCp15Base + 4 * i));
    }
}

void a5CpRegisters(QByteArray& out, const QByteArray& d)
{
    out += formatByteArray("Register.Set cpsr 0x%x\n", word(d, 0x40));
    for (int n = 0; n <= 14; ++n)
        out += formatByteArray("Register.Set r%d 0x%x\n", n, word(d, 4 * n));
    out += formatByteArray("Register.Set pc 0x%x\n", word(d, 0x3c));
    // These two control words at 0x48 and 0x4c end the 0x50 bytes a CP section must hold.
    cp15Line(out, 0x1, word(d, 0x48));
    cp15Line(out, 0x2, word(d, 0x4c));
    // The third control register gets a fixed value, not one from the save area.
    cp15Line(out, 0x3, 0x55555555);
}

void m33Registers(QByteArray& out, const QByteArray& d)
{
    // psplim at 0xec is the last word read, so an M33 section must hold 0xF0 bytes.
    static const struct { const char* name; quint32 offset; } kSpecial[] = {
        {"msp", 0xe0},       {"psp", 0xe4},     {"xpsr", 0xc0},   {"primask", 0xd8}, {"basepri", 0xd4},
        {"faultmask", 0xdc}, {"control", 0xd0}, {"msplim", 0xe8}, {"psplim", 0xec},
    };
    for (const auto& r : kSpecial)
        out += formatByteArray("Register.Set %s 0x%x\n", r.name, word(d, r.offset));
    out += formatByteArray("FPU.Set fpscr 0x%x\n", word(d, 0xc4));
    // r0..r15 follow the special registers, as the words at 4 * n.
    for (int n = 0; n <= 15; ++n)
        out += formatByteArray("Register.Set r%d 0x%x\n", n, word(d, 4 * n));
}

void scriptHeader(QByteArray& out, const QString& comment, const QString& elf, const char* cpu)
{
    // The comment and the name come from the crash file: each stays on its line.
    if (!comment.isEmpty())
        out += formatByteArray("; %s\n", lineText(comment).toLocal8Bit().constData());
    out += "; ARM load script\n";
    out += "screen.on\n";
    out += "SYStem.RESet\n";
    out += formatByteArray("SYStem.CPU %s\n", cpu);
    out += "SYStem.Up\n";
    // The ELF name is placed by QString::arg, so a % in it is not taken as a format directive.
    out += QString("DATA.LOAD.ELF %1 /NOCLEAR\n").arg(lineText(elf)).toLocal8Bit();
}

// The header and sections of the image, or false after logging why: what
// is wrong, by the file and offset, then the format's own line.
bool readSections(const Logger& logger, const QString& path, const QByteArray& file, QList<Section>& sections)
{
    const QByteArray name = path.toUtf8();
    // Too short for a header: an empty file and a short one get different messages.
    if (quint32(file.size()) < Bscore::kHeaderSize) {
        if (file.isEmpty())
            logger.error("%s is empty: a bscore file of a %u-byte header and its sections expected", name.constData(),
                         Bscore::kHeaderSize);
        else
            logger.error("%s: %d bytes, a bscore file's header holds %u", name.constData(), file.size(),
                         Bscore::kHeaderSize);
        return false;
    }
    ByteReader header(file);
    const quint32 magic = header.readU32();
    quint32 size = header.readU32();
    const quint32 crc = header.readU32();
    if (magic == Bscore::kMagic) {
        // With the magic, the stored size must lie between the header size and the file size.
        // Bytes past that size are ignored.
        if (size > quint32(file.size()) || size < Bscore::kHeaderSize) {
            logger.error("%s: offset 4: size %u, %u to the file's %d bytes expected", name.constData(), size,
                         Bscore::kHeaderSize, file.size());
            logger.error("invalid bscore header");
            return false;
        }
        // A CRC mismatch only warns, and the image is still parsed.
        if (crc32(reinterpret_cast<const uchar*>(file.constData()) + Bscore::kHeaderSize, int(size - Bscore::kHeaderSize)) != crc)
            logger.warning("bscore crc mismatch, may be corrupted");
    } else if (magic == 0 && size == 0) {
        // A header with zero magic and zero size is recovered from the first end marker. The
        // marker's offset plus its 16 bytes becomes the size, so a marker at 0x2000 gives 0x2010.
        const int at = file.indexOf(endMarker());
        // Both -1 (no marker) and a marker lying inside the header fail here.
        if (at < int(Bscore::kHeaderSize)) {
            logger.error("%s: offset 0: a cleared header, and no end marker (COREEND) after it", name.constData());
            logger.error("bscore header is cleared, and guess size failed");
            return false;
        }
        size = quint32(at) + 16;
        logger.info("bscore header is cleared, guest size %d", int(size));
    } else {
        // A zero magic with a nonzero size is neither accepted form.
        if (magic == 0)
            logger.error("%s: offset 4: size %u under a cleared magic, 0 expected", name.constData(), size);
        else
            logger.error("%s: offset 0: magic %s, BSCR expected", name.constData(),
                         shownMagic(file.left(4)).constData());
        logger.error("invalid bscore header");
        return false;
    }

    // Only the first size bytes are parsed, starting right after the header.
    ByteReader reader(file.constData(), size, Bscore::kHeaderSize);
    // Trailing bytes shorter than a section header end the walk without an error.
    while (reader.remaining() >= Bscore::kSectionHeaderSize) {
        Section section;
        section.offset = reader.pos;
        section.type = reader.readU32();
        const quint32 sectionSize = reader.readU32();
        // A size below its own header would never move on; one shorter than
        // its layout would be read past its end.
        if (sectionSize < Bscore::kSectionHeaderSize ||
            sectionSize - Bscore::kSectionHeaderSize > reader.remaining() ||
            sectionSize - Bscore::kSectionHeaderSize < minimumDataSize(section.type)) {
            const quint32 least = Bscore::kSectionHeaderSize + minimumDataSize(section.type);
            // A size under the least its type needs gets the first message; one that fits its type
            // but overruns the image gets the second.
            if (sectionSize < least)
                logger.error("%s: offset %u: section of type %u and size %u, at least %u expected", name.constData(),
                             section.offset, section.type, sectionSize, least);
            else
                logger.error("%s: offset %u: section of type %u and size %u runs past the image's end, %u bytes on",
                             name.constData(), section.offset, section.type, sectionSize,
                             Bscore::kSectionHeaderSize + reader.remaining());
            logger.error("invalid section header");
            return false;
        }
        logger.debug("section %d at 0x%x size %d", int(section.type), section.offset, int(sectionSize));
        section.data = reader.readBytes(sectionSize - Bscore::kSectionHeaderSize);
        sections.append(section);
    }
    return true;
}

// One output of the set, named in messages as the file's own name; `again`
// for a name that an earlier output of the set may have written (the later
// one's bytes are the file's): a crash file that holds a section twice is
// written as the plain writes did, the later one kept, since it can't be
// captured again.
bool writeOutput(const Logger& logger, OutputFileSet& files, const QString& dir, const QString& name,
                 const QByteArray& data, bool again = false)
{
    // An empty dir leaves the name as given, relative to the working directory; profile.bin is
    // written that way.
    const QString path = dir.isEmpty() ? name : QDir(dir).filePath(name);
    if (again)
        files.writeAgain(path);
    OutputFile& out = files.output(path);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", name.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    if (!out.write(data) || !out.finishWriting()) {
        logger.error("failed to write %s%s", name.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    return true;
}

}  // namespace

void writeBscoreLoadBinaryLines(QByteArray& out, const QList<quint32>& addresses)
{
    // The names match those bscoreInfo writes: address 0x1000 gives "00001000.bin 0x1000".
    for (quint32 address : addresses)
        out += formatByteArray("DATA.LOAD.BINARY %08x.bin 0x%x /NOCLEAR\n", address, address);
}

void writeBscoreA5Header(QByteArray& out, const QString& comment, const QString& elf)
{
    scriptHeader(out, comment, elf, "Cortexa5");
}

void writeBscoreM33Header(QByteArray& out, const QString& comment, const QString& elf)
{
    scriptHeader(out, comment, elf, "CortexM33F");
}

bool bscoreInfo(const Logger& logger, const QString& path)
{
    QByteArray file;
    if (!readInputFile(logger, path, file))
        return false;
    QList<Section> sections;
    if (!readSections(logger, path, file, sections))
        return false;
    // The raw image is not needed past this point.
    file.clear();

    QString version;
    // Every version section is logged. The last one's text heads the scripts as their comment
    // line.
    for (const Section& s : sections) {
        if (s.type != Bscore::Version)
            continue;
        version = QString::fromUtf8(sectionText(s.data));
        logger.info("swversion: %s", version.toUtf8().constData());
    }

    // The region files, the scripts and the profile go in place together.
    // Beside the crash file as the kernel reaches it, named as given.
    const QString outputDir = QFileInfo(path).path();
    OutputFileSet files(logger);
    QList<quint32> addresses;
    // The memory files are gathered before any script, so each script loads every region, listed
    // in image order.
    for (const Section& s : sections) {
        if (s.type != Bscore::Memory)
            continue;
        const quint32 address = word(s.data, 4);
        if (!writeOutput(logger, files, outputDir, formatString("%08x.bin", address), s.data.mid(8), true))
            return false;
        addresses.append(address);
    }

    for (const Section& s : sections) {
        QByteArray script;
        switch (s.type) {
        case Bscore::Profile:
            // profile.bin goes to the working directory, not beside the crash file.
            if (!writeOutput(logger, files, QString(), "profile.bin", s.data, true))
                return false;
            break;
        case Bscore::ApException:
            logger.info("exception: %s", lineText(sectionText(s.data)).constData());
            break;
        case Bscore::CpException:
            logger.info("cp exception: %s", lineText(sectionText(s.data)).constData());
            break;
        case Bscore::A5ApRegisters:
            writeBscoreA5Header(script, version, "ap.elf");
            writeBscoreLoadBinaryLines(script, addresses);
            a5ApRegisters(script, s.data);
            if (!writeOutput(logger, files, outputDir, "ap.cmm", script, true))
                return false;
            break;
        case Bscore::A5CpRegisters:
            writeBscoreA5Header(script, version, "cp.elf");
            writeBscoreLoadBinaryLines(script, addresses);
            a5CpRegisters(script, s.data);
            if (!writeOutput(logger, files, outputDir, "cp.cmm", script, true))
                return false;
            break;
        case Bscore::M33Registers:
            // An M33 section also writes ap.cmm with ap.elf. If an A5 AP section is present too,
            // the later section's script is the one kept.
            writeBscoreM33Header(script, version, "ap.elf");
            writeBscoreLoadBinaryLines(script, addresses);
            m33Registers(script, s.data);
            if (!writeOutput(logger, files, outputDir, "ap.cmm", script, true))
                return false;
            break;
        default:
            break;
        }
    }
    // The result is the set's commit, so a failed commit fails the command even after every write
    // succeeded.
    return files.commit();
}
