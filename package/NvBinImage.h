#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <vector>

// One nv.bin image in memory: a u32 time stamp, then items (u16 id, u16
// size, data padded to 4 bytes) up to an end marker id 0xFFFF or the end of
// the bytes. Answers lookups by id (the first item with an id wins) and
// patches item data in place from delta_nv.bin files. The items are indexed
// once when the image is loaded, so a lookup never walks the image.
class NvBinImage
{
public:
    explicit NvBinImage(const Logger& logger);

    // A file that is no nv.bin (fewer than 8 bytes, an item past its end)
    // fails with "<path>: <why>" at error level.
    bool load(const QString& path);
    // Keeps a copy of `image` when no item runs past its end; otherwise the
    // held image stays as it was, and problem() says which item.
    bool loadData(const QByteArray& image);
    const QByteArray& problem() const { return problem_; }

    bool hasItem(int id) const;
    // Empty both when the item is missing and when its size is 0.
    QByteArray itemData(int id) const;
    QList<int> itemIds() const;
    // Overwrites data bytes of the first item with `id`; false, unchanged,
    // when there is none or the bytes would pass the item's size.
    bool writeItemData(int id, int offset, const QByteArray& bytes);

    bool applyDeltaFile(const QString& path);
    // Entries applied before a failing one stay applied.
    // `source`, when given, names the delta file: what is wrong with it is
    // said by that name and offset first.
    bool applyDelta(const QByteArray& delta, const QByteArray& source = QByteArray());

    const QByteArray& image() const { return image_; }

private:
    struct Item {
        quint32 pos;    // of the head
        int id;
        quint32 size;   // data bytes
    };
    // The item a lookup of `id` answers, or nullptr.
    const Item* find(int id) const;

    Logger logger_;
    QByteArray image_;
    std::vector<Item> items_;      // in image order
    QHash<int, int> firstOfId_;    // id -> index into items_ of its first item
    QByteArray problem_;           // why the last loadData failed
};
