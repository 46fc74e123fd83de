#pragma once
// Helpers of the diag, channel-server and Brelink channel tests.
#include "DeviceChannel.h"
#include "Logger.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <ostream>
#include <utility>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << b.toHex(' ').toStdString(); }
QT_END_NAMESPACE

inline QByteArray testPattern(int size, quint32 seed)
{
    QByteArray out(size, '\0');
    quint32 x = seed;
    for (int i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    // The bytes the diag line escapes, and the Brelink start byte, in plenty.
    for (int i = 0; i < size; i += 7)
        out[i] = "\x7E\x7D\xBB\xAD"[(i / 7) % 4];
    return out;
}

inline QByteArray hexBytes(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// Collects what the worker thread hands over: log lines and packets.
class Collector : public LoggerImp, public ChannelPacketListener
{
public:
    void print(int, const QString& text) override { add(text); }
    void vprint(int, const char* fmt, va_list ap) override { add(QString::vasprintf(fmt, ap)); }
    void onPacket(qint64, const QByteArray& packet) override
    {
        QMutexLocker lock(&mutex);
        packets << packet;
        arrived.release();
    }
    // Blocks until `count` more packets came (bounded, so a missing one
    // fails the test instead of hanging it).
    bool await(int count) { return arrived.tryAcquire(count, 30000); }
    QStringList logLines()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }
    QList<QByteArray> takePackets()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(packets, {});
    }

private:
    void add(const QString& text)
    {
        QMutexLocker lock(&mutex);
        lines << text;
    }
    QMutex mutex;
    QSemaphore arrived;
    QStringList lines;
    QList<QByteArray> packets;
};

struct Progress : ChannelReadProgressListener
{
    void onReadProgress(int size) override
    {
        sizes << size;
        if (cancelAfter > 0 && sizes.size() >= cancelAfter)
            cancel = true;
    }
    QList<int> sizes;
    int cancelAfter = 0;
};

inline quint32 u32(const QJsonObject& o, const char* key) { return quint32(o.value(key).toDouble()); }
