#pragma once

#include "BaseConnection.h"
#include "BsdumpProfile.h"
#include "LargeBuffer.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class OutputFileSet;

// Saves a crashed target's memory regions of one profile as raw files named
// by their base address, and writes the TRACE32 scripts that load them:
// loadbin.cmm and one script per core. cmmgen writes the scripts again for
// region files already in a directory.
class BlueScreenDumper : public QObject
{
    Q_OBJECT
public:
    BlueScreenDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

    bool loadProfile(const QString& path, const QString& profileName);

    // Largest region a byte array holds.
    static constexpr quint32 kMaxRegionSize = quint32(kMaxByteArraySize);

public slots:
    bool dump(const QString& outputDname, ChannelReadProgressListener* listener);
    bool dump(const QString& outputDname);
    bool cmmgen(const QString& outputDname);

public:
    // Scripts of an earlier dump, moved aside by this one: their new names.
    struct EarlierScripts {
        QStringList moved;
    };
    // Moves the scripts in the folder `dir` (the dump's, held) that load a
    // region file this dump writes to NAME.earlier-N.cmm (never over a name
    // that is there); false, after saying so, when no N is free.
    bool moveEarlierScripts(EarlierScripts& earlier, int dir);
    bool checkRequires(const DumpRegion& region);
    bool writeLoadbinCmm();
    void writeLoadBinaryLines(QByteArray& out, bool mips) const;
    bool writeCpuCmm(const DumpCpu& cpu);
    // Every core's script; false when any could not be written.
    bool writeCpuScripts();
    // Into the set of the running dump or cmmgen, or at once without one.
    bool writeScript(const QString& path, const QByteArray& text);

    Logger logger;
    QSharedPointer<BaseConnection> connection;
    QList<DumpRegion> regions;
    QList<DumpCpu> cpus;
    QString outputDir;
    // The scripts of the running dump or cmmgen, put in place together.
    OutputFileSet* outputs = nullptr;
};

// "%08x.bin" of the region's base, or the name of the file cmmgen found it
// in (its digits may be upper case).
QString regionBinName(const DumpRegion& region);

// The script blocks by core kind; each appends its lines.
void writeA5ScriptHeader(QByteArray& out, const QString& elf);
void writeM33ScriptHeader(QByteArray& out, const QString& elf);
void writeMipsScriptHeader(QByteArray& out, const QString& elf);
void writeA5FrameRegisters(QByteArray& out);
void writeA5SavedRegisters(QByteArray& out, quint32 addr);
void writeM33FrameRegisters(QByteArray& out);
void writeMipsSavedRegisters(QByteArray& out, quint32 addr);
void writeMipsBcpuSavedRegisters(QByteArray& out, quint32 addr);

bool runCmmgen(const Logger& logger, const QString& profilePath, const QString& profileName, const QString& dir);
