#include "PacEditor.h"

#include <cmath>

namespace {

// Labels of the entries as read: room for 2^32 inserts between two before
// any relabelling, and for 2^31 entries below 2^63.
constexpr int kSpacingBits = 32;
constexpr int kLabelBits = 63;

} // namespace

PacEditor::PacEditor(const QList<PacFileEntry>& entries)
{
    nodes_.reserve(size_t(entries.size()) + 1);
    nodes_.push_back(Node());
    for (int i = 0; i < entries.size(); ++i) {
        const int node = int(nodes_.size());
        Node n;
        n.entry = entries.at(i);
        n.label = quint64(i + 1) << kSpacingBits;
        n.prev = node - 1;
        nodes_.push_back(n);
        nodes_[size_t(node - 1)].next = node;
        Holders& holders = holdersOf(entries.at(i).ID);
        holders.insert(holders.end(), node);
    }
}

PacEditor::Holders& PacEditor::holdersOf(const QString& id)
{
    const int slot = int(holders_.size());
    if (slots_.add(id, slot)) {
        holders_.emplace_back(Earlier{this});
        return holders_.back();
    }
    return holders_[size_t(slots_.find(id))];
}

int PacEditor::first(const QString& id) const
{
    const int slot = slots_.find(id, -1);
    if (slot < 0 || holders_[size_t(slot)].empty())
        return -1;
    return *holders_[size_t(slot)].begin();
}

const PacFileEntry* PacEditor::find(const QString& id) const
{
    const int node = first(id);
    return node < 0 ? nullptr : &nodes_[size_t(node)].entry;
}

bool PacEditor::remove(const QString& id)
{
    const int node = first(id);
    if (node < 0)
        return false;
    Holders& holders = holders_[size_t(slots_.find(id))];
    holders.erase(holders.begin());
    Node& n = nodes_[size_t(node)];
    nodes_[size_t(n.prev)].next = n.next;
    if (n.next >= 0)
        nodes_[size_t(n.next)].prev = n.prev;
    n.prev = n.next = -1;
    return true;
}

bool PacEditor::substitute(const PacEditor& ext, const QString& id)
{
    const PacFileEntry* from = ext.find(id);
    const int node = first(id);
    if (!from || node < 0)
        return false;
    // Same ID, so the entry keeps its place among the entries of its ID.
    const PacFileEntry copy = *from;
    nodes_[size_t(node)].entry = copy;
    return true;
}

bool PacEditor::copyBefore(const PacEditor& ext, const QString& extId, const QString& baseId)
{
    const PacFileEntry* from = ext.find(extId);
    const int before = first(baseId);
    if (!from || before < 0)
        return false;
    // Copied before the nodes grow: ext may be this editor.
    Node n;
    n.entry = *from;
    const int node = int(nodes_.size());
    nodes_.push_back(n);
    linkBefore(node, before);
    holdersOf(extId).insert(node);
    return true;
}

void PacEditor::linkBefore(int node, int before)
{
    // `before` holds an ID, so it is never the node in front of the list.
    if (nodes_[size_t(before)].label - nodes_[size_t(nodes_[size_t(before)].prev)].label < 2)
        relabel(before);
    Node& at = nodes_[size_t(before)];
    Node& prev = nodes_[size_t(at.prev)];
    Node& n = nodes_[size_t(node)];
    n.label = prev.label + (at.label - prev.label) / 2;
    n.prev = at.prev;
    n.next = before;
    prev.next = node;
    at.prev = node;
}

// Opens a gap in front of `around`: the labels of the smallest aligned
// range around it that is sparse enough are spread evenly over the range.
// A range of 2^i labels counts as sparse while it holds at most (4/3)^i
// entries, so that each relabelling pays for itself over the inserts that
// crowded the range, and an insert costs the log of the entries at most.
void PacEditor::relabel(int around)
{
    const quint64 label = nodes_[size_t(around)].label;
    int from = around;
    int to = around;
    quint64 count = 1;
    for (int bits = 1; bits < kLabelBits; ++bits) {
        const quint64 span = quint64(1) << bits;
        const quint64 low = label & ~(span - 1);
        const quint64 high = low + (span - 1);
        for (int p = nodes_[size_t(from)].prev; p >= 0 && nodes_[size_t(p)].label >= low;
             p = nodes_[size_t(p)].prev) {
            ++work_;
            from = p;
            ++count;
        }
        for (int q = nodes_[size_t(to)].next; q >= 0 && nodes_[size_t(q)].label <= high;
             q = nodes_[size_t(q)].next) {
            ++work_;
            to = q;
            ++count;
        }
        // The widest range is taken whatever it holds: ranges below have
        // room for all the entries a package and its --id values can make.
        const bool widest = bits == kLabelBits - 1;
        if ((!widest && double(count) > std::pow(4.0 / 3.0, bits)) || 2 * (count + 1) > span)
            continue;
        const quint64 step = span / (count + 1);
        quint64 next = low + step;
        for (int x = from;; x = nodes_[size_t(x)].next) {
            ++work_;
            nodes_[size_t(x)].label = next;
            next += step;
            if (x == to)
                break;
        }
        return;
    }
}

QList<PacFileEntry> PacEditor::entries() const
{
    QList<PacFileEntry> out;
    for (int x = nodes_.front().next; x >= 0; x = nodes_[size_t(x)].next)
        out.append(nodes_[size_t(x)].entry);
    return out;
}
