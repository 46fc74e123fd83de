#pragma once

#include "BaseConnection.h"
#include "Logger.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

class ElfUtils;

// One profiling event; bit 15 of the id marks an exit.
struct ProfileEvent
{
    qint64 tick = 0;
    quint16 id = 0;
};

struct ProfileEventList
{
    quint32 freq = 16384;   // ticks per second
    QVector<ProfileEvent> events;
};

// Reads the target's profiling ring buffers (found through the firmware
// ELF's symbols), turns their 16-bit ticks into 64-bit ones, aligns and
// merges them and writes a "DBGP" prf file; bin2prf converts a raw buffer
// saved as a file.
class ProfileDumper : public QObject
{
    Q_OBJECT
public:
    ProfileDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection, bool ignoreJump,
                  bool dumpRaw);
    ~ProfileDumper() override;

    static constexpr quint32 kDefaultFreq = 16384;
    // Byte-counted controls larger than this are taken as garbage.
    static constexpr quint32 kMaxByteBuffer = 0x100000;

public slots:
    bool dump(const QString& elfFname, const QString& fname);
    bool bin2prf(const QString& binFname, const QString& prfFname, uint freq);

public:
    bool readProfileCtxBuffer(ProfileEventList& list);
    bool readHalMapAccessBuffer(ProfileEventList& list);
    bool readSpalProfileBuffer(ProfileEventList& list);
    bool readRfdigProfileBuffer(ProfileEventList& list);
    bool readRawBin(const QString& fname, ProfileEventList& list);

    // Decodes `count` raw words of a ring of `ringWords`, starting at
    // `start` and wrapping, appending to the list.
    void decodeWords(const QByteArray& ring, quint32 ringWords, quint32 start, quint32 count,
                     ProfileEventList& list) const;

    static qint64 findOriginEvent(const ProfileEventList& list);
    static void shiftTicks(ProfileEventList& list, qint64 offset);
    bool mergeEvents(ProfileEventList& target, const ProfileEventList& source);
    bool writePrf(ProfileEventList list, const QString& fname);

private:
    // The shared walk of the four controls.
    struct Control
    {
        quint32 buffer = 0;
        quint32 size = 0;       // as the control counts it
        quint32 position = 0;   // as the control counts it
        bool bytes = false;     // counted in bytes rather than words
    };
    bool readControl(const char* symbol, quint32 offset, quint32 controlSize, QByteArray& control,
                     quint32& address);
    bool readRing(const Control& control, quint32 controlAddress, bool logSizeInBytes, ProfileEventList& list);

    Logger logger;
    bool ignoreJump = false;
    bool dumpRaw = false;
    ElfUtils* elf = nullptr;
    QSharedPointer<BaseConnection> connection;
};

// The multiple of 65,536 nearest to a - b (a >= b); an exact half goes down.
qint64 unwrapTick(qint64 a, qint64 b);

bool runBin2prf(const Logger& logger, const QString& binFname, const QString& prfFname, uint freq);
