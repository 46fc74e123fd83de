// DevDescModel, its core: look-ups by name and path, removal, and the
// reader's index. Reading, tweaks, dumps, headers and SVD output are in the
// other DevDesc*.cpp files.

#include "DevDescModel.h"

#include "DevDescIndex.h"
#include "ExpressionEvaluator.h"

#include <QSet>
#include <QTextStream>

#include <algorithm>

// The evaluator and the root archive are made here and freed in the destructor. The copy
// constructor and assignment are deleted, so only one model ever frees them.
DevDescModel::DevDescModel(const Logger& logger)
    : logger(logger), evaluator(new ExpressionEvaluator), root(new DevDescArchive)
{
}

DevDescModel::~DevDescModel()
{
    delete evaluator;
    delete root;
}

namespace {

// Scans the list in order and returns the first entity whose name matches ignoring case, so "Uart"
// finds "UART". Returns null on an empty list or when nothing matches.
template <class T>
T* findByName(const QList<T*>& list, const QString& name)
{
    for (T* e : list) {
        if (e->name.compare(name, Qt::CaseInsensitive) == 0)
            return e;
    }
    return nullptr;
}

} // namespace

DevDescArchive* DevDescModel::findArchive(const QString& archiveName) const
{
    // The name index exists only while a tweak runs. At any other time this is a linear scan of
    // the list, with the same case-blind match.
    return names ? names->archive(archiveName) : findByName(archives, archiveName);
}

DevDescModule* DevDescModel::findModule(const QString& moduleName) const
{
    return names ? names->module(moduleName) : findByName(modules, moduleName);
}

DevDescEnum* DevDescModel::findEnum(const QString& enumName) const
{
    // Enums have no index branch: they are always found by a scan of the list.
    return findByName(enums, enumName);
}

// Compares module pointers, so a null argument returns the instances whose module finish has
// cleared.
QList<DevDescInstance*> DevDescModel::instancesOf(const DevDescModule* module) const
{
    QList<DevDescInstance*> result;
    for (DevDescInstance* instance : instances) {
        if (instance->module == module)
            result.append(instance);
    }
    return result;
}

// Without the index, everything after the module name goes to the module's own findByPath. With
// the index, each name steps one child down through names->child and stops at the first miss. For
// example, ["UART","CTRL","EN"] goes module UART, then child CTRL, then child EN. A one-element
// path returns the module itself.
DevDescEntity* DevDescModel::findByPath(const QStringList& path) const
{
    if (path.isEmpty())
        return nullptr;
    DevDescModule* module = findModule(path.first());
    // A missing module gives null whether or not the index exists.
    if (!module || !names)
        return module ? module->findByPath(path.mid(1)) : nullptr;
    DevDescEntity* e = module;
    for (int i = 1; e && i < path.size(); ++i)
        e = names->child(e, path.at(i));
    return e;
}

// Replays the walk of findByPath one name at a time to name the first step that fails. When every
// step resolves, it reports that the entity the path reaches can't be removed.
QString DevDescModel::pathProblem(const QStringList& path, bool removal) const
{
    // With an empty path, path.value(0) is an empty string, so the message quotes nothing.
    DevDescModule* module = path.isEmpty() ? nullptr : findModule(path.first());
    if (!module)
        return QString("\"%1\" names no module").arg(path.value(0));
    if (removal && path.size() < 2)
        return QString("%1 is a module: only what a module holds can be removed").arg(module->name);
    DevDescEntity* e = module;
    for (int i = 1; i < path.size(); ++i) {
        // Without the index, each single name goes to findByPath as a one-element list, so a
        // failure can be pinned to that step.
        DevDescEntity* next = names ? names->child(e, path.at(i)) : e->findByPath({path.at(i)});
        if (!next)
            return QString("%1 holds nothing named \"%2\"").arg(entityText(e), path.at(i));
        e = next;
    }
    return QString("%1 can't be removed").arg(entityText(e));
}

// A batch of one. finish runs even when nothing was taken: the batch is then empty, and finish
// only rebuilds the reader's index, if any.
bool DevDescModel::removeByPath(const QStringList& path)
{
    Removals removals;
    const bool removed = removeByPath(path, removals);
    finish(removals);
    return removed;
}

// The batch form lets a tweak take many subtrees and pay for finish's walks once.
bool DevDescModel::removeByPath(const QStringList& path, Removals& removals)
{
    if (path.size() < 2)
        return false;
    DevDescModule* module = findModule(path.first());
    if (!module)
        return false;
    // The subtree is only unlinked here. forget queues it, and it is destroyed in finish.
    DevDescEntity* taken = names ? takeIndexed(module, path.mid(1), removals) : module->takeByPath(path.mid(1));
    if (!taken)
        return false;
    forget(taken, removals);
    return true;
}

// registerAt keeps a position in the vector, not a pointer, because push_back may move the
// elements. A returned reference stays valid only until a later call adds a register.
DevDescModel::Removals::Register& DevDescModel::Removals::of(DevDescReg* reg)
{
    auto at = registerAt.constFind(reg);
    if (at == registerAt.constEnd()) {
        at = registerAt.insert(reg, int(registers.size()));
        registers.push_back({reg});
    }
    return registers[size_t(at.value())];
}

DevDescEntity* DevDescModel::indexedChild(DevDescEntity* owner, const QString& childName, Removals& removals)
{
    DevDescEntity* found = names->child(owner, childName);
    // A register's bit holes are made again once, at the end, not after
    // each field it loses: they are nameless, so only the empty name could
    // find the holes of then, or one named by a rename of an old hole.
    DevDescReg* reg = owner->toReg();
    // The holes are remade only if this register has stale holes and the look-up could land on
    // one: the empty name, or a name that currently finds a bit hole. After that the look-up runs
    // again, so the answer is the one eager remaking would give.
    const auto at = reg ? removals.registerAt.constFind(reg) : removals.registerAt.constEnd();
    if (at != removals.registerAt.constEnd() && removals.registers[size_t(at.value())].holesStale
        && (childName.isEmpty() || (found && found->toBitHole()))) {
        remakeBitHoles(removals.registers[size_t(at.value())]);
        found = names->child(owner, childName);
    }
    return found;
}

void DevDescModel::remakeBitHoles(Removals::Register& r)
{
    // The bit holes go: nothing may find them through the index.
    if (names) {
        // The old holes leave the index before normalizeBitFields replaces them.
        for (const DevDescEntity* child : r.reg->children) {
            if (child->toBitHole())
                names->drop(child);
        }
    }
    r.reg->normalizeBitFields();
    // With no field left, hasBitFields is what the one field before the
    // last removal gave it.
    if (r.fieldsTaken >= 2 && !r.reg->containsBitField())
        r.reg->hasBitFields = quint64(r.lastField->msb) - r.lastField->lsb + 1 != quint64(r.reg->size) * 8;
    if (names)
        names->drop(r.reg);
    r.holesStale = false;
    // Counts the register's children for the cost that lookupWork reports.
    work += quint64(r.reg->children.size());
}

DevDescEntity* DevDescModel::takeIndexed(DevDescModule* module, const QStringList& rest, Removals& removals)
{
    // As DevDescEntity::takeByPath does it, each step by name through the
    // index, and a child's place from it.
    if (rest.isEmpty())
        return nullptr;
    DevDescEntity* owner = module;
    // Resolves every name but the last to reach the owner. Each step can trigger a hole remake,
    // through indexedChild.
    for (int i = 0; owner && i + 1 < rest.size(); ++i)
        owner = indexedChild(owner, rest.at(i), removals);
    DevDescEntity* found = owner ? indexedChild(owner, rest.last(), removals) : nullptr;
    if (!found)
        return nullptr;
    int index = names->position(owner, found);
    // Taking something out of an array takes out the whole array from its owner. For example, in
    // [UART, FIFO, DATA] where FIFO is an array of DATA, the owner becomes UART and the index
    // becomes FIFO's place. The climb stops at the module.
    while (owner->toArray() && owner != module && owner->parent) {
        DevDescEntity* array = owner;
        owner = array->parent;
        index = names->position(owner, array);
    }
    // This covers an array that is still the owner, or a child the index can't place. Nothing is
    // taken then.
    if (owner->toArray() || index < 0)
        return nullptr;

    DevDescEntity* taken = owner->children.at(index);
    Q_ASSERT(names->position(owner, taken) == index);
    // A hole takes the child's slot in children, so the entries after it keep their positions. The
    // hole's unit comes from the module, or 4 when there is no module above.
    if (leavesHole(taken)) {
        const DevDescModule* unitModule = owner->toModule() ? owner->toModule() : owner->parentModule();
        DevDescHole* hole = holeInPlaceOf(owner, taken, unitModule ? names->holeUnit(unitModule) : 4);
        owner->children[index] = hole;
        names->replaced(owner, taken, hole);
        // A module that loses a direct register reports that register's size to the index.
        if (owner->toModule() && taken->toReg())
            names->registerReplaced(owner->toModule(), taken->size);
        return taken;
    }
    owner->children.removeAt(index);
    names->removed(owner, taken);
    // Removing a field outright leaves its register's bit holes out of date. They are rebuilt
    // lazily in indexedChild or in finish, and the last field taken is kept for hasBitFields.
    if (taken->toBitField() && owner->toReg()) {
        Removals::Register& r = removals.of(owner->toReg());
        ++r.fieldsTaken;
        r.lastField = taken->toBitField();
        r.holesStale = true;
    }
    return taken;
}

QString DevDescModel::foldedKey(const QString& name)
{
    return foldedNameKey(name);
}

// Resets the three name indexes and the enum-entry cache, then re-adds each listed archive, module
// and enum in list order. This way find's first match is the list's first match. The open stack is
// left untouched.
void DevDescModel::ReaderIndex::build(const DevDescModel& model)
{
    // The elements being read stay open.
    archives = {};
    modules = {};
    enums = {};
    entriesByValue.clear();
    for (DevDescArchive* a : model.archives)
        archives.add(a);
    for (DevDescModule* m : model.modules)
        modules.add(m);
    for (DevDescEnum* e : model.enums)
        enums.add(e);
}

// On the first request for an enum, this builds its value-to-entry map. The first entry of each
// value wins, and a value with no entry gives null. work grows by the enum's child count once,
// plus one for every call.
const DevDescEnumEntry* DevDescModel::ReaderIndex::entryByValue(const DevDescEnum* e, quint32 value, quint64& work)
{
    // An enum is complete before a cut can name it.
    auto it = entriesByValue.find(e);
    if (it == entriesByValue.end()) {
        it = entriesByValue.insert(e, {});
        for (const DevDescEntity* child : e->children) {
            const DevDescEnumEntry* entry = child->toEnumEntry();
            if (entry && !it->contains(entry->value))
                it->insert(entry->value, entry);
        }
        work += quint64(e->children.size());
    }
    ++work;
    return it->value(value);
}

// Searches the open stack from the innermost entry. If parent now has fewer children than were
// counted, its entry starts over, and its field notes are cleared with it. The entry then counts
// only the children added since the last call: it sums their sizes and keeps the first child of
// each exact name. Returns null when parent is not being read.
DevDescModel::ReaderIndex::Open* DevDescModel::ReaderIndex::caughtUp(const DevDescEntity* parent)
{
    for (int i = open.size() - 1; i >= 0; --i) {
        Open& o = open[i];
        if (o.entity != parent)
            continue;
        const QList<DevDescEntity*>& children = parent->children;
        if (children.size() < o.counted)
            o = Open {parent};
        for (; o.counted < children.size(); ++o.counted) {
            DevDescEntity* child = children.at(o.counted);
            o.size += child->size;
            o.names.insert(child->name, o.names.value(child->name, child));
        }
        return &o;
    }
    return nullptr;
}

DevDescEntity* DevDescModel::childNamed(const DevDescEntity* parent, const QString& childName) const
{
    ReaderIndex::Open* o = readerIndex ? readerIndex->caughtUp(parent) : nullptr;
    // While parent is open, this is an exact-case hash look-up of the children read so far. At
    // other times it is the entity's own findChild.
    return o ? o->names.value(childName) : parent->findChild(childName);
}

quint32 DevDescModel::sizeSoFar(const DevDescEntity* parent) const
{
    ReaderIndex::Open* o = readerIndex ? readerIndex->caughtUp(parent) : nullptr;
    // The total size of the children so far, which is also the offset the next child gets.
    return o ? o->size : parent->childrenSize();
}

// Marks the subtree and every descendant as gone and drops each from the index. named is set if
// any of them is an enum, archive, module or instance, which forces finish's full walk.
void DevDescModel::forget(DevDescEntity* subtree, Removals& removals)
{
    removals.taken.append(subtree);
    QList<DevDescEntity*> entities = subtree->descendants();
    entities.prepend(subtree);
    for (const DevDescEntity* e : qAsConst(entities)) {
        removals.gone.insert(e);
        removals.named = removals.named || e->toEnum() || e->toArchive() || e->toModule() || e->toInstance();
        if (names)
            names->drop(e);
    }
    work += quint64(entities.size());
    // Any subtree taken from a register, a group as well as a field, gets its register noted, so
    // finish cleans that register's groups.
    if (subtree->parent && subtree->parent->toReg())
        removals.of(subtree->parent->toReg());
}

void DevDescModel::finish(Removals& removals)
{
    const QSet<const DevDescEntity*>& gone = removals.gone;
    // A bit group holds fields of its own register only: outside the
    // subtrees, only the groups beside what went can hold it. Each
    // register once, however many of its children went.
    for (Removals::Register& r : removals.registers) {
        // A register that went itself needs no cleanup.
        if (gone.contains(r.reg))
            continue;
        for (DevDescEntity* child : r.reg->children) {
            if (DevDescBitGroup* group = child->toBitGroup()) {
                QList<DevDescBitField*>& members = group->members;
                members.erase(std::remove_if(members.begin(), members.end(),
                                             [&](const DevDescBitField* f) { return gone.contains(f); }),
                              members.end());
                work += quint64(members.size());
            }
        }
        work += quint64(r.reg->children.size());
        // The holes may already have been remade by indexedChild, which clears holesStale.
        if (r.holesStale)
            remakeBitHoles(r);
    }
    auto prune = [&gone](auto& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&gone](const auto* e) { return gone.contains(e); }),
                   list.end());
    };
    // Enums, archives, modules and instances are listed and named by other
    // entities anywhere in the tree; subtrees without any (registers,
    // fields) need no walk over all of it.
    if (removals.named) {
        prune(enums);
        prune(archives);
        prune(modules);
        prune(instances);

        // What stays in the tree must not point into the subtrees either.
        const QList<DevDescEntity*> all = root->descendants();
        work += quint64(all.size());
        for (DevDescEntity* e : all) {
            if (DevDescBitGroup* group = e->toBitGroup()) {
                prune(group->members);
            } else if (DevDescBitField* field = e->toBitField()) {
                if (gone.contains(field->linkedEnum))
                    field->linkedEnum = nullptr;
            } else if (DevDescInstance* instance = e->toInstance()) {
                if (gone.contains(instance->module))
                    instance->module = nullptr;
            }
        }
        for (DevDescInstance* instance : instances) {
            if (gone.contains(instance->module))
                instance->module = nullptr;
        }
    }
    // Rebuilding drops any removed archive, module or enum from the reader's name indexes, and
    // clears the cached enum entries.
    if (readerIndex)
        readerIndex->build(*this);
    // Destroys the subtrees last, after every remaining reference to them has been dropped. The
    // batch is then reset, so a reused Removals starts empty.
    qDeleteAll(removals.taken);
    removals = Removals();
}

// Used for an element whose reading failed before it was appended to its parent.
void DevDescModel::discard(DevDescEntity* subtree)
{
    Removals removals;
    forget(subtree, removals);
    finish(removals);
}
