#pragma once

#include "HeapReport.h"

#include <QMap>

// One heap control block of the table gOsiHeaps (264 bytes in the target).
struct HeapControlBlock
{
    quint32 self = 0;        // where it was read
    quint8 kind = 0;         // must be 0
    quint8 index = 0;        // carried by every block header of the heap
    quint32 address = 0;
    quint32 size = 0;
    quint32 poolStart = 0;
    quint32 poolEnd = 0;
    quint32 avail = 0;
    quint32 freeLists[25] = {};

    static constexpr int kSize = 264;
    static HeapControlBlock parse(quint32 self, const uchar* bytes);
};

// One analysed block.
struct HeapBlockInfo
{
    enum Error { SizeError = 4, IndexError = 8, TailPointerError = 0x20, TailPatternError = 0x40 };

    quint32 address = 0;
    quint32 caller = 0;
    quint32 size = 0;
    quint32 tailPointer = 0;
    int index = 0;
    int refCount = 0;
    int errors = 0;
    quint8 tailByte = 0;
    quint8 header[16] = {};
};

using HeapBlockMap = QMap<quint32, HeapBlockInfo>;

// The heaps of 6120AP, 7120, 5190 and 5140: control blocks listed in
// gOsiHeaps, blocks with an 8-byte header and 25 free lists.
class HeapReport2 : public HeapReport
{
public:
    using HeapReport::HeapReport;
    using HeapReport::report;

    bool report(QTextStream& out) override;
    bool reportHeap(const HeapControlBlock& heap, QTextStream& out);
    bool collectBlocks(const HeapControlBlock& heap, HeapBlockMap& blocks);
    int walkBlocks(const HeapControlBlock& heap, quint32 address, HeapBlockMap& blocks);
    bool readBlockHeader(const HeapControlBlock& heap, quint32 address, HeapBlockInfo& info);

    // The heap table is read in pieces of this many bytes.
    static constexpr uint kTableChunk = 0x10000;

private:
    int memCtxType = 2;
    bool blockLimitHit = false;
};
