/*
 * Writes one link's traffic to two independent files, each opened on the first chunk after it is
 * enabled: a hex text log and a binary dump of records. Each file name gets the current time when
 * the file opens. Once a file passes its size limit it is closed, so the next chunk opens a new
 * file with a new name. While either output is on, a five-second timer flushes the open files.
 */
#include "BinaryDataDump.h"

BinaryDataDump::BinaryDataDump(QObject* parent) : QObject(parent), flushTimer(this)
{
    flushTimer.setInterval(5000);
    connect(&flushTimer, &QTimer::timeout, this, &BinaryDataDump::flushFiles);
}

BinaryDataDump::~BinaryDataDump()
{
    logFile.close();
    dumpFile.close();
}

QString BinaryDataDump::fileName(const QString& pattern)
{
    // Fills %1 with the local time to the millisecond.
    return pattern.arg(QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd-HHmmsszzz")));
}

QByteArray BinaryDataDump::dumpRecordHeader(qint64 msecs, int direction, int length)
{
    // Twelve bytes, each field least significant byte first. Bytes 0-5 hold the time, 6-7 the
    // direction and 8-11 the length, so a length of 300 becomes 2c 01 00 00.
    QByteArray h(12, '\0');
    for (int i = 0; i < 6; i++)
        h[i] = char(quint64(msecs) >> (8 * i));
    h[6] = char(direction);
    h[7] = char(direction >> 8);
    for (int i = 0; i < 4; i++)
        h[8 + i] = char(quint32(length) >> (8 * i));
    return h;
}

void BinaryDataDump::writeDump(const QByteArray& data, int direction, qint64 msecsSinceEpoch)
{
    if (!dumpOn)
        return;
    if (!dumpFile.isOpen()) {
        dumpFile.setFileName(fileName(dumpPattern));
        if (!dumpFile.open(QIODevice::WriteOnly))
            return;
        // The four-byte tag is written only once per file, before its first record.
        dumpFile.write("DMP1", 4);
    }
    dumpFile.write(dumpRecordHeader(msecsSinceEpoch, direction, data.size()));
    dumpFile.write(data);
    // The size is checked after the write, so a whole record is always kept and the file ends just
    // past the limit.
    if (dumpFile.size() > dumpLimit)
        dumpFile.close();
}

QByteArray BinaryDataDump::formatLogLines(const QByteArray& data, int direction, const QDateTime& time)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    const int size = data.size();
    const uchar* d = reinterpret_cast<const uchar*>(data.constData());
    // Each line holds up to 32 bytes. Only the first line carries the time stamp. Hex digits start
    // at column 26, three columns per byte, and the characters start at column 126.
    for (int start = 0; start < size; start += 32) {
        const int count = qMin(32, size - start);
        QByteArray line(256, ' ');
        if (start == 0) {
            QByteArray stamp = "[" + time.toString(QStringLiteral("yyMMdd hh:mm:ss.zzz")).toLatin1() + " " +
                               (direction == Sent ? "SEND" : "RECV") + "]";
            line.replace(0, stamp.size(), stamp);
        }
        for (int i = 0; i < count; i++) {
            const uchar b = d[start + i];
            line[26 + 3 * i + 1] = hex[b >> 4];
            line[26 + 3 * i + 2] = hex[b & 15];
            // Bytes 0x20 to 0x7F appear as themselves and all others as '.'.
            line[126 + i] = (b >= 0x20 && b <= 0x7F) ? char(b) : '.';
        }
        // Cuts the unused padding, so a final 8-byte line ends at column 134.
        line.truncate(126 + count);
        out += line;
        out += '\n';
    }
    return out;
}

void BinaryDataDump::writeLog(const QByteArray& data, int direction)
{
    if (!logOn)
        return;
    if (!logFile.isOpen()) {
        logFile.setFileName(fileName(logPattern));
        if (!logFile.open(QIODevice::WriteOnly))
            return;
    }
    logFile.write(formatLogLines(data, direction, QDateTime::currentDateTime()));
    if (logFile.size() > logLimit)
        logFile.close();
}

void BinaryDataDump::setLogEnabled(bool enabled)
{
    // The file closes only on a real change, so switching back on later starts a new file with a
    // new name.
    if (enabled != logOn) {
        logOn = enabled;
        logFile.close();
    }
    // start() on a running timer restarts its interval.
    startFlushTimer();
}

void BinaryDataDump::setDumpEnabled(bool enabled)
{
    if (enabled != dumpOn) {
        dumpOn = enabled;
        dumpFile.close();
    }
    startFlushTimer();
}

void BinaryDataDump::startFlushTimer()
{
    if (logOn || dumpOn)
        flushTimer.start();
}

void BinaryDataDump::flushFiles()
{
    // Flushes only outputs that are enabled and already have an open file.
    if (logOn && logFile.isOpen())
        logFile.flush();
    if (dumpOn && dumpFile.isOpen())
        dumpFile.flush();
    startFlushTimer();
}
