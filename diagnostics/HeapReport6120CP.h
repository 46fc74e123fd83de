#pragma once

#include "HeapReport.h"

// The heap report of type 6120CP: the byte pools osiCoreByteMemoryPool and
// osiDynByteMemoryPool and the block pools listed in a_osi_blockMeminfo.
// A pool that cannot be read ends only that pool; the report succeeds.
class HeapReport6120CP : public HeapReport
{
public:
    using HeapReport::HeapReport;
    using HeapReport::report;

    bool report(QTextStream& out) override;
    bool reportBytePool(QTextStream& out, quint32 control);
    bool reportBlockPool(QTextStream& out, quint32 descriptor);

    // A block pool's area is read in windows of whole blocks of at most
    // this many bytes (a larger block is read as its head and tail byte):
    // memory stays bounded whatever size the pool claims.
    static constexpr quint32 kAreaChunk = 0x100000;
};
