#pragma once

#include <QJSValue>
#include <QString>
#include <QStringList>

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
    bool assign(const QString& name, const QString& expression, quint32& result);

    QJSEngine* engine;
    QJSValue global;
    QStringList startNames;
    std::unique_ptr<EvaluationWatchdog> watchdog;
    int limitMs = kDefaultTimeLimitMs;
    mutable bool lastTimedOut = false;
};
