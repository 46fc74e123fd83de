#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class DevDescArchive;
class DevDescEntity;
class DevDescModule;

// Names that compare equal ignoring case (QString::compare with
// Qt::CaseInsensitive) have equal keys.
QString foldedNameKey(const QString& name);

// The lookups of a tweak: modules and archives by name, and the children of
// an entity by name, each ignoring case and giving the first match in list
// order, as a scan of the list would, and kept so while the tweak renames
// entities and removes them. Every name compared and every entity visited
// counts one in `work`.
class DevDescNameIndex
{
public:
    DevDescNameIndex(const QList<DevDescModule*>& modules, const QList<DevDescArchive*>& archives, quint64& work);
    ~DevDescNameIndex();
    DevDescNameIndex(const DevDescNameIndex&) = delete;
    DevDescNameIndex& operator=(const DevDescNameIndex&) = delete;

    DevDescModule* module(const QString& name) const;
    DevDescArchive* archive(const QString& name) const;
    DevDescEntity* child(const DevDescEntity* parent, const QString& name);
    // Where a child found through child() stands in its parent's children.
    int position(const DevDescEntity* parent, const DevDescEntity* child);

    // Sets the entity's name, keeping every lookup of it right.
    void rename(DevDescEntity* e, const QString& name);
    // `with` took the place of `old` among the children of `parent`.
    void replaced(const DevDescEntity* parent, DevDescEntity* old, DevDescEntity* with);
    // `child` left the children of `parent`, the others keeping their order.
    void removed(const DevDescEntity* parent, DevDescEntity* child);
    // The children of `e` changed otherwise, or `e` is destroyed.
    void drop(const DevDescEntity* e);

    // holeUnit of the module, kept as its direct registers are replaced.
    quint32 holeUnit(const DevDescModule* module);
    void registerReplaced(const DevDescModule* module, quint32 size);

private:
    // Entities of one list by name: the candidates of each key in list
    // order, each by the rank it had in the list.
    template <class T>
    class Ranked
    {
    public:
        void add(T* e, int rank);
        // Takes the entity out; its rank, or -1 when it was not in.
        int remove(T* e);
        T* find(const QString& name, quint64& work) const;
        int rank(const T* e) const { return placeOf.value(e, {-1, QString()}).rank; }

    private:
        struct Slot {
            int rank;
            QString key;
        };
        QHash<QString, std::map<int, T*>> byKey;
        QHash<const T*, Slot> placeOf;
    };

    struct Children;
    Children* childrenOf(const DevDescEntity* parent);

    quint64& work;
    Ranked<DevDescModule> modules;
    Ranked<DevDescArchive> archives;
    std::unordered_map<const DevDescEntity*, std::unique_ptr<Children>> children;
    // Of each module asked about: how many direct registers of each size.
    std::unordered_map<const DevDescModule*, std::map<quint32, int>> registerSizes;
};
