#pragma once

#include <QHash>
#include <QJSValue>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class QJSEngine;
class QTextStream;
class EvaluationWatchdog;

// Numeric attributes of a hardware description are ECMAScript expressions;
// names defined earlier in the description are global script variables.
// Needs a QCoreApplication to exist.
//
// Every script run has a time limit, so that a description with an endless
// loop in an expression fails instead of hanging the command.
//
// Compiling a script per attribute costs far more than the attribute, so
// plain arithmetic on numbers and on names defined with numbers is worked
// out here, with the script's own rules, and the definitions reach the
// engine together when something needs it. That holds only while no script
// with effects of its own has run: after the first one everything goes
// through the engine again.
class ExpressionEvaluator
{
public:
    static constexpr int kDefaultTimeLimitMs = 1000;

    ExpressionEvaluator();
    ~ExpressionEvaluator();
    ExpressionEvaluator(const ExpressionEvaluator&) = delete;
    ExpressionEvaluator& operator=(const ExpressionEvaluator&) = delete;

    // Defines `name` as the expression's value; the result gets its low 32
    // bits (ECMAScript ToInt32). False on a script error or past the limit.
    bool defineVariable(const QString& name, const QString& expression, quint32& result);
    // False only when the definition ran past the time limit (a setter
    // that an earlier expression put on the name can run code).
    bool defineNumber(const QString& name, quint32 value);
    bool evaluate(const QString& expression, quint32& result);
    // One "name: value" line per variable the description defined.
    void dumpVariables(QTextStream& out) const;

    // Whether the last call was stopped by the time limit.
    bool timedOut() const { return lastTimedOut; }
    int timeLimitMs() const { return limitMs; }
    void setTimeLimitMs(int ms);

private:
    enum class Shape { Worked, ForEngine, Foreign };

    bool assign(const QString& name, const QString& expression, quint32& result);
    // Works the expression out without the engine where it can; Foreign
    // when it is more than arithmetic.
    Shape work(const QString& expression, double& value) const;
    // A name that a definition may give and an expression may read: an
    // identifier, no reserved word, nothing the engine started with.
    bool plainName(const QString& name) const;
    // Records a definition that the engine gets on the next flush.
    void defer(const QString& name, double value);
    // Runs the deferred definitions; false past the time limit.
    bool flush() const;
    // The engine is about to run `name`'s definition or an expression.
    bool beforeEngine(Shape shape) const;
    void noteEngineValue(const QString& name);

    QJSEngine* engine;
    QJSValue global;
    QStringList startNames;
    // The start names and those the global object inherits.
    QHash<QString, bool> engineNames;
    // While true no script with effects of its own has run: every global
    // the description defined holds what `known` says, and EXP2 and exp2
    // are the start-up functions.
    mutable bool plain = true;
    // Names defined with a number, and that number.
    QHash<QString, double> known;
    // Definitions the engine has not run yet, in order, and where the
    // pending result variable sits among them.
    struct Deferred {
        QString name;
        double value;   // a whole number below 2^53
    };
    mutable QVector<Deferred> deferred;
    mutable int deferredResult = -1;
    std::unique_ptr<EvaluationWatchdog> watchdog;
    int limitMs = kDefaultTimeLimitMs;
    mutable bool lastTimedOut = false;
};
