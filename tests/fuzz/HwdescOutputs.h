#pragma once

#include "FuzzSupport.h"

#include "DevDescModel.h"
#include "ExpressionEvaluator.h"
#include "ScriptProcess.h"

#include <QDomDocument>
#include <QFile>
#include <QTextStream>

namespace fuzz {

// Expressions run in the korvex-script helper the build made, as they do
// for hwcgen: a script that exhausts the engine's memory or time ends the
// helper, not the target (the engine in this process would be about 1.5
// times as fast on the description inputs, and no faster on tweaks). A
// helper that ends in none of the planned ways (a crash, deep recursion in
// the engine's own functions included, or a sanitizer's report in it)
// fails the target, though a user sees only the expression fail.
inline void startScriptEngine()
{
    startQt();
    ExpressionEvaluator::setScriptHelper(KORVEX_SCRIPT_HELPER);
    ScriptProcess::watchEndings([](ScriptProcess::Ending ending, const QString& how) {
        if (ending != ScriptProcess::Ending::Fault)
            return;
        fprintf(stderr, "fuzz: the script helper ended by a fault: %s\n", qPrintable(how));
        abort();
    });
}

// Everything hwcgen and hwsvdgen make from a loaded model: the dump, the C
// headers and the SVD file, which must be XML a reader takes.
inline void makeHwdescOutputs(DevDescModel& model)
{
    QString dump;
    QTextStream out(&dump);
    model.dumpModel(out);
    clearScratch("headers");
    model.generateHeaders(scratchPath("headers"));
    QFile::remove(scratchPath("chip.svd"));
    if (model.generateSvd(scratchPath("chip.svd"))) {
        QFile svd(scratchPath("chip.svd"));
        QDomDocument doc;
        if (!svd.open(QIODevice::ReadOnly) || !doc.setContent(&svd))
            __builtin_trap();
    }
}

} // namespace fuzz
