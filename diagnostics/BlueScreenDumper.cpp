#include "BlueScreenDumper.h"

#include "FileIo.h"
#include "Format.h"
#include "LineText.h"

#include "RunLock.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBlueScreenEnd[] = "sYmbol.BEGIN(__blue_screen_end)";

quint32 mipsWindow(quint32 address, quint32 window)
{
    return (address & 0x1FFFFFFF) | window;
}

bool scripted(const DumpRegion& region)
{
    return region.enabled && region.size != 0;
}

void elfLine(QByteArray& out, const QString& elf)
{
    // The file name goes into the script as the profile has it, on one line.
    out += QString("DATA.LOAD.ELF %1 /NOCLEAR\n").arg(lineText(elf)).toLocal8Bit();
}

void freeRtosArm(QByteArray& out)
{
    out += "MENU.REPROGRAM ~~/demo/arm/kernel/freertos/freertos.men\n";
    out += "TASK.CONFIG ~~/demo/arm/kernel/freertos/freertos.t32\n";
}

void threadXArm(QByteArray& out)
{
    out += "MENU.REPROGRAM ~~/demo/arm/kernel/threadx/threadx.men\n";
    out += "TASK.CONFIG ~~/demo/arm/kernel/threadx/threadx.t32\n";
}

void freeRtosMips(QByteArray& out)
{
    out += "MENU.REPROGRAM ~~/demo/mips/kernel/freertos/freertos.men\n";
    out += "TASK.CONFIG ~~/demo/mips/kernel/freertos/freertos.t32\n";
}

void mipsRegisters(QByteArray& out, quint32 addr, quint32 r29Offset)
{
    const quint32 p = mipsWindow(addr, 0x80000000);
    for (int n = 0; n < 32; ++n) {
        const quint32 offset = n == 29 ? r29Offset : quint32(4 * n);
        out += formatByteArray("Register.Set r%d Data.Long(D:(Data.Long(D:0x%x)+0x%x))\n", n, p, offset);
    }
    static const struct { const char* name; quint32 offset; } kSpecial[] = {
        {"sr", 0x80}, {"hi", 0x84}, {"lo", 0x88}, {"cause", 0x90}, {"pc", 0x94},
    };
    for (const auto& r : kSpecial)
        out += formatByteArray("Register.Set %s Data.Long(D:(Data.Long(D:0x%x)+0x%x))\n", r.name, p, r.offset);
}

// Points the dumper at the set of outputs of one run, and away after it.
struct FilesScope {
    FilesScope(OutputFileSet*& slot, OutputFileSet& files) : slot(slot) { slot = &files; }
    ~FilesScope() { slot = nullptr; }
    OutputFileSet*& slot;
};

// A folder by device and inode.
struct FileId {
    bool known = false;
    quint64 device = 0, inode = 0;
    bool operator==(const FileId& o) const { return known == o.known && device == o.device && inode == o.inode; }
};

FileId folderId(const QString& path)
{
    FileId id;
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        id.known = true;
        id.device = quint64(st.st_dev);
        id.inode = quint64(st.st_ino);
    }
    return id;
}

// The most earlier dumps whose scripts a folder keeps aside.
constexpr int kMaxEarlier = 9999;

// A script an earlier dump's were moved to: NAME.earlier-N.cmm.
bool isEarlierScript(const QByteArray& name)
{
    const int at = name.lastIndexOf(".earlier-");
    if (at < 0)
        return false;
    const QByteArray number = name.mid(at + 9, name.size() - 4 - at - 9);
    return !number.isEmpty() && std::all_of(number.cbegin(), number.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file loaded by a TRACE32 "Data.LOAD.Binary" line (in any case, long
// or short), or empty.
QByteArray loadedBinary(const QByteArray& line)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() < 2)
        return QByteArray();
    const QByteArray command = words[0].toUpper();
    if (command != "DATA.LOAD.BINARY" && command != "D.LOAD.BINARY" && command != "DATA.LOAD.B" &&
        command != "D.LOAD.B")
        return QByteArray();
    QByteArray file = words[1];
    if (file.size() >= 2 && file.startsWith('"') && file.endsWith('"'))
        file = file.mid(1, file.size() - 2);
    return file.startsWith("./") ? file.mid(2) : file;
}

// True when the script `name` in the folder `dir` (a regular file, never
// followed) loads one of `files`.
bool namesAny(int dir, const QByteArray& name, const QSet<QByteArray>& files)
{
    const int fd = openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    QByteArray text;
    // A script of a dump is small; what is past this much is no script of ours.
    const qint64 kMaxScript = 64 << 20;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxScript) {
        text.resize(int(st.st_size));
        qint64 got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, size_t(text.size() - got));
            if (n <= 0)
                break;
            got += n;
        }
        text.truncate(int(got));
    }
    ::close(fd);
    for (const QByteArray& line : text.split('\n'))
        if (files.contains(loadedBinary(line)))
            return true;
    return false;
}

}  // namespace

QString regionBinName(const DumpRegion& region)
{
    return region.file.isEmpty() ? formatString("%08x.bin", region.base) : region.file;
}

void writeA5ScriptHeader(QByteArray& out, const QString& elf)
{
    out += "; ARM load script\n";
    out += "screen.on\n";
    out += "SYStem.RESet\n";
    out += "SYStem.CPU Cortexa5\n";
    out += "SYStem.Up\n";
    elfLine(out, elf);
}

void writeM33ScriptHeader(QByteArray& out, const QString& elf)
{
    out += "; ARM load script\n";
    out += "screen.on\n";
    out += "SYStem.RESet\n";
    out += "SYStem.CPU CortexM33F\n";
    out += "SYStem.Up\n";
    elfLine(out, elf);
}

void writeMipsScriptHeader(QByteArray& out, const QString& elf)
{
    out += "; MIPS load script\n";
    out += "screen.on\n";
    out += "SYStem.RESet\n";
    out += "SYStem.CPU MIPS4K\n";
    out += "SYStem.Up\n";
    out += "SETUP.DIS ,,,,,,,,,SPECIAL\n";
    out += "SYStem.Option Endianess Little\n";
    elfLine(out, elf);
}

void writeA5FrameRegisters(QByteArray& out)
{
    out += formatByteArray("Register.Set cpsr Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x3cu);
    out += formatByteArray("Register.Set spsr 0x%x\n", 0u);
    out += formatByteArray("PER.Set.simple C15:0x1 %%Long Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x5cu);
    out += formatByteArray("PER.Set.simple C15:0x2 %%Long Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x60u);
    out += formatByteArray("PER.Set.simple C15:0x3 %%Long Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x64u);
    for (int n = 0; n <= 12; ++n)
        out += formatByteArray("Register.Set r%d Data.Long(%s-0x%x)\n", n, kBlueScreenEnd, 0x34u - 4u * n);
    out += formatByteArray("Register.Set r13 Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x48u);
    out += formatByteArray("Register.Set r14 Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x44u);
    out += formatByteArray("Register.Set pc Data.Long(%s-0x%x)\n", kBlueScreenEnd, 0x38u);
}

void writeA5SavedRegisters(QByteArray& out, quint32 addr)
{
    out += formatByteArray("Register.Set cpsr Data.Long(D:0x%x)\n", addr + 0x40);
    for (int n = 0; n <= 14; ++n)
        out += formatByteArray("Register.Set r%d Data.Long(D:0x%x)\n", n, addr + 4u * n);
    out += formatByteArray("Register.Set spsr Data.Long(D:0x%x)\n", addr + 0x44);
    out += formatByteArray("Register.Set pc Data.Long(D:0x%x)\n", addr + 0x3c);
    out += formatByteArray("PER.Set.simple C15:0x1 %%Long Data.Long(D:0x%x)\n", addr + 0x48);
    out += formatByteArray("PER.Set.simple C15:0x2 %%Long Data.Long(D:0x%x)\n", addr + 0x4c);
    out += "PER.Set.simple C15:0x3 %Long 0x55555555\n";
}

void writeM33FrameRegisters(QByteArray& out)
{
    static const struct { const char* name; quint32 offset; } kFrame[] = {
        {"msp", 0x28},      {"psp", 0x6c},    {"xpsr", 0x68},   {"primask", 0x64}, {"basepri", 0x60},
        {"faultmask", 0x5c}, {"control", 0x58}, {"msplim", 0x54}, {"psplim", 0x50},  {nullptr, 0x4c},
        {"r0", 0x48},       {"r1", 0x44},     {"r2", 0x40},     {"r3", 0x3c},      {"r4", 0x24},
        {"r5", 0x20},       {"r6", 0x1c},     {"r7", 0x18},     {"r8", 0x14},      {"r9", 0x10},
        {"r10", 0xc},       {"r11", 0x8},     {"r12", 0x38},    {"r13", 0x34},     {"r14", 0x30},
        {"r15", 0x2c},
    };
    for (const auto& r : kFrame) {
        if (r.name)
            out += formatByteArray("Register.Set %s Data.Long(%s-0x%x)\n", r.name, kBlueScreenEnd, r.offset);
        else
            out += formatByteArray("FPU.Set fpscr Data.Long(%s-0x%x)\n", kBlueScreenEnd, r.offset);
    }
}

void writeMipsSavedRegisters(QByteArray& out, quint32 addr)
{
    mipsRegisters(out, addr, 0x74);
}

void writeMipsBcpuSavedRegisters(QByteArray& out, quint32 addr)
{
    mipsRegisters(out, addr, 0xa4);
}

BlueScreenDumper::BlueScreenDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : logger(logger), connection(connection)
{
}

bool BlueScreenDumper::loadProfile(const QString& path, const QString& profileName)
{
    BsdumpProfileReader reader(logger);
    if (!reader.load(path, profileName))
        return false;
    regions = reader.regions;
    cpus = reader.cpus;
    return true;
}

bool BlueScreenDumper::dump(const QString& outputDname)
{
    return dump(outputDname, nullptr);
}

bool BlueScreenDumper::dump(const QString& outputDname, ChannelReadProgressListener* listener)
{
    if (regions.isEmpty() || !connection)
        return false;
    outputDir = outputDname;
    // A crashed target may not crash the same way again: each region goes
    // in place as soon as it is read, so that a later failure or a signal
    // keeps it. A folder the dump makes goes in place with the first region
    // (a dump that fails before one was read leaves none); the scripts,
    // which name every region, go in place together once all were read.
    // Each region is a set of its own, so the run holds the lock of its
    // folder (as made, for a new one) to the end: a second dump into it
    // can't put its regions between these. Nothing else is held while the
    // target is read.
    RunLockHold held;
    std::optional<OutputFileSet> written;
    written.emplace(logger);
    if (!written->makePath(outputDir)) {
        logger.error("failed to mkpath %s%s", outputDir.toUtf8().constData(),
                     errorCause(written->pathError()).constData());
        return false;
    }
    written->lock(outputDir);
    held.add(written->handOverLocks());
    // The folder the regions go into, as the set holds it (never what its
    // name leads to by then): a name swapped for another folder or a link
    // meanwhile must not take the rest of the dump elsewhere.
    FileId folder;
    folder.known = written->folderIdentity(outputDir, &folder.device, &folder.inode);
    // There before the dump, or made by it: as the set found it, not as a
    // look at the name before it did.
    const bool existed = folder.known && !written->makesFolder(outputDir);
    QStringList kept;
    EarlierScripts earlier;
    // After a failure: what the folder holds now that earlier scripts were
    // moved aside.
    const auto fail = [&]() {
        if (!earlier.moved.isEmpty())
            logger.error("%s holds the regions of this dump read so far (%s) and no scripts of it; the scripts of "
                         "the earlier dump are now %s",
                         outputDir.toUtf8().constData(),
                         kept.isEmpty() ? "none" : kept.join(", ").toUtf8().constData(),
                         earlier.moved.join(", ").toUtf8().constData());
        return false;
    };
    // A folder the dump makes is in place from its first region on.
    bool inPlace = existed;
    const auto stillThere = [&]() {
        // The name, and the folder the set writes into, which it holds from
        // its first output on: a swap there and back between two looks
        // still meets the held one.
        if (!inPlace || !folder.known ||
            (folderId(outputDir) == folder && written->holdsFolder(outputDir, folder.device, folder.inode)))
            return true;
        logger.error("%s is no longer the folder the dump went into", outputDir.toUtf8().constData());
        return false;
    };
    for (DumpRegion& region : regions) {
        region.data.clear();
        if (!checkRequires(region)) {
            region.enabled = false;
            continue;
        }
        const QByteArray title = region.title.toUtf8();
        ChannelReadProgressLogListener progress(
            logger, formatString("dump %s at 0x%x 0x%%1/0x%x", title.constData(), region.base, region.size));
        // A byte array holds less than 2 GiB; such a region fails as a read would.
        const int rc = region.size > kMaxRegionSize
                           ? -1
                           : connection->readSpecialBlock(region.base, &region.data, int(region.size),
                                                          listener ? listener : &progress);
        if (rc != 0) {
            region.data.clear();
            logger.error("dump %s failed at 0x%x/0x%x, arrived 0x%x", title.constData(), region.base, region.size,
                         uint(progress.total));
            return fail();
        }
        const QString name = regionBinName(region);
        if (!stillThere() || !written->add(outputDir + "/" + name, region.data) || !stillThere())
            return fail();
        // The first region to replace anything: scripts of an earlier dump
        // that name a file of this one would load a mix of two crashes
        // after a failure, so they go aside first.
        if (kept.isEmpty() && existed) {
            // Through the folder the set holds, which stillThere found to
            // be the dump's.
            const int dir = written->openFolder(outputDir);
            if (dir < 0) {
                logger.error("failed to read %s%s", outputDir.toUtf8().constData(), errorCause(errno).constData());
                return fail();
            }
            const bool moved = moveEarlierScripts(earlier, dir);
            ::close(dir);
            if (!moved)
                return fail();
        }
        if (!written->commit())
            return fail();
        inPlace = true;
        kept.append(name);
        written.emplace(logger);
    }
    const FilesScope scope(outputs, *written);
    if (!stillThere() || !writeLoadbinCmm() || !writeCpuScripts() || !stillThere() || !written->commit())
        return fail();
    return true;
}

bool BlueScreenDumper::moveEarlierScripts(EarlierScripts& earlier, int dir)
{
    QSet<QByteArray> ours;
    for (const DumpRegion& region : regions)
        if (scripted(region))
            ours.insert(QFile::encodeName(regionBinName(region)));
    QList<QByteArray> scripts;
    QList<QByteArray> names;
    if (DIR* listing = fdopendir(dup(dir))) {
        while (const dirent* entry = readdir(listing))
            names.append(entry->d_name);
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    for (const QByteArray& name : names)
        if (name.endsWith(".cmm") && !isEarlierScript(name) && namesAny(dir, name, ours))
            scripts.append(name);
    // One number for every script moved in one dump, the first that is free
    // for all of them: what belongs together stays recognisable.
    bool ok = true;
    bool placed = scripts.isEmpty();
    for (int n = 1; !placed && n <= kMaxEarlier; ++n) {
        const auto aside = [n](const QByteArray& name) {
            return name.left(name.size() - 4) + ".earlier-" + QByteArray::number(n) + ".cmm";
        };
        struct stat st;
        if (std::any_of(scripts.cbegin(), scripts.cend(), [&](const QByteArray& name) {
                return fstatat(dir, aside(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            }))
            continue;
        QStringList moved;
        for (const QByteArray& name : scripts) {
            if (renameat2(dir, name.constData(), dir, aside(name).constData(), RENAME_NOREPLACE) != 0) {
                logger.error("failed to move %s/%s aside%s", outputDir.toUtf8().constData(), name.constData(),
                             errorCause(errno).constData());
                ok = false;
                break;
            }
            earlier.moved.append(QFile::decodeName(aside(name)));
            moved.append(QFile::decodeName(name) + " to " + QFile::decodeName(aside(name)));
        }
        if (!moved.isEmpty())
            logger.info("scripts of an earlier dump in %s moved aside: %s", outputDir.toUtf8().constData(),
                        moved.join(", ").toUtf8().constData());
        if (ok)
            fsync(dir);
        placed = true;
    }
    // Left in place they would load a mix of two crashes should this dump
    // fail: it stops before it replaces anything.
    if (!placed) {
        QStringList names;
        for (const QByteArray& name : scripts)
            names.append(QFile::decodeName(name));
        logger.error("no free name to move the scripts of an earlier dump in %s aside (%s): NAME.earlier-1.cmm to "
                     "NAME.earlier-%d.cmm are taken",
                     outputDir.toUtf8().constData(), names.join(", ").toUtf8().constData(), kMaxEarlier);
        return false;
    }
    return ok;
}

bool BlueScreenDumper::checkRequires(const DumpRegion& region)
{
    if (!region.enabled || region.size == 0)
        return false;
    const QByteArray title = region.title.toUtf8();
    for (const RegionRequire& req : region.requires) {
        quint32 word = 0;
        if (connection->read32(req.addr, &word) != 0) {
            logger.info("failed to read word at 0x%x, skip section %s", req.addr, title.constData());
            return false;
        }
        if ((word & req.mask) != req.value) {
            logger.info("skip section %s, value at 0x%x is 0x%x", title.constData(), req.addr, word);
            return false;
        }
    }
    return true;
}

bool BlueScreenDumper::cmmgen(const QString& outputDname)
{
    outputDir = outputDname;
    const QFileInfoList files =
        QDir(outputDir).entryInfoList(QStringList{"*.bin"}, QDir::Files, QDir::Name);
    regions.clear();
    for (const QFileInfo& info : files) {
        const QString name = info.fileName();
        if (name.size() != 12)
            continue;
        DumpRegion region;
        region.enabled = true;
        region.title = name.left(8);
        // A region file is named by its base in eight hexadecimal digits; a
        // name of that length that holds none is some other file, and taking
        // it for one would load it at a wrong address. A name is no number
        // field: a blank or sign in it is not read around, as a script line
        // could not carry the name.
        const bool digits = std::all_of(region.title.cbegin(), region.title.cend(), [](QChar c) {
            const ushort u = c.unicode();
            return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'f');
        });
        quint64 base = 0;
        if (!digits || readWholeNumber(region.title, Notation::Hex, 0, 0xFFFFFFFF, &base) != NumberRead::Good) {
            logger.warning("skipped %s: a region file is named by 8 hexadecimal digits",
                           info.filePath().toUtf8().constData());
            continue;
        }
        region.base = quint32(base);
        // Scripts load the file under the name it has.
        region.file = name;
        // Region sizes are 32-bit; a larger file is taken up to that much.
        region.size = quint32(qMin<qint64>(info.size(), 0xFFFFFFFF));
        regions.append(region);
    }
    if (regions.isEmpty()) {
        // Which folder, and why it gave none: the format's line says neither.
        const QByteArray name = outputDir.toUtf8();
        if (DIR* folder = opendir(QFile::encodeName(outputDir).constData())) {
            closedir(folder);
            const char* wanted = "named by its base in 8 hexadecimal digits and .bin (80000000.bin)";
            if (QDir(outputDir).isEmpty())
                logger.error("%s is empty: region files, each %s, expected", name.constData(), wanted);
            else
                logger.error("%s holds no region file: a file %s expected", name.constData(), wanted);
        } else {
            logger.error("failed to open %s for read%s", name.constData(), errorCause(errno).constData());
        }
        logger.error("no bin files under directory");
        return false;
    }
    OutputFileSet written(logger);
    const FilesScope scope(outputs, written);
    return writeLoadbinCmm() && writeCpuScripts() && written.commit();
}

void BlueScreenDumper::writeLoadBinaryLines(QByteArray& out, bool mips) const
{
    for (const DumpRegion& region : regions) {
        if (!scripted(region))
            continue;
        const QByteArray name = regionBinName(region).toLatin1();
        if (!mips) {
            out += formatByteArray("DATA.LOAD.BINARY %s 0x%x /NOCLEAR\n", name.constData(), region.base);
        } else {
            out += formatByteArray("DATA.LOAD.BINARY %s 0x%x /NOCLEAR\n", name.constData(),
                                   mipsWindow(region.base, 0x80000000));
            out += formatByteArray("DATA.LOAD.BINARY %s 0x%x /NOCLEAR\n", name.constData(),
                                   mipsWindow(region.base, 0xA0000000));
        }
    }
}

bool BlueScreenDumper::writeLoadbinCmm()
{
    QByteArray out;
    writeLoadBinaryLines(out, false);
    return writeScript(outputDir + "/loadbin.cmm", out);
}

bool BlueScreenDumper::writeCpuCmm(const DumpCpu& cpu)
{
    // Core names come from the settings file; they never leave the folder.
    const QString path = safeChildPath(outputDir, cpu.name + ".cmm");
    if (path.isEmpty()) {
        logger.error("failed to open %s for write", (cpu.name + ".cmm").toUtf8().constData());
        return false;
    }
    QByteArray out;
    switch (cpu.type) {
    case DumpCpu6120Ap:
        writeA5ScriptHeader(out, cpu.elf);
        writeLoadBinaryLines(out, false);
        writeA5FrameRegisters(out);
        freeRtosArm(out);
        break;
    case DumpCpu6120Cp:
        writeA5ScriptHeader(out, cpu.elf);
        writeLoadBinaryLines(out, false);
        writeA5SavedRegisters(out, cpu.addr);
        threadXArm(out);
        break;
    case DumpCpu7120:
        writeM33ScriptHeader(out, cpu.elf);
        writeLoadBinaryLines(out, false);
        writeM33FrameRegisters(out);
        freeRtosArm(out);
        break;
    case DumpCpuMipsSx:
        writeMipsScriptHeader(out, cpu.elf);
        writeLoadBinaryLines(out, true);
        writeMipsSavedRegisters(out, cpu.addr);
        break;
    case DumpCpuMipsFreeRtos:
        writeMipsScriptHeader(out, cpu.elf);
        writeLoadBinaryLines(out, true);
        writeMipsSavedRegisters(out, cpu.addr);
        freeRtosMips(out);
        break;
    case DumpCpuMipsBcpu:
        writeMipsScriptHeader(out, cpu.elf);
        writeLoadBinaryLines(out, true);
        writeMipsBcpuSavedRegisters(out, cpu.addr);
        break;
    default:
        return false;
    }
    return writeScript(path, out);
}

bool BlueScreenDumper::writeScript(const QString& path, const QByteArray& text)
{
    return outputs ? outputs->add(path, text) : writeEntryFile(logger, path, text);
}

bool BlueScreenDumper::writeCpuScripts()
{
    bool ok = true;
    for (const DumpCpu& cpu : cpus)
        ok = writeCpuCmm(cpu) && ok;
    return ok;
}

bool runCmmgen(const Logger& logger, const QString& profilePath, const QString& profileName, const QString& dir)
{
    BlueScreenDumper dumper(logger, QSharedPointer<BaseConnection>());
    return dumper.loadProfile(profilePath, profileName) && dumper.cmmgen(dir);
}
