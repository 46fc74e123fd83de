#pragma once

#include <QJSValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class QJSEngine;
class QTextStream;

// Numeric attributes of a hardware description are ECMAScript expressions;
// names defined earlier in the description are global script variables.
// Needs a QCoreApplication to exist.
class ExpressionEvaluator
{
public:
    ExpressionEvaluator();
    ~ExpressionEvaluator();
    ExpressionEvaluator(const ExpressionEvaluator&) = delete;
    ExpressionEvaluator& operator=(const ExpressionEvaluator&) = delete;

    // Defines `name` as the expression's value; the result gets its low 32
    // bits (ECMAScript ToInt32). False on a script error.
    bool defineVariable(const QString& name, const QString& expression, quint32& result);
    void defineNumber(const QString& name, quint32 value);
    bool evaluate(const QString& expression, quint32& result);
    // One "name: value" line per variable the description defined.
    void dumpVariables(QTextStream& out) const;

    // Longest a single expression may run before it is interrupted and fails:
    // a description's expressions take microseconds, but a file may hold
    // a statement that never ends ("1;while(1){}").
    int timeoutMs = 5000;

private:
    bool assign(const QString& name, const QString& expression, quint32& result);
    void watch();

    QJSEngine* engine;
    // The watchdog thread interrupts the engine when an evaluation outlives
    // its deadline.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchArmed = false;
    bool watchQuit = false;
    std::chrono::steady_clock::time_point watchDeadline;
    std::thread watchdog;
    QJSValue global;
    QStringList startNames;
};
