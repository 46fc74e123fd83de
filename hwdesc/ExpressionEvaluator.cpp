#include "ExpressionEvaluator.h"

#include <QJSEngine>
#include <QJSValueIterator>
#include <QTextStream>

namespace {
const QString kResultVariable = QStringLiteral("tmp_eval_var");
}

ExpressionEvaluator::ExpressionEvaluator() : engine(new QJSEngine), watchdog([this] { watch(); })
{
    engine->evaluate("function EXP2(x) { return Math.pow(2,x); }", QString(), 1);
    engine->evaluate("function exp2(x) { return Math.pow(2,x); }", QString(), 1);
    global = engine->globalObject();
    QJSValueIterator it(global);
    while (it.hasNext()) {
        it.next();
        startNames.append(it.name());
    }
}

ExpressionEvaluator::~ExpressionEvaluator()
{
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchQuit = true;
    }
    watchWake.notify_one();
    watchdog.join();
    global = QJSValue();
    delete engine;
}

void ExpressionEvaluator::watch()
{
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watchQuit) {
        if (!watchArmed) {
            watchWake.wait(lock);
        } else if (watchWake.wait_until(lock, watchDeadline) == std::cv_status::timeout && watchArmed) {
            // Thread-safe: the running script stops with an error.
            engine->setInterrupted(true);
            watchArmed = false;
        }
    }
}

bool ExpressionEvaluator::assign(const QString& name, const QString& expression, quint32& result)
{
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        watchArmed = true;
    }
    watchWake.notify_one();
    // One-step substitution, so a "%" inside the expression stays as written.
    const QJSValue status = engine->evaluate(QString("var %1=%2;").arg(name, expression), QString(), 1);
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchArmed = false;
    }
    // Disarmed, the watchdog cannot interrupt any more; the next expression
    // runs afresh.
    engine->setInterrupted(false);
    // A var statement completes without a value; anything else is a thrown
    // value that is no Error object, or more statements after ours.
    if (status.isError() || !status.isUndefined() || !global.hasProperty(name))
        return false;
    result = quint32(global.property(name).toInt());
    return true;
}

bool ExpressionEvaluator::defineVariable(const QString& name, const QString& expression, quint32& result)
{
    return assign(name, expression, result);
}

void ExpressionEvaluator::defineNumber(const QString& name, quint32 value)
{
    engine->evaluate(QString("var %1=%2;").arg(name, QString::number(value)), QString(), 1);
}

bool ExpressionEvaluator::evaluate(const QString& expression, quint32& result)
{
    return assign(kResultVariable, expression, result);
}

void ExpressionEvaluator::dumpVariables(QTextStream& out) const
{
    QJSValueIterator it(global);
    while (it.hasNext()) {
        it.next();
        if (startNames.contains(it.name()) || it.name() == kResultVariable)
            continue;
        out << it.name() << ": " << it.value().toString() << "\n";
    }
}
