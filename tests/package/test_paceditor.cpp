#include "PacEditor.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

// PacFile's own edits, one scan each, are what a run of edits must give:
// the editor is checked against them, edit by edit.

namespace {

PacFileEntry entry(const QString& id, const QString& name)
{
    PacFileEntry e;
    e.ID = id;
    e.Name = name;
    e.content = name.toUtf8();
    return e;
}

QList<PacFileEntry> entries(const QStringList& ids, const QString& prefix)
{
    QList<PacFileEntry> out;
    for (int i = 0; i < ids.size(); ++i)
        out.append(entry(ids.at(i), prefix + QString::number(i)));
    return out;
}

// What identifies an entry in these tests.
QStringList shown(const QList<PacFileEntry>& list)
{
    QStringList out;
    for (const PacFileEntry& e : list)
        out << e.ID + ":" + e.Name;
    return out;
}

enum class Op { Remove, Substitute, CopyBefore, SubstituteSelf, CopyBeforeSelf };

struct Edit {
    Op op;
    QString id;        // removed, substituted, or copied
    QString baseId;    // of CopyBefore
};

QList<Edit> repeated(int n, const Edit& edit)
{
    QList<Edit> out;
    for (int i = 0; i < n; ++i)
        out.append(edit);
    return out;
}

// The edits through the editor and through PacFile beside it; false once
// they differ (told).
bool sameEdits(const QList<PacFileEntry>& base, const QList<PacFileEntry>& ext, const QList<Edit>& edits,
               quint64* work = nullptr)
{
    RecordingLogger r;
    PacFile oracle(r.logger);
    oracle.entries = base;
    PacFile from(r.logger);
    from.entries = ext;
    PacEditor editor(base);
    const PacEditor fromEditor(ext);
    for (int k = 0; k < edits.size(); ++k) {
        const Edit& e = edits.at(k);
        bool want = false;
        bool got = false;
        switch (e.op) {
        case Op::Remove:
            want = oracle.removeFile(e.id);
            got = editor.remove(e.id);
            break;
        case Op::Substitute:
            want = oracle.substituteFile(from, e.id);
            got = editor.substitute(fromEditor, e.id);
            break;
        case Op::CopyBefore:
            want = oracle.copyFileBefore(from, e.id, e.baseId);
            got = editor.copyBefore(fromEditor, e.id, e.baseId);
            break;
        case Op::SubstituteSelf:
            want = oracle.substituteFile(oracle, e.id);
            got = editor.substitute(editor, e.id);
            break;
        case Op::CopyBeforeSelf:
            want = oracle.copyFileBefore(oracle, e.id, e.baseId);
            got = editor.copyBefore(editor, e.id, e.baseId);
            break;
        }
        const QString found = editor.find(e.id) ? editor.find(e.id)->Name : QString();
        const QString first = oracle.findFile(e.id).Name;
        if (got != want || found != first) {
            ADD_FAILURE() << "edit " << k << " (" << int(e.op) << ") of \"" << e.id.toStdString() << "\": " << got
                          << ", the first of its ID " << found.toStdString() << "; one at a time: " << want << ", "
                          << first.toStdString();
            return false;
        }
    }
    if (work)
        *work = editor.work();
    const QList<PacFileEntry> edited = editor.entries();
    EXPECT_EQ(shown(edited), shown(oracle.entries));
    return shown(edited) == shown(oracle.entries);
}

} // namespace

TEST(PacEditor, EditsAsPacFilesEditsOneAtATime)
{
    // Few IDs, so that IDs repeat, edits meet the entries copied in before
    // them, and the package edits itself; the empty ID is one of them.
    const QStringList alphabet = {"A", "B", "C", "", "D"};
    std::mt19937 random(7);
    const auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int trial = 0; trial < 400; ++trial) {
        QStringList baseIds, extIds;
        for (int i = pick(8); i > 0; --i)
            baseIds << alphabet.at(pick(alphabet.size()));
        for (int i = pick(6); i > 0; --i)
            extIds << alphabet.at(pick(alphabet.size()));
        QList<Edit> edits;
        for (int i = 1 + pick(30); i > 0; --i)
            edits.append({Op(pick(5)), alphabet.at(pick(alphabet.size())), alphabet.at(pick(alphabet.size()))});
        if (!sameEdits(entries(baseIds, "b"), entries(extIds, "e"), edits))
            return;
    }
}

// Each edit finds its entries through the index and takes its place among
// the entries of its ID by comparing places, in a few steps each; a scan
// would take up to n steps for each of n edits. Inserts crowded in one
// spot relabel a range now and then, in a few steps an insert overall.
TEST(PacEditor, EditsCostInProportionToTheirNumber)
{
    const int n = 2000;
    QStringList numbered, same, ext;
    for (int i = 0; i < n; ++i) {
        numbered << QString("E%1").arg(i);
        same << "A";
        ext << QString("X%1").arg(i);
    }
    struct Case {
        const char* what;
        QStringList base;
        QStringList ext;
        std::function<QList<Edit>()> edits;
    };
    const Case cases[] = {
        {"each entry substituted, from the last", numbered, numbered,
         [&] {
             QList<Edit> out;
             for (int i = n - 1; i >= 0; --i)
                 out.append({Op::Substitute, numbered.at(i), {}});
             return out;
         }},
        {"every other entry removed, from the last", numbered, {},
         [&] {
             QList<Edit> out;
             for (int i = n - 1; i >= 0; i -= 2)
                 out.append({Op::Remove, numbered.at(i), {}});
             return out;
         }},
        {"one ID held n times removed n times", same, {},
         [&] { return repeated(n, {Op::Remove, "A", {}}); }},
        {"each ext entry before its base entry, from the last", numbered, ext,
         [&] {
             QList<Edit> out;
             for (int i = n - 1; i >= 0; --i)
                 out.append({Op::CopyBefore, ext.at(i), numbered.at(i)});
             return out;
         }},
        {"n copies before the first entry", numbered, ext,
         [&] { return repeated(n, {Op::CopyBefore, "X7", "E0"}); }},
        {"n copies, each before the one copied last", numbered, ext,
         [&] {
             QList<Edit> out{{Op::CopyBefore, "X7", "E5"}};
             for (int i = 1; i < n; ++i)
                 out.append({Op::CopyBefore, "X7", "X7"});
             return out;
         }},
        {"n copies into one gap in the middle", numbered, ext,
         [&] { return repeated(n, {Op::CopyBefore, "X7", numbered.at(n / 2)}); }},
        // Past 32 copies the gap is relabelled; every copy stays in its ID's
        // index, so each removal finds one until they are all gone.
        {"n copies into one gap, then their ID removed n + 1 times", numbered, ext,
         [&] {
             return repeated(n, {Op::CopyBefore, "X7", numbered.at(n / 2)}) +
                    repeated(n + 1, {Op::Remove, "X7", {}});
         }},
        {"copies of the package's own entries before its first", numbered, {},
         [&] {
             QList<Edit> out;
             for (int i = 0; i < n; ++i)
                 out.append({Op::CopyBeforeSelf, numbered.at(i), "E0"});
             return out;
         }},
        {"a copy in, the first of its ID out, in turn", numbered, ext,
         [&] {
             QList<Edit> out;
             for (int i = 0; i < n; ++i) {
                 out.append({Op::CopyBefore, "X7", numbered.at((i * 7) % n)});
                 if (i % 2)
                     out.append({Op::Remove, "X7", {}});
             }
             return out;
         }},
    };
    for (const Case& c : cases) {
        const QList<Edit> edits = c.edits();
        quint64 work = 0;
        EXPECT_TRUE(sameEdits(entries(c.base, "b"), entries(c.ext, "e"), edits, &work)) << c.what;
        EXPECT_LE(work, quint64(32 * (c.base.size() + edits.size()))) << c.what;
    }
}
