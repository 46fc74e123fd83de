// bscore crash files as bscinfo reads them: the sections, the memory and
// profile files written from them and the TRACE32 scripts of the register
// save areas. A script has one command per line whatever the file holds.
#include "FuzzSupport.h"

#include "CrashFile.h"

#include <QDir>

namespace {

// First words of the lines a crash file script may hold.
bool isScriptLine(const QByteArray& line)
{
    static const char* const kStarts[] = {";",          "screen.on", "SYStem.", "DATA.LOAD.ELF ", "DATA.LOAD.BINARY ",
                                          "Register.Set ", "PER.Set.simple ", "FPU.Set "};
    for (const char* start : kStarts) {
        if (line.startsWith(start))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    // profile.bin goes to the working directory.
    QDir().mkpath(fuzz::scratchPath("bsc"));
    if (!QDir::setCurrent(fuzz::scratchPath("bsc")))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::clearScratch("bsc/out");
    QDir().mkpath(fuzz::scratchPath("bsc/out"));
    const QString path = fuzz::writeScratch("bsc/out/core.bsc", reinterpret_cast<const char*>(data), qint64(size));
    if (!bscoreInfo(fuzz::logger(), path))
        return 0;
    for (const char* name : {"ap.cmm", "cp.cmm"}) {
        QFile script(fuzz::scratchPath(QString("bsc/out/") + name));
        if (!script.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : script.readAll().split('\n')) {
            if (!line.isEmpty() && !isScriptLine(line))
                __builtin_trap();
        }
    }
    return 0;
}
