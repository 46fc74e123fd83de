#include "ScriptHost.h"

#include "ByteReader.h"
#include "ScriptWire.h"

#include <QJSEngine>
#include <QJSValueIterator>
#include <QSet>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace scriptwire;

namespace {

const QString kHostResultVariable = QStringLiteral("tmp_eval_var");

} // namespace

// Named, not anonymous: ScriptHost::Engine holds one.
namespace scripthost {

// Interrupts the engine from a thread of its own: a script stuck in a loop
// holds the thread that runs it, so no timer on that thread could fire.
// The watchdog sleeps until the running script's deadline, or without limit
// while nothing runs, so back-to-back runs cost two short locks.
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

// One guarded stretch of script work; `late` tells how it ended.
class GuardedRun
{
public:
    GuardedRun(EvaluationWatchdog& watchdog, quint32 limitMs, bool& late) : watchdog(watchdog), late(late)
    {
        watchdog.arm(int(std::max<quint32>(1, std::min<quint32>(limitMs, 1u << 30))));
    }
    ~GuardedRun() { late = watchdog.disarm(); }
    GuardedRun(const GuardedRun&) = delete;
    GuardedRun& operator=(const GuardedRun&) = delete;

private:
    EvaluationWatchdog& watchdog;
    bool& late;
};

} // namespace scripthost

namespace {

// The decimal text of a whole number below 2^53, as the evaluator defers
// only such numbers.
QString wholeNumberText(double v)
{
    return QString::number(qint64(v));
}

// Why `var name=expression;` gave no variable, for the user: the error's
// own text, or what the script ended on instead. Its toString may be the
// description's own code: the caller guards it.
QString failureText(const QJSValue& status, bool defined)
{
    QString text;
    if (status.isError())
        text = status.toString();
    else if (!status.isUndefined())
        text = QStringLiteral("no value: the script threw or ended on %1").arg(status.toString());
    else if (!defined)
        text = QStringLiteral("the script defined no value");
    if (text.isEmpty())
        text = QStringLiteral("the script failed");
    if (text.size() > kMaxErrorText)
        text = text.left(kMaxErrorText - 3) + QStringLiteral("...");
    return text;
}

} // namespace

using scripthost::EvaluationWatchdog;
using scripthost::GuardedRun;

struct ScriptHost::Engine {
    Engine()
    {
        engine.evaluate("function EXP2(x) { return Math.pow(2,x); }", QString(), 1);
        engine.evaluate("function exp2(x) { return Math.pow(2,x); }", QString(), 1);
        global = engine.globalObject();
        QJSValueIterator it(global);
        while (it.hasNext()) {
            it.next();
            startNames.insert(it.name());
            ownNames.append(it.name());
        }
    }

    QJSEngine engine;
    QJSValue global;
    QSet<QString> startNames;
    QStringList ownNames;
    // Last: interrupts `engine`, so it stops before the engine goes.
    EvaluationWatchdog watchdog{&engine};

    bool assign(ByteReader& in, Reply& reply);
    bool defineNumber(ByteReader& in, Reply& reply);
    bool defineAll(ByteReader& in, Reply& reply);
    bool dump(ByteReader& in, const std::function<bool(const QByteArray&)>& send, Reply& reply);
};

bool ScriptHost::Engine::assign(ByteReader& in, Reply& reply)
{
    const quint32 limitMs = in.readU32();
    const bool note = in.readU8() != 0;
    const QString name = readText(in);
    const QString expression = readText(in);
    if (!in.ok() || !in.atEnd())
        return false;
    bool late = false;
    bool ok = false;
    {
        // The conversion is guarded too: reading the variable can run a
        // getter, and ToInt32 of an object its valueOf.
        GuardedRun guard(watchdog, limitMs, late);
        // One-step substitution, so a "%" inside the expression stays as written.
        const QJSValue status = engine.evaluate(QString("var %1=%2;").arg(name, expression), QString(), 1);
        // A var statement completes without a value; anything else is a thrown
        // value that is no Error object, or more statements after ours.
        const bool defined = global.hasProperty(name);
        ok = !status.isError() && status.isUndefined() && defined;
        if (ok)
            reply.value = global.property(name).toNumber();
        else
            reply.error = failureText(status, defined);
    }
    reply.status = late ? Late : ok ? Ok : Failed;
    if (note) {
        // The evaluator asks only while no script of the description's own
        // has run, so no getter stands on the name; guarded all the same.
        bool noteLate = false;
        QJSValue value;
        {
            GuardedRun guard(watchdog, limitMs, noteLate);
            value = global.property(name);
        }
        reply.hasNumber = !noteLate && value.isNumber();
        reply.number = reply.hasNumber ? value.toNumber() : 0;
    }
    return true;
}

bool ScriptHost::Engine::defineNumber(ByteReader& in, Reply& reply)
{
    const quint32 limitMs = in.readU32();
    const QString name = readText(in);
    const quint32 value = in.readU32();
    if (!in.ok() || !in.atEnd())
        return false;
    bool late = false;
    {
        // A setter that an earlier expression put on the name runs here.
        GuardedRun guard(watchdog, limitMs, late);
        engine.evaluate(QString("var %1=%2;").arg(name, QString::number(value)), QString(), 1);
    }
    reply.status = late ? Late : Ok;
    return true;
}

bool ScriptHost::Engine::defineAll(ByteReader& in, Reply& reply)
{
    const quint32 limitMs = in.readU32();
    const quint32 count = in.readU32();
    // Each as the property a var statement makes, in order: one script of
    // var statements would make them all first, in its own order.
    QString script = QStringLiteral("(function(g,d){");
    for (quint32 i = 0; i < count && in.ok(); ++i) {
        const QString name = readText(in);
        const double value = readF64(in);
        script += QStringLiteral("d(g,\"%1\",{value:%2,writable:true,enumerable:true});")
                      .arg(name, wholeNumberText(value));
    }
    if (!in.ok() || !in.atEnd())
        return false;
    script += QStringLiteral("})(this,Object.defineProperty)");
    bool late = false;
    {
        GuardedRun guard(watchdog, limitMs, late);
        engine.evaluate(script, QString(), 1);
    }
    reply.status = late ? Late : Ok;
    return true;
}

bool ScriptHost::Engine::dump(ByteReader& in, const std::function<bool(const QByteArray&)>& send, Reply& reply)
{
    const quint32 limitMs = in.readU32();
    if (!in.ok() || !in.atEnd())
        return false;
    QJSValueIterator it(global);
    while (it.hasNext()) {
        it.next();
        const QString name = it.name();
        if (startNames.contains(name) || name == kHostResultVariable)
            continue;
        // A getter or toString of the description's own can loop as well.
        bool late = false;
        QString text;
        {
            GuardedRun guard(watchdog, limitMs, late);
            text = it.value().toString();
        }
        if (late) {
            reply.status = Late;
            return true;
        }
        if ((quint64(name.size()) + quint64(text.size())) * 2 + 16 > kMaxReply) {
            reply.status = TooLarge;
            return true;
        }
        if (!send(Writer(Line).text(name).text(text).frame()))
            return false;
    }
    reply.status = Ok;
    return true;
}

ScriptHost::ScriptHost() : d(new Engine)
{
}

ScriptHost::~ScriptHost() = default;

QStringList ScriptHost::globalNames() const
{
    QStringList names = d->ownNames;
    const QJSValue inherited = d->engine.evaluate(
        "(function(o) { var n = []; for (o = Object.getPrototypeOf(o); o; o = Object.getPrototypeOf(o))"
        " n = n.concat(Object.getOwnPropertyNames(o)); return n; })(this)",
        QString(), 1);
    const quint32 count = inherited.property("length").toUInt();
    for (quint32 i = 0; i < count; ++i)
        names.append(inherited.property(i).toString());
    return names;
}

bool ScriptHost::serve(const QByteArray& body, const std::function<bool(const QByteArray&)>& send)
{
    ByteReader in(body);
    Reply reply;
    bool understood = false;
    switch (in.readU8()) {
    case Assign: understood = d->assign(in, reply); break;
    case DefineNumber: understood = d->defineNumber(in, reply); break;
    case DefineAll: understood = d->defineAll(in, reply); break;
    case Dump: understood = d->dump(in, send, reply); break;
    default: break;
    }
    return understood && send(resultFrame(reply));
}

namespace {

// Replies wait in a queue until the evaluator reads them; nothing here can
// be late or stopped.
class InProcessScriptLink : public ScriptLink
{
public:
    Outcome send(const QByteArray& frame, Clock::time_point) override
    {
        if (frame.size() < 5) {
            failureText = QStringLiteral("script engine got a malformed request");
            return Outcome::Gone;
        }
        const bool served = host.serve(frame.mid(4), [this](const QByteArray& reply) {
            replies.push_back(reply.mid(4));
            return true;
        });
        if (!served) {
            failureText = QStringLiteral("script engine got a malformed request");
            return Outcome::Gone;
        }
        return Outcome::Done;
    }

    Outcome receive(QByteArray& body, Clock::time_point) override
    {
        if (replies.empty()) {
            failureText = QStringLiteral("script engine sent no reply");
            return Outcome::Gone;
        }
        body = replies.front();
        replies.pop_front();
        return Outcome::Done;
    }

    void stop() override { replies.clear(); }

private:
    ScriptHost host;
    std::deque<QByteArray> replies;
};

} // namespace

std::unique_ptr<ScriptLink> makeInProcessScriptLink()
{
    return std::make_unique<InProcessScriptLink>();
}
