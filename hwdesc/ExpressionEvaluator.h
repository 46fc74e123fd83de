#pragma once

#include "Format.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <functional>
#include <memory>

class QTextStream;
class ScriptLink;

namespace scriptwire {
struct Reply;
}

// Numeric attributes of a hardware description are ECMAScript expressions;
// names defined earlier in the description are global script variables.
//
// Compiling a script per attribute costs far more than the attribute, so
// plain arithmetic on numbers and on names defined with numbers is worked
// out here, with the script's own rules, and the definitions reach the
// engine together when something needs it. That holds only while no script
// with effects of its own has run: after the first one everything goes
// through the engine again.
//
// The engine runs in the korvex-script helper beside the program, started
// when an expression first needs it: a script can exhaust memory or stack
// inside the engine's own functions, which no time limit interrupts, and
// that must end the helper rather than the command. Every engine run has a
// time limit, and all of them together a budget per evaluator (that is,
// per description): past either the run fails, and a helper that does not
// stop in time is killed. Once the helper has ended, every later call that
// needs it fails.
class ExpressionEvaluator
{
public:
    static constexpr int kDefaultTimeLimitMs = 1000;
    static constexpr int kDefaultBudgetMs = 10000;

    ExpressionEvaluator();
    ~ExpressionEvaluator();
    ExpressionEvaluator(const ExpressionEvaluator&) = delete;
    ExpressionEvaluator& operator=(const ExpressionEvaluator&) = delete;

    // Defines `name` as the expression's value; the result gets its low 32
    // bits (ECMAScript ToInt32). False on a script error, when the engine
    // could not answer (see fault()) or when the value does not fit 32 bits
    // (see misfit()).
    bool defineVariable(const QString& name, const QString& expression, quint32& result);
    // False only when the engine could not answer (a setter that an
    // earlier expression put on the name can run code).
    bool defineNumber(const QString& name, quint32 value);
    bool evaluate(const QString& expression, quint32& result);
    // One "name: value" line per variable the description defined, in the
    // engine's order, with the engine's text of each value. False when a
    // value's text could not be had (see fault()); the lines before it are
    // written.
    bool dumpVariables(QTextStream& out) const;

    // Why the last call failed when the engine could not answer it (time
    // limit, budget, the helper's end); empty after a success or a script
    // error.
    QString fault() const { return lastFault; }
    // The engine's own words on why the last call's script failed (its
    // error, such as "SyntaxError: ..."); empty after a success or a fault.
    QString scriptError() const { return lastScriptError; }
    // A value leaves the evaluator only when its whole part lies from
    // -2^31 (the -1 and ~0 of masks) to 2^32 - 1: past that its low 32 bits
    // would be some other number, and a value that is no number would be 0.
    // Why the last call failed on its value: OutOfRange or NoNumber; Good
    // after any other outcome. The name is defined all the same, as the
    // engine keeps what a failed statement did.
    NumberRead misfit() const { return lastMisfit; }
    // Whether the last call was stopped by the time limit or the budget.
    bool timedOut() const { return lastTimedOut; }
    int timeLimitMs() const { return limitMs; }
    void setTimeLimitMs(int ms);
    int budgetMs() const { return budget; }
    void setBudgetMs(int ms);

    // Where an evaluator that starts its engine from now on finds it: the
    // helper program (by default korvex-script in the program's own
    // folder), or, when a factory is set, a link the factory makes (such as
    // makeInProcessScriptLink, for tests and fuzz targets). An empty
    // program and an empty factory restore the default.
    static void setScriptHelper(const QString& program);
    static void setScriptLinkFactory(std::function<std::unique_ptr<ScriptLink>()> factory);
    static QString scriptHelper();
    // The names the engine's global object has or inherits when it starts;
    // the evaluator leaves definitions of these to the engine.
    static const QStringList& engineGlobalNames();

private:
    enum class Shape { Worked, ForEngine, Foreign };
    using Clock = std::chrono::steady_clock;

    bool assign(const QString& name, const QString& expression, quint32& result);
    // Works the expression out without the engine where it can; Foreign
    // when it is more than arithmetic.
    Shape work(const QString& expression, double& value) const;
    // A name that a definition may give and an expression may read: an
    // identifier, no reserved word, nothing the engine started with.
    bool plainName(const QString& name) const;
    // Records a definition that the engine gets on the next flush.
    void defer(const QString& name, double value);
    // Runs the deferred definitions; false when the engine could not.
    bool flush() const;
    // The engine is about to run `name`'s definition or an expression.
    bool beforeEngine(Shape shape) const;
    // The dump of an evaluator whose definitions never reached an engine.
    void dumpDeferred(QTextStream& out) const;

    // The engine, started on first need; false (with the fault set) when it
    // can't be had.
    bool engineReady() const;
    // The time limit the next run gets: the evaluator's limit, or what is
    // left of the budget; 0 with the fault set when nothing is left.
    quint32 runLimit() const;
    // Sends `frame` and reads replies up to the Result; each Line goes to
    // `line`. False when the engine could not answer (fault set); a Result
    // that says Late sets the fault too.
    bool exchange(const QByteArray& frame, quint32 limit, scriptwire::Reply& reply,
                  const std::function<void(const QString&, const QString&)>& line = {}) const;
    // The engine is gone for good, for this reason.
    void lose(const QString& why) const;
    // A run was stopped: at its own limit, or at the end of the budget.
    void setLate(bool cutByBudget) const;

    // Names defined with a number, and that number.
    QHash<QString, double> known;
    // While true no script with effects of its own has run: every global
    // the description defined holds what `known` says, and EXP2 and exp2
    // are the start-up functions.
    mutable bool plain = true;
    // Definitions the engine has not run yet, in order, and where the
    // pending result variable sits among them.
    struct Deferred {
        QString name;
        double value;   // a whole number below 2^53
    };
    mutable QVector<Deferred> deferred;
    mutable int deferredResult = -1;

    mutable std::unique_ptr<ScriptLink> link;
    // Set once the engine has ended or could not start: why.
    mutable QString lostReason;
    mutable Clock::duration spent {};
    int limitMs = kDefaultTimeLimitMs;
    int budget = kDefaultBudgetMs;
    mutable bool lastTimedOut = false;
    mutable QString lastFault;
    QString lastScriptError;
    NumberRead lastMisfit = NumberRead::Good;
};
