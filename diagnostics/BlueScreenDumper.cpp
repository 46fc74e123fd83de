#include "BlueScreenDumper.h"

#include "FileIo.h"
#include "Format.h"
#include "LineText.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>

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
    // Each region is a set of its own, so the lock a set takes for its
    // renames would let a second dump into the folder put its regions
    // between these: the run holds the folder's lock (for a folder it
    // makes, the nearest one there is, then the folder too) to the end.
    OutputFileSet runLock(logger);
    QString existing = resolvedPath(outputDir);
    while (!QFileInfo(existing).isDir() && QFileInfo(existing).path() != existing)
        existing = QFileInfo(existing).path();
    runLock.lock(existing);
    const bool madeHere = !QFileInfo(outputDir).isDir();
    bool heldMade = false;
    std::optional<OutputFileSet> written;
    written.emplace(logger);
    if (!written->makePath(outputDir)) {
        logger.error("failed to mkpath %s%s", outputDir.toUtf8().constData(),
                     errorCause(written->pathError()).constData());
        return false;
    }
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
            return false;
        }
        if (!written->add(outputDir + "/" + regionBinName(region), region.data) || !written->commit())
            return false;
        if (madeHere && !heldMade) {
            runLock.lock(outputDir);
            heldMade = true;
        }
        written.emplace(logger);
    }
    const FilesScope scope(outputs, *written);
    return writeLoadbinCmm() && writeCpuScripts() && written->commit();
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
