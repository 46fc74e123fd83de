#pragma once

#include "Logger.h"

#include <QString>

class OutputFileSet;

// Output files numbered from 0 after a base name and a point: "out.000",
// "out.001", ... with three digits, or "out.0", "out.1", ... with one. A
// reader joins the pieces from 0 up to the first gap, so a run that writes
// fewer pieces than an earlier one into the same name must not leave the
// earlier run's higher-numbered pieces behind.
class NumberedFiles
{
public:
    NumberedFiles(const QString& base, int digits) : base_(base), digits_(digits) {}

    QString name(int n) const;
    // The lowest-numbered existing piece above `after`, or an empty text.
    // Only names this pattern makes count ("out.7" is no piece of "%03d").
    // With `dir`, the folder that descriptor holds is listed, not the name.
    QString firstAbove(int after, int dir = -1) const;
    // Before `count` pieces are written: false, after saying which, when a
    // piece numbered `count` or higher exists; it is an earlier run's.
    bool checkNoLaterPiece(const Logger& log, int count, int dir = -1) const;
    // Before `count` pieces go into `set`: they are made beside the base
    // name (see OutputFileSet::beside), the folder is locked for the rest
    // of the run, so that another run's pieces never land between the check
    // and the renames, and checkNoLaterPiece holds. False after saying why.
    bool prepare(const Logger& log, OutputFileSet& set, int count) const;

private:
    QString base_;
    int digits_;
};
