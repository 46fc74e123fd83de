#pragma once

#include "FbdevGen.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace fuzz {

// Gives every used PB of an FBD2 image the check its contents need, so that
// mutations reach the blocks' data; with `setTag` each PB also gets the
// geometry's tag first. A free PB (its last 8 bytes zero) stays free: a
// check would make it a copy of LB 0 that overwrites the real one.
inline void fixFlashChecks(QByteArray& raw, const FlashGeometry& g, bool setTag)
{
    if (g.pb_size <= fbd::kV2Overhead || g.pb_size > 0x100000)
        return;
    static const char kFree[8] = {};
    const quint8 tag = geometryTag(g);
    for (quint64 at = 0; at + g.pb_size <= quint64(raw.size()); at += g.pb_size) {
        char* pb = raw.data() + at;
        if (setTag)
            pb[0] = char(tag);
        if (quint8(pb[0]) != tag || memcmp(pb + g.pb_size - 8, kFree, 8) == 0)
            continue;
        qToLittleEndian<quint32>(fbdevPbCheck(pb, g.pb_size), pb + g.pb_size - 4);
    }
}

} // namespace fuzz
