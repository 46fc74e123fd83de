/*
 * Parses an nv.bin image into an item index, reads and overwrites item data in place, and applies
 * delta_nv.bin files. walkItems is the one walker of item heads. loadData uses it to refuse an
 * image whose item data overruns, and only then takes the image, the item list and the id index
 * together, so that find, itemData and writeItemData can rely on the recorded positions.
 * applyDelta walks the delta's sections and entries and sends every entry through writeItemData,
 * which bounds each write by the item's recorded size.
 */
#include "NvBinImage.h"

#include "ByteReader.h"
#include "FileIo.h"
#include "Format.h"

namespace {

constexpr quint32 kEndMarker = 0xFFFF;
constexpr quint32 kHeadSize = 4;
constexpr quint32 kImageStart = 4;      // after the time stamp
constexpr quint32 kSectionHead = 26;    // 22 opaque bytes and the u32 size
constexpr quint32 kSectionMin = 28;     // head and the 2 trailing bytes
constexpr quint32 kEntryHead = 6;

struct NvItemHead {
    quint32 pos;    // of the head
    int id;
    quint32 size;   // data bytes
};

// Calls step(head) for each item head before the end marker, stopping early
// when step returns false. Items whose data passes the end are reported as
// they are; callers that care check the size.
template <typename Step>
void walkItems(const QByteArray& image, Step step)
{
    ByteReader reader(image);
    quint64 pos = kImageStart;
    // More than the 4 head bytes must remain. If exactly 4 bytes or fewer are left, the walk ends
    // as if the end marker were there.
    while (pos + kHeadSize < quint64(reader.size)) {
        reader.seek(quint32(pos));
        NvItemHead head;
        head.pos = quint32(pos);
        head.id = reader.readU16();
        head.size = reader.readU16();
        if (quint32(head.id) == kEndMarker)
            return;
        if (!step(head))
            return;
        // Data is padded to 4 bytes, so an item of size 5 moves pos by 4 + 8 = 12. pos is 64-bit,
        // so the sum cannot wrap.
        pos += kHeadSize + ((head.size + 3u) & ~3u);
    }
}

} // namespace

NvBinImage::NvBinImage(const Logger& logger) : logger_(logger) {}

bool NvBinImage::load(const QString& path)
{
    QByteArray bytes;
    if (!readInputFile(logger_, path, bytes))
        return false;
    const QByteArray name = path.toUtf8();
    if (bytes.isEmpty()) {
        logger_.error("%s is empty: an nv.bin of at least 8 bytes expected", name.constData());
        return false;
    }
    if (bytes.size() < 8) {
        logger_.error("%s: %d bytes, an nv.bin holds at least 8", name.constData(), bytes.size());
        return false;
    }
    if (loadData(bytes))
        return true;
    logger_.error("%s: %s", name.constData(), problem_.constData());
    return false;
}

bool NvBinImage::loadData(const QByteArray& image)
{
    bool sound = true;
    const quint64 size = quint64(image.size());
    std::vector<Item> items;
    QHash<int, int> firstOfId;
    walkItems(image, [&](const NvItemHead& head) {
        // The bound uses the unpadded size, so only the padding may run past the end. For example,
        // an item at 4 of size 5 in a 13-byte image passes (4 + 4 + 5 = 13), and the next pos, 16,
        // ends the walk.
        if (quint64(head.pos) + kHeadSize + head.size > size) {
            problem_ = formatByteArray("offset %u: nv item 0x%x of %u bytes runs past the end of the file (%llu "
                                       "bytes)",
                                       head.pos, head.id, head.size, static_cast<unsigned long long>(size));
            sound = false;
            return false;
        }
        // Only the first index of an id is kept. Later items with the same id stay in the list,
        // but lookups never reach them.
        if (!firstOfId.contains(head.id))
            firstOfId.insert(head.id, int(items.size()));
        items.push_back(Item{head.pos, head.id, head.size});
        return true;
    });
    if (!sound)
        return false;
    // The members change only after the whole walk passed, so a failing load leaves the previous
    // image and index in place.
    image_ = image;
    items_ = std::move(items);
    firstOfId_ = std::move(firstOfId);
    return true;
}

const NvBinImage::Item* NvBinImage::find(int id) const
{
    const auto it = firstOfId_.constFind(id);
    return it == firstOfId_.constEnd() ? nullptr : &items_[size_t(it.value())];
}

bool NvBinImage::hasItem(int id) const
{
    return find(id) != nullptr;
}

QByteArray NvBinImage::itemData(int id) const
{
    const Item* item = find(id);
    // The held image passed loadData, so the data lies inside it.
    return item ? image_.mid(int(item->pos + kHeadSize), int(item->size)) : QByteArray();
}

QList<int> NvBinImage::itemIds() const
{
    QList<int> ids;
    ids.reserve(int(items_.size()));
    for (const Item& item : items_)
        ids.append(item.id);
    return ids;
}

bool NvBinImage::writeItemData(int id, int offset, const QByteArray& bytes)
{
    const Item* item = find(id);
    if (!item || offset < 0)
        return false;
    // The sum is 64-bit, so a large offset cannot wrap. For example, an item of 8 bytes refuses 3
    // bytes at offset 6, because 9 > 8.
    if (quint64(offset) + quint64(bytes.size()) > item->size)
        return false;
    if (quint64(item->pos) + kHeadSize + item->size > quint64(image_.size()))
        return false;
    // Only data bytes change: the heads, and so the index, stay as they are.
    if (!bytes.isEmpty())
        image_.replace(int(item->pos + kHeadSize) + offset, bytes.size(), bytes);
    return true;
}

bool NvBinImage::applyDeltaFile(const QString& path)
{
    QByteArray delta;
    if (!readInputFile(logger_, path, delta))
        return false;
    return applyDelta(delta, path.toUtf8());
}

bool NvBinImage::applyDelta(const QByteArray& delta, const QByteArray& source)
{
    // Explanations are logged only when a source name is given; applyDeltaFile always passes the
    // path.
    auto reason = [&](const QByteArray& what) {
        if (!source.isEmpty())
            logger_.error("%s: %s", source.constData(), what.constData());
    };
    ByteReader reader(delta);
    const quint64 total = reader.size;
    quint64 p = 0;
    // A section is read only when more than 28 bytes of the delta remain from p. Its size word
    // sits 22 bytes in, after the opaque bytes.
    while (p + kSectionMin < total) {
        reader.seek(quint32(p + 22));
        const quint32 sectionSize = reader.readU32();
        if (p + sectionSize > total) {
            reason(formatByteArray("offset %llu: a section of %u bytes runs past the end of the file (%llu bytes)",
                                   p, sectionSize, total));
            logger_.error("invalid size %u at pos %d", sectionSize, int(p));
            return false;
        }
        // A size of 28 or less still moves p by 28, so a zero size word cannot stall the loop.
        if (sectionSize <= kSectionMin) {
            p += kSectionMin;
            continue;
        }
        // Entries fill the section between its 26-byte head and its last 2 bytes. For example, a
        // 40-byte section at 0 holds entries from 26 up to 38.
        const quint64 areaEnd = p + sectionSize - 2;
        quint64 e = p + kSectionHead;
        // Every entry that would pass areaEnd is refused before e moves, so e can only reach
        // areaEnd exactly or stop on an error.
        while (e != areaEnd) {
            // Head bytes past the end of the file read as 0; such an entry
            // cannot fit its area and is refused below.
            auto headField = [&](quint64 at) -> quint32 {
                if (at + 2 > total)
                    return 0;
                reader.seek(quint32(at));
                return reader.readU16();
            };
            const quint32 nvid = headField(e);
            const quint32 offset = headField(e + 2);
            const quint32 dlen = headField(e + 4);
            if (e + kEntryHead + dlen > areaEnd) {
                reason(formatByteArray("offset %llu: an entry of %u bytes runs past its section, which ends at %llu",
                                       e, dlen, areaEnd));
                logger_.error("invalid size %d at pos %d", int(dlen), int(e));
                return false;
            }
            logger_.debug("apply nvid/%d offset/%d dlen/%d ", int(nvid), int(offset), int(dlen));
            reader.seek(quint32(e + kEntryHead));
            // The item's first copy takes the bytes, which lie inside the section because of the
            // check above.
            if (!writeItemData(int(nvid), int(offset), reader.readBytes(dlen))) {
                const Item* item = find(int(nvid));
                reason(item ? formatByteArray("offset %llu: %u bytes at %u of nv item 0x%x, which holds %u", e, dlen,
                                              offset, nvid, item->size)
                            : formatByteArray("offset %llu: nv item 0x%x, which the nv.bin does not hold", e, nvid));
                return false;
            }
            e += kEntryHead + dlen;
        }
        p += sectionSize;
    }
    return true;
}
