// Figures for bench/link_bench.py.
//   link_bench parser MIB           parser throughput per link kind
//   link_bench blockread KIND FILE [PIECE [PTY]]
//                                   block read of FILE's bytes from the simulated target,
//                                   or from whatever serves PTY (bench/pty_feeder.c)
#include "FakeTarget.h"
#include "HostPacket.h"
#include "SerialChannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScopedPointer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Builds one packet of payloadSize + 5 bytes: start byte, a big-endian length of payloadSize + 1,
// the flow byte, the payload and a checksum over the rest. For payloadSize 3 the length bytes are
// 00 04 and the packet is 8 bytes long. seed advances once per payload byte, and callers see the
// updated value.
QByteArray makePacket(quint8 flow, int payloadSize, quint32& seed)
{
    QByteArray p(payloadSize + 5, '\0');
    p[0] = char(0xAD);
    p[1] = char((payloadSize + 1) >> 8);
    p[2] = char(payloadSize + 1);
    p[3] = char(flow);
    for (int i = 0; i < payloadSize; i++) {
        seed = seed * 1664525u + 1013904223u;
        // Text-like trace payload without start bytes.
        p[4 + i] = char(0x20 + (seed >> 24) % 0x5F);
    }
    p[p.size() - 1] = char(hostPacketChecksum(p));
    return p;
}

double cpuSeconds()
{
    // Process CPU time, so time spent sleeping or blocked does not count toward the figures.
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// CPU seconds of the parser, the median of five runs per way of feeding,
// the two ways taken in turn.
int parserBench(int mib)
{
    const quint8 flows[] = {0x98, 0xFE, 0xFF, 0x99, 0xFD};
    QByteArray stream;
    quint32 seed = 1;
    int packets = 0;
    // Packets are appended until the stream reaches mib MiB, so the last packet may carry it
    // slightly past that size.
    while (stream.size() < mib * 1024 * 1024) {
        seed = seed * 1664525u + 1013904223u;
        const quint8 flow = flows[(seed >> 8) % 5];
        // Flow 0xFF packets always carry 5 payload bytes; the others carry 1 to 4000.
        const int size = flow == 0xFF ? 5 : 1 + int((seed >> 12) % 4000);
        stream += makePacket(flow, size, seed);
        packets++;
    }
    printf("parser: %d MiB, %d packets\n", mib, packets);
    for (int kind : {int(DeviceChannel::Uart), int(DeviceChannel::DebugUart), int(DeviceChannel::DebugHost)}) {
        // Uart gets the packets as they are. The other two kinds get the stream passed through
        // escapeHostPacket, and their wire size and MB/s are measured on that escaped stream.
        const QByteArray wire = kind == DeviceChannel::Uart ? stream : escapeHostPacket(stream);
        const int chunks[2] = {4096, wire.size()};
        std::vector<double> seconds[2];
        int got[2] = {0, 0};
        for (int run = 0; run < 5; ++run) {
            for (int c = 0; c < 2; ++c) {
                // A fresh parser for each run, so no state left over from an earlier run affects
                // the count or the time.
                HostPacketParser parser(kind);
                const double start = cpuSeconds();
                got[c] = 0;
                for (int at = 0; at < wire.size(); at += chunks[c]) {
                    parser.feed(wire.constData() + at, qMin(chunks[c], wire.size() - at));
                    // Drains every complete packet after each feed; an empty result from
                    // takePacket ends the loop.
                    while (!parser.takePacket().isEmpty())
                        got[c]++;
                }
                seconds[c].push_back(cpuSeconds() - start);
            }
        }
        for (int c = 0; c < 2; ++c) {
            std::sort(seconds[c].begin(), seconds[c].end());
            // After sorting the five runs, index 2 is the median.
            const double s = seconds[c][2];
            printf("  kind %d feed %-9s %8.1f MB/s  %.3f s  packets %d%s\n", kind, c == 0 ? "4 KiB" : "whole",
                   wire.size() / s / 1e6, s, got[c], got[c] == packets ? "" : "  MISMATCH");
        }
    }
    return 0;
}

int blockReadBench(const QString& kindName, const QString& file, int piece, const QString& pty)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray expected = f.readAll();
    const quint32 base = 0x80000000;
    // With a port given, its server answers; no simulated target is started.
    QScopedPointer<FakeTarget> fake;
    if (pty.isEmpty()) {
        fake.reset(new FakeTarget({"serial", "--kind", kindName, "--block-piece", QString::number(piece), "--load",
                                   QString("0x%1:%2").arg(base, 0, 16).arg(file)}));
        if (!fake->started())
            return 2;
    }
    const DeviceChannel::DeviceType kind = kindName == "uart"        ? DeviceChannel::Uart
                                           : kindName == "debuguart" ? DeviceChannel::DebugUart
                                                                     : DeviceChannel::DebugHost;
    QByteArray out(expected.size(), '\0');
    double seconds = 0;
    int result = 0;
    {
        // The inner scope destroys the channel before the fake's counters are read, so the byte
        // counts cover the whole session.
        SerialChannel channel{Logger(new LoggerImpConsole, LogError)};
        if (!channel.open(kind, fake ? fake->ptyPath : pty, 921600))
            return 2;
        QElapsedTimer timer;
        timer.start();
        result = channel.readBlock(base, out.data(), out.size(), nullptr);
        seconds = timer.nsecsElapsed() / 1e9;
    }
    const QJsonObject stats = fake ? fake->stats() : QJsonObject();
    // bytes_out counts traffic towards the host and bytes_in traffic towards the target. With a
    // PTY given, the stats object is empty and both read as 0.
    const double toHost = stats.value("bytes_out").toDouble();
    const double toTarget = stats.value("bytes_in").toDouble();
    printf("blockread %s: %d bytes, result %d, data %s, %.3f s, %.1f MB/s, wire bytes per payload byte %.4f "
           "(target to host %.0f, host to target %.0f)\n",
           qPrintable(kindName), int(out.size()), result, out == expected ? "ok" : "WRONG", seconds,
           out.size() / seconds / 1e6, (toHost + toTarget) / out.size(), toHost, toTarget);
    // Exit 0 only when the read succeeded and matched the file, and 1 otherwise; setup failures
    // returned 2 above.
    return result == 0 && out == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Defaults: 64 MiB for the parser bench, and 4096-byte pieces for the block read.
    if (args.size() >= 2 && args[1] == "parser")
        return parserBench(args.size() > 2 ? args[2].toInt() : 64);
    if (args.size() >= 4 && args[1] == "blockread")
        return blockReadBench(args[2], args[3], args.size() > 4 ? args[4].toInt() : 4096,
                              args.size() > 5 ? args[5] : QString());
    fprintf(stderr, "usage: link_bench parser [MIB] | blockread KIND FILE [PIECE [PTY]]\n");
    return 2;
}
