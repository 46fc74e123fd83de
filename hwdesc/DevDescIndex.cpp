/*
 * Indexes modules, archives and each entity's children by a case-folded name key, so a lookup
 * returns the first case-insensitive match in list order without scanning the whole list.
 * Ranked<T> keeps the candidates of each key ordered by their original rank, and maps each entity
 * back to its rank and key. Children adds a Fenwick tree of departed ranks, so an original rank
 * can be turned into the child's current index. Children tables and register-size counts are built
 * on first request. After that they stay correct only if the caller reports every change through
 * rename, replaced, removed, registerReplaced or drop.
 */
#include "DevDescIndex.h"

#include "DevDescEntity.h"

#include <algorithm>

QString foldedNameKey(const QString& name)
{
    // Case-insensitive comparison folds each code point on its own; so does
    // this, keeping one key unit per unit of the name.
    QString key = name;
    QChar* d = key.data();
    for (int i = 0; i < key.size(); ++i) {
        const ushort u = d[i].unicode();
        // ASCII letters fold by adding 32, so 'A' (0x41) becomes 'a' (0x61); other ASCII units
        // pass through unchanged.
        if (u < 0x80) {
            if (u >= 'A' && u <= 'Z')
                d[i] = QChar(ushort(u + 32));
        } else if (QChar::isHighSurrogate(u) && i + 1 < key.size() && QChar::isLowSurrogate(d[i + 1].unicode())) {
            // The comparison keeps the high unit and folds the whole code
            // point at the low one; equal pairs there give equal units here.
            const uint folded = QChar::toCaseFolded(QChar::surrogateToUcs4(u, d[i + 1].unicode()));
            d[i + 1] = QChar(ushort(folded & 0xFFFF));
            ++i;
        } else {
            d[i] = QChar(ushort(QChar::toCaseFolded(uint(u))));
        }
    }
    return key;
}

template <class T>
void DevDescNameIndex::Ranked<T>::add(T* e, int rank)
{
    const QString key = foldedNameKey(e->name);
    // The inner std::map is ordered by rank, so the candidates of one key iterate in list order.
    byKey[key].emplace(rank, e);
    placeOf.insert(e, {rank, key});
}

template <class T>
int DevDescNameIndex::Ranked<T>::remove(T* e)
{
    const auto slot = placeOf.constFind(e);
    if (slot == placeOf.constEnd())
        return -1;
    // Rank and key are read before either erase, because slot is invalidated once placeOf.erase
    // runs.
    const int rank = slot->rank;
    const auto list = byKey.find(slot->key);
    list->erase(rank);
    // Dropping an empty candidate map lets find miss on constFind instead of looping over nothing.
    if (list->empty())
        byKey.erase(list);
    placeOf.erase(slot);
    return rank;
}

template <class T>
T* DevDescNameIndex::Ranked<T>::find(const QString& name, quint64& work) const
{
    const auto list = byKey.constFind(foldedNameKey(name));
    if (list == byKey.constEnd())
        return nullptr;
    // Keys fold as the comparison does; the comparison has the last word.
    for (const auto& candidate : *list) {
        ++work;
        if (candidate.second->name.compare(name, Qt::CaseInsensitive) == 0)
            return candidate.second;
    }
    return nullptr;
}

// The children of one entity by name, and which of them have left, so that
// a child's rank gives its place: the rank less the children before it
// that left (a Fenwick tree over the ranks).
struct DevDescNameIndex::Children {
    Ranked<DevDescEntity> names;
    std::vector<int> left;

    // Sums the 1-based tree entries up to `rank`, counting departed ranks 0 to rank-1.
    int leftBefore(int rank) const
    {
        int sum = 0;
        for (int i = rank; i > 0; i -= i & -i)
            sum += left[size_t(i)];
        return sum;
    }
    // Marks `rank` at tree index rank+1. Example: with four children, leave(1) bumps left[2] and
    // left[4]; then leftBefore(3) sums left[3] and left[2] to 1, so rank 3 sits at position 2.
    void leave(int rank)
    {
        for (size_t i = size_t(rank) + 1; i < left.size(); i += i & -i)
            ++left[i];
    }
};

DevDescNameIndex::DevDescNameIndex(const QList<DevDescModule*>& moduleList,
                                   const QList<DevDescArchive*>& archiveList, quint64& work)
    : work(work)
{
    // The list index becomes the entity's rank.
    for (int i = 0; i < moduleList.size(); ++i)
        modules.add(moduleList.at(i), i);
    for (int i = 0; i < archiveList.size(); ++i)
        archives.add(archiveList.at(i), i);
    work += quint64(moduleList.size()) + quint64(archiveList.size());
}

DevDescNameIndex::~DevDescNameIndex() = default;

DevDescModule* DevDescNameIndex::module(const QString& name) const
{
    return modules.find(name, work);
}

DevDescArchive* DevDescNameIndex::archive(const QString& name) const
{
    return archives.find(name, work);
}

DevDescNameIndex::Children* DevDescNameIndex::childrenOf(const DevDescEntity* parent)
{
    // operator[] inserts a null pointer on the first request, which triggers a lazy build from the
    // parent's current children.
    std::unique_ptr<Children>& c = children[parent];
    if (!c) {
        c.reset(new Children);
        const QList<DevDescEntity*>& list = parent->children;
        for (int i = 0; i < list.size(); ++i)
            c->names.add(list.at(i), i);
        // The tree has one extra slot because its indices start at 1.
        c->left.assign(size_t(list.size()) + 1, 0);
        work += quint64(list.size());
    }
    return c.get();
}

DevDescEntity* DevDescNameIndex::child(const DevDescEntity* parent, const QString& name)
{
    return childrenOf(parent)->names.find(name, work);
}

int DevDescNameIndex::position(const DevDescEntity* parent, const DevDescEntity* child)
{
    const Children* c = childrenOf(parent);
    const int rank = c->names.rank(child);
    return rank < 0 ? -1 : rank - c->leftBefore(rank);
}

void DevDescNameIndex::rename(DevDescEntity* e, const QString& name)
{
    // Uses find rather than childrenOf, so no table is built here; a table built later will
    // already read the new name.
    const auto c = e->parent ? children.find(e->parent) : children.end();
    const int rank = c != children.end() ? c->second->names.remove(e) : -1;
    DevDescModule* module = e->toModule();
    const int moduleRank = module ? modules.remove(module) : -1;
    e->name = name;
    // Re-adding under the old rank keeps the entity's place while recomputing its key from the new
    // name.
    if (rank >= 0)
        c->second->names.add(e, rank);
    if (moduleRank >= 0)
        modules.add(module, moduleRank);
}

void DevDescNameIndex::replaced(const DevDescEntity* parent, DevDescEntity* old, DevDescEntity* with)
{
    Children* c = childrenOf(parent);
    const int rank = c->names.remove(old);
    // `with` inherits old's rank, so order and positions are unchanged.
    if (rank >= 0)
        c->names.add(with, rank);
    drop(old);
}

void DevDescNameIndex::removed(const DevDescEntity* parent, DevDescEntity* child)
{
    Children* c = childrenOf(parent);
    const int rank = c->names.remove(child);
    // Later position() calls subtract this departure for every child ranked after it.
    if (rank >= 0)
        c->leave(rank);
    drop(child);
}

void DevDescNameIndex::drop(const DevDescEntity* e)
{
    children.erase(e);
    if (const DevDescModule* module = e->toModule())
        registerSizes.erase(module);
}

quint32 DevDescNameIndex::holeUnit(const DevDescModule* module)
{
    const auto it = registerSizes.find(module);
    if (it == registerSizes.end()) {
        std::map<quint32, int>& sizes = registerSizes[module];
        for (const DevDescEntity* child : module->children) {
            if (child->toReg())
                ++sizes[child->size];
        }
        work += quint64(module->children.size());
        // The second call finds the counts just built.
        return holeUnit(module);
    }
    // The narrowest register, as ::holeUnit finds it, from 4.
    return it->second.empty() ? 4 : std::min(4u, it->second.begin()->first);
}

void DevDescNameIndex::registerReplaced(const DevDescModule* module, quint32 size)
{
    const auto it = registerSizes.find(module);
    if (it == registerSizes.end())
        return;
    const auto count = it->second.find(size);
    // A size whose count reaches zero is erased, so begin() stays the narrowest size still
    // present.
    if (count != it->second.end() && --count->second == 0)
        it->second.erase(count);
}
