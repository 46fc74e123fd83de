#pragma once

#include <QJSValue>
#include <QString>
#include <QStringList>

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

private:
    bool assign(const QString& name, const QString& expression, quint32& result);

    QJSEngine* engine;
    QJSValue global;
    QStringList startNames;
};
