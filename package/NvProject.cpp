// NvProject, NvModule and NvItem: the item tree, its layout and binary
// values. Their text files are in NvProjectFiles.cpp.

#include "NvProject.h"

#include "FileIo.h"
#include "NvBinImage.h"

#include <QDateTime>
#include <algorithm>
#include <vector>

const EnumNameTable nvItemTypeTable = {
    {NvTypeChar, "1 (CHAR)"},
    {NvTypeShort, "2 (SHORT)"},
    {NvTypeLong, "4 (LONG)"},
    {NvTypeArray, "5 (ARRAY)"},
    {NvTypeAString, "6 (ASTRING)"},
    {NvTypeStruct, "7 (STRUCT)"},
    {NvTypeWString, "8 (WSTRING)"},
};

const EnumNameTable nvProjectHeaderTable = {
    {1, nvProjectHeaderV1},
    {2, nvProjectHeaderV2},
};

const EnumNameTable nvModuleHeaderTable = {
    {1, nvModuleHeaderV1},
    {2, nvModuleHeaderV2},
};

QByteArray nvValueCut(const QByteArray& place, int type, const QByteArray& item, quint32 value)
{
    // The ceiling follows the type: 0xFF for CHAR, 0xFFFF for SHORT, 0xFFFFFFFF for anything else,
    // so LONG and the other types never warn. For example, 0x1234 on a CHAR gives "cut to 0x34".
    const quint32 most = type == NvTypeChar ? 0xFFu : type == NvTypeShort ? 0xFFFFu : 0xFFFFFFFFu;
    if (value <= most)
        return QByteArray();
    // With an item name, a space and the shown field follow the type word; without one, nothing
    // does.
    const QByteArray shown = item.isEmpty() ? QByteArray() : ' ' + shownField(fieldText(item));
    return formatByteArray("%s: value 0x%x of %s%s cut to 0x%x", place.constData(), value,
                           type == NvTypeChar ? "CHAR" : "SHORT", shown.constData(), value & most);
}

namespace {

// Bytes a scalar occupies in the data; the other kinds only span members.
int ownBytes(int type)
{
    // For a scalar the type number itself is the byte count: layout advances by it, and
    // writeValues and readValues copy that many bytes.
    return NvItem::isScalar(type) ? type : 0;
}

} // namespace

// ---- the pre-order of a module's items ----

// A module's items in pre-order, held as a tree of tokens: each item opens
// before its subtree and closes after it. A new last child goes just
// before its parent's close, and the item at a position is found by
// counting opens down the tree. The tree is a treap, kept balanced by
// priorities of its own whatever the order of the blocks, so each step
// costs the log of the items where a list would move or scan them all.
class NvItemOrder
{
public:
    explicit NvItemOrder(quint64& steps) : steps_(steps) {}

    // Each item has exactly one open token, so the root's open count is the number of items.
    int size() const { return root_ < 0 ? 0 : nodes_[size_t(root_)].opens; }

    // The search counts opens: first the left subtree, then this node's own open token, then the
    // right subtree. For example, position 3 with 2 opens on the left at an open node leaves 1,
    // which is not 0, so it drops to 0 and the search looks for the first open on the right. An
    // out-of-range position ends at nullptr.
    NvItem* at(int position) const
    {
        int x = root_;
        while (x >= 0 && position >= 0) {
            ++steps_;
            const Node& n = nodes_[size_t(x)];
            const int before = opensOf(n.left);
            if (position < before) {
                x = n.left;
                continue;
            }
            position -= before;
            if (n.open) {
                if (position == 0)
                    return n.item;
                --position;
            }
            x = n.right;
        }
        return nullptr;
    }

    void append(NvItem* item) { insertPair(item, -1); }

    // A parent with no close token was never inserted, so the child is refused.
    bool appendChild(NvItem* parent, NvItem* child)
    {
        const auto close = close_.constFind(parent);
        if (close == close_.constEnd())
            return false;
        insertPair(child, close.value());
        return true;
    }

    // An in-order walk with an explicit stack visits the tokens in order. Keeping only the open
    // tokens yields the items in pre-order.
    QList<NvItem*> list() const
    {
        QList<NvItem*> out;
        out.reserve(size());
        std::vector<int> stack;
        for (int x = root_; x >= 0 || !stack.empty();) {
            for (; x >= 0; x = nodes_[size_t(x)].left)
                stack.push_back(x);
            x = stack.back();
            stack.pop_back();
            if (nodes_[size_t(x)].open)
                out.append(nodes_[size_t(x)].item);
            x = nodes_[size_t(x)].right;
        }
        return out;
    }

private:
    struct Node {
        NvItem* item;
        bool open;
        // After each insertion, every parent's priority is at least its children's. That heap
        // order is what keeps the tree's depth logarithmic.
        quint32 priority;
        int opens;   // open tokens in this subtree
        int left = -1;
        int right = -1;
        int up = -1;
    };

    int opensOf(int x) const { return x < 0 ? 0 : nodes_[size_t(x)].opens; }

    int newNode(NvItem* item, bool open)
    {
        // xorshift32: fixed, so that a load takes the same steps every run.
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        nodes_.push_back(Node{item, open, random_, open ? 1 : 0});
        return int(nodes_.size() - 1);
    }

    // The item's two tokens in front of token `before`, or at the end.
    void insertPair(NvItem* item, int before)
    {
        // The open token goes in first and the close token after it, both in front of `before`. A
        // child's pair therefore lands inside its parent's pair, after the children already there.
        insertBefore(newNode(item, true), before);
        const int close = newNode(item, false);
        insertBefore(close, before);
        close_.insert(item, close);
    }

    void insertBefore(int n, int before)
    {
        // Its place is the leaf slot just before `before` in token order.
        int at = -1;
        bool right = true;
        if (before < 0) {
            if (root_ < 0) {
                root_ = n;
                return;
            }
            at = rightmost(root_);
        } else if (nodes_[size_t(before)].left < 0) {
            at = before;
            right = false;
        } else {
            at = rightmost(nodes_[size_t(before)].left);
        }
        (right ? nodes_[size_t(at)].right : nodes_[size_t(at)].left) = n;
        nodes_[size_t(n)].up = at;
        const int opens = nodes_[size_t(n)].opens;
        // The counts on the path to the root are raised before any rotation; each rotation then
        // keeps them right.
        for (int a = at; a >= 0; a = nodes_[size_t(a)].up) {
            ++steps_;
            nodes_[size_t(a)].opens += opens;
        }
        // The node rises while its parent has a lower priority, which restores the heap order
        // without changing the token order.
        while (nodes_[size_t(n)].up >= 0 && nodes_[size_t(nodes_[size_t(n)].up)].priority < nodes_[size_t(n)].priority)
            rotateUp(n);
    }

    int rightmost(int x) const
    {
        for (; nodes_[size_t(x)].right >= 0; x = nodes_[size_t(x)].right)
            ++steps_;
        return x;
    }

    // n takes its parent's place, the token order unchanged.
    void rotateUp(int n)
    {
        ++steps_;
        Node& child = nodes_[size_t(n)];
        const int p = child.up;
        Node& parent = nodes_[size_t(p)];
        const int g = parent.up;
        if (parent.left == n) {
            parent.left = child.right;
            if (child.right >= 0)
                nodes_[size_t(child.right)].up = p;
            child.right = p;
        } else {
            parent.right = child.left;
            if (child.left >= 0)
                nodes_[size_t(child.left)].up = p;
            child.left = p;
        }
        parent.up = n;
        child.up = g;
        if (g < 0)
            root_ = n;
        else
            (nodes_[size_t(g)].left == p ? nodes_[size_t(g)].left : nodes_[size_t(g)].right) = n;
        // The child takes over the parent's whole subtree, so it inherits the parent's old count.
        // The parent's count is rebuilt from its new children.
        child.opens = parent.opens;
        parent.opens = opensOf(parent.left) + opensOf(parent.right) + (parent.open ? 1 : 0);
    }

    quint64& steps_;
    std::vector<Node> nodes_;
    QHash<NvItem*, int> close_;
    int root_ = -1;
    quint32 random_ = 2463534242u;
};

// ---- NvItem ----

QList<NvItem*> NvItem::subtree()
{
    // Children are pushed in reverse so the first child is popped first, which gives pre-order
    // without recursion.
    QList<NvItem*> out;
    QList<NvItem*> stack{this};
    while (!stack.isEmpty()) {
        NvItem* item = stack.takeLast();
        out.append(item);
        for (int i = item->children.size() - 1; i >= 0; --i)
            stack.append(item->children.at(i));
    }
    return out;
}

bool NvItem::addChild(NvItem* child)
{
    // The child must share this item's module, which must exist, and must not be in it yet. This
    // keeps an item from being inserted twice.
    if (!child || child->module != module || !module || module->contains(child))
        return false;
    // allItems stays in pre-order whatever the order of blocks in the file.
    if (!module->addChildItem(this, child))
        return false;
    children.append(child);
    child->parent = this;
    return true;
}

NvItem* NvItem::lastDescendant()
{
    NvItem* item = this;
    while (!item->children.isEmpty())
        item = item->children.last();
    return item;
}

void NvItem::collectPath(QList<NvItem*>& path)
{
    // The chain is built from this item up to the root and prepended, so it ends root first, this
    // item last.
    QList<NvItem*> chain;
    for (NvItem* item = this; item; item = item->parent)
        chain.prepend(item);
    path.append(chain);
}

QList<QByteArray> NvItem::pathNames()
{
    QList<NvItem*> path;
    collectPath(path);
    QList<QByteArray> names;
    // A missing module gives an empty first name, so the path keeps one leading name per level
    // either way.
    names.append(module ? module->name : QByteArray());
    for (NvItem* item : path)
        names.append(item->name);
    return names;
}

int NvItem::assignIndex(int next)
{
    // Indices are consecutive in pre-order, and the next free index is returned so siblings and
    // later roots continue from it.
    for (NvItem* item : subtree())
        item->index = next++;
    return next;
}

// An example from start 0: a CHAR sits at 0, so running becomes 1. A SHORT aligns to 2, so running
// becomes 4. A LONG sits at 4, so running becomes 8. A CHAR sits at 8, so running becomes 9. A
// root then gets size (9 + 3) & ~3 = 12. Non-scalar items take the running offset but add no
// bytes.
int NvItem::layout(int start)
{
    // Pre-order is the layout order: each item continues where the
    // previous one in pre-order ended.
    int running = start;
    for (NvItem* item : subtree()) {
        if (item->type == NvTypeShort)
            running = (running + 1) & ~1;
        else if (item->type == NvTypeLong)
            running = (running + 3) & ~3;
        item->offset = running;
        running += ownBytes(item->type);
    }
    // Called on a non-root, layout returns the unpadded end and leaves size alone; only a root
    // sets size, rounded up to 4.
    if (parent)
        return running;
    size = (running + 3) & ~3;
    return size;
}

// Bytes are written low first, as many as the scalar's width, at each item's offset. The buffer
// must hold the root's laid-out size.
void NvItem::writeValues(uchar* data)
{
    for (NvItem* item : subtree()) {
        const int width = ownBytes(item->type);
        for (int i = 0; i < width; ++i)
            data[item->offset + i] = uchar(item->value >> (8 * i));
    }
}

void NvItem::readValues(const char* data)
{
    for (NvItem* item : subtree()) {
        const int width = ownBytes(item->type);
        for (int i = 0; i < width; ++i) {
            const quint32 mask = 0xFFu << (8 * i);
            // Only the bytes within the width are replaced, and higher bits stay. For example, a
            // CHAR holding 0x1234 that reads 0x56 becomes 0x1256.
            item->value = (item->value & ~mask) | (quint32(uchar(data[item->offset + i])) << (8 * i));
        }
    }
}

bool NvItem::indexScalars(QList<QByteArray>& paths, QHash<QByteArray, NvItem*>& index)
{
    for (NvItem* item : subtree()) {
        if (!isScalar(item->type))
            continue;
        // The key is the module name and the item names joined with backslashes. A repeated path
        // is listed again in paths, while index keeps only the last item inserted under it.
        const QByteArray path = joinWithBackslash(item->pathNames());
        paths.append(path);
        index.insert(path, item);
    }
    return true;
}

// ---- NvModule ----

NvModule::NvModule(const Logger& logger) : logger(logger), order_(new NvItemOrder(orderSteps_)) {}

NvModule::~NvModule()
{
    // The module owns every item of every tree, so all of them are deleted through the full
    // pre-order list.
    qDeleteAll(allItems());
}

bool NvModule::addItem(NvItem* item)
{
    // `items` holds only the top-level items, while itemSet and the order hold every item of the
    // module.
    if (itemSet.contains(item))
        return false;
    itemSet.insert(item);
    order_->append(item);
    stale_ = true;
    items.append(item);
    return true;
}

bool NvModule::addChildItem(NvItem* parent, NvItem* child)
{
    if (itemSet.contains(child) || !itemSet.contains(parent))
        return false;
    order_->appendChild(parent, child);
    itemSet.insert(child);
    stale_ = true;
    return true;
}

const QList<NvItem*>& NvModule::allItems() const
{
    // Listed once all blocks are in, not once per block.
    if (stale_) {
        listed_ = order_->list();
        stale_ = false;
    }
    return listed_;
}

int NvModule::itemCount() const
{
    return order_->size();
}

NvItem* NvModule::itemAt(int position) const
{
    return order_->at(position);
}

// Only top-level items are searched, and the first one with the id wins.
NvItem* NvModule::findItem(int id) const
{
    for (NvItem* item : items)
        if (item->id == quint32(id))
            return item;
    return nullptr;
}

void NvModule::numberItems()
{
    int next = 0;
    // Numbering continues from one root to the next, so indices run across the whole module in
    // pre-order.
    for (NvItem* item : items)
        next = item->assignIndex(next);
}

void NvModule::layoutItems()
{
    // Each root is laid out from 0, so offsets are relative to that root's own data.
    for (NvItem* item : items)
        item->layout(0);
}

void NvModule::writeItems(uchar* data)
{
    for (NvItem* item : items) {
        // Each record is a u16 id and a u16 size, low byte first, followed by the size bytes at
        // the offsets last laid out.
        data[0] = uchar(item->id);
        data[1] = uchar(item->id >> 8);
        data[2] = uchar(item->size);
        data[3] = uchar(item->size >> 8);
        item->writeValues(data + 4);
        data += 4 + item->size;
    }
}

int NvModule::binSize() const
{
    int total = 0;
    // Each root costs its 4-byte head plus its laid-out size.
    for (NvItem* item : items)
        total += item->size + 4;
    return total;
}

// ---- NvProject ----

NvProject::NvProject(const Logger& logger) : logger(logger) {}

NvProject::~NvProject()
{
    clear();
}

void NvProject::clear()
{
    qDeleteAll(modules);
    modules.clear();
    moduleIndex_.clear();
}

NvItem* NvProject::findItem(int id) const
{
    for (NvModule* module : modules)
        if (NvItem* item = module->findItem(id))
            return item;
    return nullptr;
}

NvModule* NvProject::findModule(const QByteArray& name) const
{
    return moduleIndex_.find(name, nullptr);
}

int NvProject::binSize() const
{
    // The 12 bytes are the 4-byte time stamp and the 8 end bytes.
    int total = 12;
    for (NvModule* module : modules)
        total += module->binSize();
    return total;
}

bool NvProject::writeNvBin(QByteArray& out)
{
    // The image head has 16 bits for id and size, and the id 0xFFFF ends
    // the image: such items would corrupt everything after them.
    qint64 total = 12;
    for (NvModule* module : modules) {
        for (NvItem* item : module->items) {
            if (item->id >= 0xFFFF) {
                const QByteArray path = joinWithBackslash(item->pathNames());
                logger.error("nvid %u of %s can not be stored in nv.bin", item->id, path.constData());
                return false;
            }
            if (item->size > 0xFFFF) {
                logger.error("nvid %u size %d too large for nv.bin", item->id, item->size);
                return false;
            }
            total += 4 + item->size;
        }
    }
    if (total > kMaxInputFileSize) {
        logger.error("nv.bin too large");
        return false;
    }

    // The buffer starts zeroed, because writeValues writes only scalar bytes; alignment gaps and
    // padding stay 0.
    out = QByteArray(int(total), '\0');
    uchar* data = reinterpret_cast<uchar*>(out.data());
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    for (int i = 0; i < 4; ++i)
        data[i] = uchar(now >> (8 * i));
    uchar* at = data + 4;
    for (NvModule* module : modules) {
        module->writeItems(at);
        at += module->binSize();
    }
    // The eight 0xFF bytes begin with a head whose id reads as 0xFFFF, which NvBinImage takes as
    // the end marker.
    std::fill(at, at + 8, uchar(0xFF));
    return true;
}

bool NvProject::saveNvBin(const QString& path, OutputFileSet* files)
{
    QByteArray image;
    if (!writeNvBin(image))
        return false;
    OutputFileSet own(logger);
    OutputFile& out = (files ? *files : own).output(path, OutputFileSet::Kind::Named);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", path.toUtf8().constData(),
                     errorCause(out.error()).constData());
        return false;
    }
    out.write(image);
    // With the caller's set, the file waits for the caller's commit; otherwise it is committed
    // here.
    return files || own.commit();
}

void NvProject::buildScalarIndex(QList<QByteArray>& paths, QHash<QByteArray, NvItem*>& index)
{
    for (NvModule* module : modules)
        for (NvItem* item : module->items)
            item->indexScalars(paths, index);
}

bool NvProject::dumpNvValues(const QString& path, OutputFileSet* files)
{
    OutputFileSet own(logger);
    OutputFile& out = (files ? *files : own).output(path, OutputFileSet::Kind::Named);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    // Layout comes first so the offsets printed in the comments are current.
    for (NvModule* module : modules)
        module->layoutItems();
    QList<QByteArray> paths;
    QHash<QByteArray, NvItem*> index;
    buildScalarIndex(paths, index);
    // paths keeps every scalar in project pre-order, so the output follows the project. A repeated
    // path prints the value of the item the index kept.
    for (const QByteArray& itemPath : paths) {
        const NvItem* item = index.value(itemPath);
        out.write(itemPath + formatByteArray("=0x%x // nvid/%u offset/%d type/%d\n", item->value, item->id,
                                             item->offset, item->type));
    }
    return files || own.commit();
}

bool NvProject::writeDiff(NvProject& other, const QString& path, bool diffOnly, OutputFileSet* files)
{
    OutputFileSet own(logger);
    // A name the command gives (nvprjdiff's old.nv and new.nv), never one
    // of the inputs.
    OutputFile& out = (files ? *files : own).output(path, OutputFileSet::Kind::Picked);
    if (!out.open()) {
        logger.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(out.error()).constData());
        return false;
    }
    QList<QByteArray> paths, otherPaths;
    QHash<QByteArray, NvItem*> index, otherIndex;
    buildScalarIndex(paths, index);
    other.buildScalarIndex(otherPaths, otherIndex);
    // Only this project's paths are walked; paths found only in the other project appear in the
    // other project's file.
    for (const QByteArray& itemPath : paths) {
        const quint32 value = index.value(itemPath)->value;
        const NvItem* theirs = otherIndex.value(itemPath);
        if (!theirs) {
            if (!diffOnly)
                out.write(itemPath + formatByteArray("=0x%x\n", value));
        } else if (theirs->value != value) {
            out.write(itemPath + formatByteArray("=0x%x // 0x%x\n", value, theirs->value));
        }
    }
    return files || own.commit();
}

bool NvProject::applyNvValues(const QString& path)
{
    QHash<QByteArray, uint> values;
    QHash<QByteArray, int> lines;
    if (!loadNvValues(path, values, &lines))
        return false;
    QList<QByteArray> paths;
    QHash<QByteArray, NvItem*> index;
    buildScalarIndex(paths, index);
    // Sorted, so that the path named on a failure does not depend on hashing.
    QList<QByteArray> names = values.keys();
    std::sort(names.begin(), names.end());
    for (const QByteArray& name : names) {
        NvItem* item = index.value(name);
        if (!item) {
            logger.error("%s: %s names no item of the project", filePlace(path, lines.value(name)).constData(),
                         shownField(fieldText(name)).constData());
            logger.error("%s not exist in nv prj", shownField(fieldText(name)).constData());
            return false;
        }
        // Kept whole: the image takes the low bytes, a dump shows it all.
        item->value = values.value(name);
        const QByteArray cut = nvValueCut(filePlace(path, lines.value(name)), item->type, name, item->value);
        if (!cut.isEmpty())
            logger.warning("%s", cut.constData());
    }
    return true;
}

bool NvProject::applyNvBin(const QString& path)
{
    NvBinImage image(logger);
    if (!image.load(path))
        return false;
    // Indexed once, as findItem answers: the first item of an id wins.
    QHash<quint32, NvItem*> byId;
    for (NvModule* module : modules)
        for (NvItem* item : module->items)
            if (!byId.contains(item->id))
                byId.insert(item->id, item);
    for (int id : image.itemIds()) {
        const QByteArray data = image.itemData(id);
        NvItem* item = byId.value(quint32(id));
        if (!item) {
            logger.error("%s: nv item 0x%x: no item of the project has this id", utf8(path).constData(), id);
            logger.error("nvid %d not exists in project", id);
            return false;
        }
        // The sizes must match, because readValues reads at offsets laid out for the project's
        // item.
        if (item->size != data.size()) {
            logger.error("%s: nv item 0x%x: %d bytes, the project's item holds %d", utf8(path).constData(), id,
                         data.size(), item->size);
            logger.error("nvid %d size %d mismatch, expect %d", id, data.size(), item->size);
            return false;
        }
        item->readValues(data.constData());
    }
    return true;
}
