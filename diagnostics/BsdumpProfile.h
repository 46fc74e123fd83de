#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

// Blue-screen dump profiles of setting/bsdump.xml: which memory regions to
// save from a crashed target and which cores get a TRACE32 script.

// A region is read only when (word at addr & mask) == value.
struct RegionRequire
{
    quint32 addr = 0;
    quint32 mask = 0xFFFFFFFF;
    quint32 value = 0;
};

struct DumpRegion
{
    bool enabled = true;
    QString title;
    quint32 base = 0;
    quint32 size = 0;
    QByteArray data;                 // filled by the dumper
    QString file;                    // the region file cmmgen found; empty: "%08x.bin" of base
    QList<RegionRequire> requires;   // all must hold
};

// Script flavour of a core, from the `sw` attribute.
enum DumpCpuType {
    DumpCpu6120Ap = 0,     // Cortex-A5 application core, FreeRTOS
    DumpCpu6120Cp = 1,     // Cortex-A5 communication core, ThreadX
    DumpCpu7120 = 2,       // Cortex-M33, FreeRTOS
    DumpCpuMipsSx = 3,     // MIPS xcpu
    DumpCpuMipsFreeRtos = 4,
    DumpCpuMipsBcpu = 5,
};

struct DumpCpu
{
    QString name;    // its script is name + ".cmm"
    QString elf;
    int type = DumpCpu6120Ap;
    quint32 addr = 0;   // register save area
};

// The settings file beside the program.
QString bsdumpConfigPath();

// First direct child of `parent` with this tag whose attribute equals
// `value` (a missing attribute reads as empty); null when there is none.
QDomElement findNamedElement(const QDomElement& parent, const QString& tag, const QString& attribute,
                             const QString& value);

// Type of an `sw` text (case ignored), or -1 for an unknown one.
int dumpCpuTypeFromSw(const QString& sw);

class BsdumpProfileReader
{
public:
    explicit BsdumpProfileReader(const Logger& logger) : logger(logger) {}

    // True when the file was read and the profile found; the lists then
    // hold its regions and cores. A numeric attribute of the profile that
    // is no 32-bit number in C notation fails the load, naming the file,
    // the element's line and the attribute; an absent one takes its
    // default.
    bool load(const QString& path, const QString& profileName);

    Logger logger;
    QList<DumpRegion> regions;
    QList<DumpCpu> cpus;

    // Region groups looked at to find those the profile includes: in
    // proportion to the groups and includes, never a walk per include
    // (for tests).
    quint64 groupsLookedAt() const { return groupsLookedAt_; }

private:
    bool parseProfile(const QDomElement& root, const QDomElement& profile);
    // The `region` children of `element` (none for a null element).
    bool parseRegions(const QDomElement& element, QList<DumpRegion>& result);
    bool numberAttribute(const QDomElement& element, const char* name, quint32& value, quint32 fallback = 0);

    QString path_;   // of the file being loaded, for messages
    quint64 groupsLookedAt_ = 0;
};

// Every profile name in document order; empty after an error.
QStringList listBsdumpProfiles(const Logger& logger, const QString& path);
