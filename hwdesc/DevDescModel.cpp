// DevDescModel, its core: look-ups by name and path, removal, and the
// reader's index. Reading, tweaks, dumps, headers and SVD output are in the
// other DevDesc*.cpp files.

#include "DevDescModel.h"

#include "ExpressionEvaluator.h"

#include <QSet>
#include <QTextStream>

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
    return findByName(archives, archiveName);
}

DevDescModule* DevDescModel::findModule(const QString& moduleName) const
{
    return findByName(modules, moduleName);
}

DevDescEnum* DevDescModel::findEnum(const QString& enumName) const
{
    return findByName(enums, enumName);
}

QList<DevDescInstance*> DevDescModel::instancesOf(const DevDescModule* module) const
{
    QList<DevDescInstance*> result;
    for (DevDescInstance* instance : instances) {
        if (instance->module == module)
            result.append(instance);
    }
    return result;
}

DevDescEntity* DevDescModel::findByPath(const QStringList& path) const
{
    if (path.isEmpty())
        return nullptr;
    DevDescModule* module = findModule(path.first());
    return module ? module->findByPath(path.mid(1)) : nullptr;
}

bool DevDescModel::removeByPath(const QStringList& path)
{
    if (path.size() < 2)
        return false;
    DevDescModule* module = findModule(path.first());
    if (!module)
        return false;
    DevDescEntity* taken = module->takeByPath(path.mid(1));
    if (!taken)
        return false;
    discard(taken);
    return true;
}

QString DevDescModel::foldedKey(const QString& name)
{
    // Case-insensitive comparison folds each code point on its own; so does
    // this, keeping one key unit per unit of the name.
    QString key = name;
    QChar* d = key.data();
    for (int i = 0; i < key.size(); ++i) {
        const ushort u = d[i].unicode();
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

void DevDescModel::ReaderIndex::build(const DevDescModel& model)
{
    // The elements being read stay open.
    archives = {};
    modules = {};
    enums = {};
    for (DevDescArchive* a : model.archives)
        archives.add(a);
    for (DevDescModule* m : model.modules)
        modules.add(m);
    for (DevDescEnum* e : model.enums)
        enums.add(e);
}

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
    return o ? o->names.value(childName) : parent->findChild(childName);
}

quint32 DevDescModel::sizeSoFar(const DevDescEntity* parent) const
{
    ReaderIndex::Open* o = readerIndex ? readerIndex->caughtUp(parent) : nullptr;
    return o ? o->size : parent->childrenSize();
}

void DevDescModel::forget(DevDescEntity* subtree)
{
    QSet<const DevDescEntity*> gone;
    gone.insert(subtree);
    for (const DevDescEntity* e : subtree->descendants())
        gone.insert(e);
    auto prune = [&gone](auto& list) {
        for (int i = list.size() - 1; i >= 0; --i) {
            if (gone.contains(list.at(i)))
                list.removeAt(i);
        }
    };
    // A bit group holds fields of its own register only: outside the
    // subtree, only the groups beside it can hold what goes.
    if (subtree->parent) {
        for (DevDescEntity* sibling : subtree->parent->children) {
            if (DevDescBitGroup* group = sibling->toBitGroup())
                prune(group->members);
        }
    }
    // Enums, archives, modules and instances are listed and named by other
    // entities anywhere in the tree; a subtree without any (a register, a
    // field) needs no walk over all of it.
    bool named = false;
    for (const DevDescEntity* e : gone)
        named = named || e->toEnum() || e->toArchive() || e->toModule() || e->toInstance();
    if (named) {
        prune(enums);
        prune(archives);
        prune(modules);
        prune(instances);

        // What stays in the tree must not point into the subtree either.
        for (DevDescEntity* e : root->descendants()) {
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
    if (readerIndex)
        readerIndex->build(*this);
}

void DevDescModel::discard(DevDescEntity* subtree)
{
    forget(subtree);
    delete subtree;
}
