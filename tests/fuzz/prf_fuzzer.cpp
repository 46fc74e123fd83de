// Raw profile buffers as bin2prf turns them into prf files, and the ring
// decoding and merging of the profile dump on buffers read from a target.
// The first bytes give the ring's word count and start.
#include "FuzzSupport.h"

#include "ProfileDumper.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Steering in(data, size);
    const quint32 ringWords = in.u16();
    const quint32 start = in.u16();
    const quint32 freq = in.byte() % 2 ? ProfileDumper::kDefaultFreq : 1000;
    const QByteArray bytes = in.rest();
    const QString bin = fuzz::writeScratch("raw.bin", bytes);
    runBin2prf(fuzz::logger(), bin, fuzz::scratchPath("out.prf"), freq);

    ProfileDumper dumper(fuzz::logger(), QSharedPointer<BaseConnection>(), start % 2 == 1, false);
    const int half = bytes.size() / 2;
    ProfileEventList a;
    dumper.decodeWords(bytes.left(half), ringWords, start, ringWords, a);
    ProfileEventList b;
    b.freq = freq;
    dumper.decodeWords(bytes.mid(half), quint32(bytes.size() - half) / 4, 0, quint32(bytes.size() - half) / 4, b);
    dumper.mergeEvents(a, b);
    for (int i = 1; i < a.events.size(); ++i) {
        if (a.events[i].tick < a.events[i - 1].tick)
            __builtin_trap();
    }
    return 0;
}
