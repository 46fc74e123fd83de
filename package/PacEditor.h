#pragma once

#include "PacFile.h"

#include <set>
#include <vector>

// A package's entries by ID for a run of edits (one per --id of pacmerge,
// pacsubst, pacstrip): each finds and changes what PacFile's findFile,
// removeFile, substituteFile and copyFileBefore would, applied in turn, at
// a cost that does not grow with the entries. The entries are indexed once,
// each edit is noted against the index, and entries() gives the list with
// every edit made, in one pass.
class PacEditor
{
public:
    explicit PacEditor(const QList<PacFileEntry>& entries);
    PacEditor(const PacEditor&) = delete;
    PacEditor& operator=(const PacEditor&) = delete;

    // The first entry of `id` in the list as edited so far, or null.
    const PacFileEntry* find(const QString& id) const;
    bool has(const QString& id) const { return find(id) != nullptr; }

    // False, nothing changed, when an ID names no entry. `ext` may be this
    // editor.
    bool remove(const QString& id);
    bool substitute(const PacEditor& ext, const QString& id);
    bool copyBefore(const PacEditor& ext, const QString& extId, const QString& baseId);

    QList<PacFileEntry> entries() const;

    // IDs and places compared, and places moved, for the tests that keep
    // a run of edits in proportion to its size.
    quint64 work() const { return work_; }

private:
    struct Node {
        PacFileEntry entry;
        // Grows along the list, so that two places compare in one step;
        // an insert takes a label between its neighbours' (relabel).
        quint64 label = 0;
        int prev = -1;
        int next = -1;
    };
    // Orders an ID's entries by their place in the list.
    struct Earlier {
        const PacEditor* editor;
        bool operator()(int a, int b) const
        {
            ++editor->work_;
            return editor->nodes_[size_t(a)].label < editor->nodes_[size_t(b)].label;
        }
    };
    using Holders = std::set<int, Earlier>;

    int first(const QString& id) const;
    Holders& holdersOf(const QString& id);
    void linkBefore(int node, int before);
    void relabel(int around);

    mutable quint64 work_ = 0;
    // nodes_[0] stands before the first entry and is never removed.
    std::vector<Node> nodes_;
    // Each ID's entries in list order, the first one first.
    FirstIndex<QString, int> slots_{work_};
    std::vector<Holders> holders_;
};
