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

    // Largest block area read in one piece, and most descriptors listed:
    // beyond any real target, short of what would exhaust the host.
    static constexpr quint32 kMaxBlockArea = 0x4000000;
    static constexpr uint kMaxDescriptors = 0x1000;
};
