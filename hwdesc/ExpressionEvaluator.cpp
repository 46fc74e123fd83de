#include "ExpressionEvaluator.h"

#include <QJSEngine>
#include <QJSValueIterator>
#include <QTextStream>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
const QString kResultVariable = QStringLiteral("tmp_eval_var");
}

// Interrupts the engine from a thread of its own: a script stuck in a loop
// holds the thread that runs it, so no timer on that thread could fire.
// The watchdog sleeps until the running script's deadline, or without limit
// while nothing runs, so back-to-back evaluations cost two short locks.
class EvaluationWatchdog
{
public:
    using Clock = std::chrono::steady_clock;

    explicit EvaluationWatchdog(QJSEngine* engine) : engine(engine), thread([this] { run(); }) {}

    ~EvaluationWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }

    void arm(int limitMs)
    {
        bool sleeping = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            engine->setInterrupted(false);
            fired = false;
            armed = true;
            deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            sleeping = idle;
        }
        if (sleeping)
            wake.notify_one();
    }

    // True when the limit ran out before the run ended.
    bool disarm()
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = false;
        engine->setInterrupted(false);
        return fired;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (!armed) {
                idle = true;
                wake.wait(lock);
                idle = false;
                continue;
            }
            wake.wait_until(lock, deadline);
            if (armed && Clock::now() >= deadline) {
                // Documented as safe from another thread.
                engine->setInterrupted(true);
                fired = true;
                armed = false;
            }
        }
    }

    QJSEngine* const engine;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool armed = false;
    bool idle = false;
    bool fired = false;
    Clock::time_point deadline;
    std::thread thread;   // last: starts once the state above exists
};

namespace {

// One guarded stretch of script work; `timedOut` tells how it ended.
class GuardedRun
{
public:
    GuardedRun(EvaluationWatchdog& watchdog, int limitMs, bool& timedOut) : watchdog(watchdog), timedOut(timedOut)
    {
        watchdog.arm(limitMs);
    }
    ~GuardedRun() { timedOut = watchdog.disarm(); }
    GuardedRun(const GuardedRun&) = delete;
    GuardedRun& operator=(const GuardedRun&) = delete;

private:
    EvaluationWatchdog& watchdog;
    bool& timedOut;
};

} // namespace

ExpressionEvaluator::ExpressionEvaluator() : engine(new QJSEngine)
{
    engine->evaluate("function EXP2(x) { return Math.pow(2,x); }", QString(), 1);
    engine->evaluate("function exp2(x) { return Math.pow(2,x); }", QString(), 1);
    global = engine->globalObject();
    QJSValueIterator it(global);
    while (it.hasNext()) {
        it.next();
        startNames.append(it.name());
    }
    watchdog = std::make_unique<EvaluationWatchdog>(engine);
}

ExpressionEvaluator::~ExpressionEvaluator()
{
    watchdog.reset();
    global = QJSValue();
    delete engine;
}

void ExpressionEvaluator::setTimeLimitMs(int ms)
{
    limitMs = std::max(ms, 1);
}

bool ExpressionEvaluator::assign(const QString& name, const QString& expression, quint32& result)
{
    bool ok = false;
    quint32 value = 0;
    {
        // The conversion is guarded too: reading the variable can run a
        // getter, and ToInt32 of an object its valueOf.
        GuardedRun guard(*watchdog, limitMs, lastTimedOut);
        // One-step substitution, so a "%" inside the expression stays as written.
        const QJSValue status = engine->evaluate(QString("var %1=%2;").arg(name, expression), QString(), 1);
        // A var statement completes without a value; anything else is a thrown
        // value that is no Error object, or more statements after ours.
        ok = !status.isError() && status.isUndefined() && global.hasProperty(name);
        if (ok)
            value = quint32(global.property(name).toInt());
    }
    if (!ok || lastTimedOut)
        return false;
    result = value;
    return true;
}

bool ExpressionEvaluator::defineVariable(const QString& name, const QString& expression, quint32& result)
{
    return assign(name, expression, result);
}

bool ExpressionEvaluator::defineNumber(const QString& name, quint32 value)
{
    {
        GuardedRun guard(*watchdog, limitMs, lastTimedOut);
        engine->evaluate(QString("var %1=%2;").arg(name, QString::number(value)), QString(), 1);
    }
    return !lastTimedOut;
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
        // A getter or toString of the description's own can loop as well.
        QString text;
        {
            GuardedRun guard(*watchdog, limitMs, lastTimedOut);
            text = it.value().toString();
        }
        out << it.name() << ": " << text << "\n";
    }
}
