#pragma once

#include "BaseConnection.h"
#include "Logger.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

class OutputFile;

// Reads one range of target memory and writes it as raw bytes or as a lod
// image. A large raw dump is read and written in pieces; nothing is written
// when a read fails.
class MemoryDumper : public QObject
{
    Q_OBJECT
public:
    MemoryDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

    // Largest dump a byte array holds.
    static constexpr quint64 kMaxSize = 0x7FFFFFFF;
    // Raw dumps larger than this go in pieces of it (the last up to twice
    // as long), small enough to stay in the cache: 4 uart block chunks
    // (0xE000), 14 debug host batches, 112 diag and brelink chunks.
    static constexpr uint kPiece = 0xE000 * 4;

public slots:
    bool dumpBin(const QString& fname, uint address, uint size);
    bool dumpLod(const QString& fname, uint address, uint size);

private:
    // Exactly the requested bytes, or empty on failure.
    QByteArray readMemory(uint address, uint size);
    bool dumpInPieces(OutputFile& out, const QString& fname, uint address, uint size);

    Logger logger;
    QSharedPointer<BaseConnection> connection;
};
