// nv.bin images and delta_nv.bin files, as nvlist, nvextract and nvdelta
// read them. The input is the image, a "\n--8<--\n" line, then the delta.
#include "FuzzSupport.h"

#include "NvBinImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::splitParts(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    NvBinImage image(fuzz::logger());
    if (!image.loadData(QByteArray(parts[0].constData(), parts[0].size())))
        return 0;
    for (int id : image.itemIds()) {
        const QByteArray item = image.itemData(id);
        if (!image.hasItem(id))
            __builtin_trap();
        if (!item.isEmpty())
            image.writeItemData(id, item.size() - 1, QByteArray(1, '\x5a'));
    }
    if (parts.size() > 1)
        image.applyDelta(QByteArray(parts[1].constData(), parts[1].size()));
    // What nvdelta writes, nvlist reads.
    NvBinImage again(fuzz::logger());
    if (!again.loadData(image.image()) || again.itemIds() != image.itemIds())
        __builtin_trap();
    return 0;
}
