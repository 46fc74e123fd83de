#pragma once

#include "FileIo.h"

#include <QStringList>

#include <vector>

// The reads of inputs into buffers of ours while one lives: each must lie
// as far past a 64-byte line of memory as its place in the input is past
// one, and one that starts off a line must end by the next.
class ReadPlaces
{
public:
    struct Read
    {
        quintptr to;
        qint64 n;
        qint64 at;
    };

    ReadPlaces()
    {
        reads().clear();
        setReadObserver(note);
    }
    ~ReadPlaces() { setReadObserver(nullptr); }
    ReadPlaces(const ReadPlaces&) = delete;
    ReadPlaces& operator=(const ReadPlaces&) = delete;

    const std::vector<Read>& all() const { return reads(); }

    // The reads placed otherwise, one line each; empty when none is.
    QStringList misplaced() const
    {
        QStringList out;
        for (const Read& r : reads()) {
            const quintptr past = r.to % kReadAlignment;
            const quintptr filePast = quintptr(r.at) % kReadAlignment;
            if (past != filePast || (filePast != 0 && quintptr(r.n) > kReadAlignment - filePast))
                out << QString("%1 bytes at %2 into %3 past a line").arg(r.n).arg(r.at).arg(past);
        }
        return out;
    }

private:
    static std::vector<Read>& reads()
    {
        static std::vector<Read> list;
        return list;
    }
    static void note(const char* to, qint64 n, qint64 at) { reads().push_back({quintptr(to), n, at}); }
};
