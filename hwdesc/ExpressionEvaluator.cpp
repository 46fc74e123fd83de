#include "ExpressionEvaluator.h"

#include <QJSEngine>
#include <QJSValueIterator>
#include <QSet>
#include <QTextStream>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
const QString kResultVariable = QStringLiteral("tmp_eval_var");

// Definitions per script when deferred ones reach the engine: one long
// script keeps the compile cost per definition low, a bounded one keeps it
// well inside the time limit.
constexpr int kFlushBatch = 2048;

// ECMAScript ToUint32: the integer part modulo 2^32; NaN and infinities 0.
quint32 toUint32(double d)
{
    if (!std::isfinite(d))
        return 0;
    double m = std::fmod(std::trunc(d), 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return quint32(m);
}

qint32 toInt32(double d)
{
    return qint32(toUint32(d));
}

// Numbers that the decimal text of an integer gives back unchanged in the
// script: whole, below 2^53, not negative zero.
bool literalNumber(double v)
{
    return v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v));
}

QString literalText(double v)
{
    return QString::number(qint64(v));
}

bool isNameStart(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '$';
}

bool isNamePart(QChar c)
{
    return isNameStart(c) || (c.unicode() >= '0' && c.unicode() <= '9');
}

// Words the script language keeps for itself, also those it keeps only in
// some modes: such a name always goes through the engine.
const QSet<QString>& reservedWords()
{
    static const QSet<QString> words = {
        "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete", "do",
        "else", "enum", "export", "extends", "false", "finally", "for", "function", "if", "import", "in",
        "instanceof", "new", "null", "return", "super", "switch", "this", "throw", "true", "try", "typeof",
        "var", "void", "while", "with", "yield", "let", "static", "implements", "interface", "package",
        "private", "protected", "public", "await", "arguments", "eval", "undefined", "NaN", "Infinity",
        "__proto__",
    };
    return words;
}

// Arithmetic as the script does it, over a small part of its grammar:
// numbers, names, parentheses, unary + - ~, binary * / % + - << >> >>> &
// ^ |, and EXP2(x) or exp2(x). Text outside that part is foreign: it may
// do anything once it runs. Text inside it that can't be valued here (an
// unknown name, a number written in a form the script reads differently)
// is left to the engine, where it has no effect beyond its value.
class Arithmetic
{
public:
    Arithmetic(const QString& text, const QHash<QString, double>& names) : s(text), names(names) {}

    // False when the text is foreign; otherwise `value` holds the result
    // when `forEngine` stayed false.
    bool run(double& value)
    {
        next();
        if (!expression(0, value) || tok != End)
            return false;
        return true;
    }

    bool forEngine = false;

private:
    enum Token { End, Number, Name, Open, Close, Plus, Minus, Star, Slash, Percent, Shl, Shr, Ushr, And, Xor, Or, Tilde, Bad };

    static int precedence(Token t)
    {
        switch (t) {
        case Star: case Slash: case Percent: return 5;
        case Plus: case Minus: return 4;
        case Shl: case Shr: case Ushr: return 3;
        case And: return 2;
        case Xor: return 1;
        case Or: return 0;
        default: return -1;
        }
    }

    QChar at(int i) const { return i < s.size() ? s.at(i) : QChar(); }

    void next()
    {
        while (pos < s.size()) {
            const ushort u = s.at(pos).unicode();
            if (u != ' ' && u != '\t' && u != '\n' && u != '\r')
                break;
            ++pos;
        }
        if (pos >= s.size()) {
            tok = End;
            return;
        }
        const QChar c = s.at(pos);
        const ushort u = c.unicode();
        const bool digit = u >= '0' && u <= '9';
        if (digit || (u == '.' && at(pos + 1).unicode() >= '0' && at(pos + 1).unicode() <= '9')) {
            const int start = pos;
            while (pos < s.size() && (isNamePart(s.at(pos)) || s.at(pos) == '.'))
                ++pos;
            tok = Number;
            text = s.mid(start, pos - start);
            return;
        }
        if (isNameStart(c)) {
            const int start = pos;
            while (pos < s.size() && isNamePart(s.at(pos)))
                ++pos;
            tok = Name;
            text = s.mid(start, pos - start);
            return;
        }
        const ushort n = at(pos + 1).unicode();
        ++pos;
        switch (u) {
        case '(': tok = Open; return;
        case ')': tok = Close; return;
        case '~': tok = Tilde; return;
        case '%': tok = Percent; return;
        case '^': tok = Xor; return;
        // Doubled, these are other operators, or comments.
        case '+': tok = n == '+' ? Bad : Plus; return;
        case '-': tok = n == '-' ? Bad : Minus; return;
        case '*': tok = n == '*' ? Bad : Star; return;
        case '/': tok = (n == '/' || n == '*') ? Bad : Slash; return;
        case '&': tok = n == '&' ? Bad : And; return;
        case '|': tok = n == '|' ? Bad : Or; return;
        case '<':
            tok = n == '<' ? Shl : Bad;
            pos += n == '<' ? 1 : 0;
            return;
        case '>':
            if (n != '>') {
                tok = Bad;
            } else if (at(pos + 1) == '>') {
                tok = Ushr;
                pos += 2;
            } else {
                tok = Shr;
                pos += 1;
            }
            return;
        default: tok = Bad; return;
        }
    }

    // Numbers exactly as the script reads them: decimal integers without a
    // leading zero (which would be octal) and short hexadecimal ones.
    bool numberValue(const QString& t, double& v) const
    {
        bool ok = false;
        if (t.size() > 2 && t.at(0) == '0' && (t.at(1) == 'x' || t.at(1) == 'X')) {
            if (t.size() > 2 + 13)
                return false;
            for (int i = 2; i < t.size(); ++i) {
                if (!isxdigit(t.at(i).unicode()))
                    return false;
            }
            v = double(t.mid(2).toULongLong(&ok, 16));
            return ok;
        }
        if (t.size() > 15 || (t.size() > 1 && t.at(0) == '0'))
            return false;
        for (QChar c : t) {
            if (c.unicode() < '0' || c.unicode() > '9')
                return false;
        }
        v = double(t.toLongLong(&ok, 10));
        return ok;
    }

    bool primary(double& v)
    {
        v = 0;
        if (tok == Number) {
            if (!numberValue(text, v))
                forEngine = true;
            next();
            return true;
        }
        if (tok == Name) {
            const QString name = text;
            next();
            if (tok != Open) {
                const auto it = names.constFind(name);
                if (it == names.constEnd())
                    forEngine = true;
                else
                    v = it.value();
                return true;
            }
            if (name != QLatin1String("EXP2") && name != QLatin1String("exp2"))
                return false;
            next();
            double x = 0;
            if (!expression(0, x) || tok != Close)
                return false;
            next();
            // Math.pow(2, x), exact for whole exponents.
            if (x == std::trunc(x) && x >= -1074 && x <= 1023)
                v = std::ldexp(1.0, int(x));
            else
                forEngine = true;
            return true;
        }
        if (tok == Open) {
            next();
            if (!expression(0, v) || tok != Close)
                return false;
            next();
            return true;
        }
        return false;
    }

    bool unary(double& v)
    {
        if (tok == Plus || tok == Minus || tok == Tilde) {
            const Token op = tok;
            next();
            if (++depth > kMaxDepth || !unary(v))
                return false;
            --depth;
            if (op == Minus)
                v = -v;
            else if (op == Tilde)
                v = double(~toInt32(v));
            return true;
        }
        return primary(v);
    }

    bool expression(int minPrecedence, double& v)
    {
        if (++depth > kMaxDepth || !unary(v))
            return false;
        for (;;) {
            const int p = precedence(tok);
            if (p < minPrecedence || p < 0)
                break;
            const Token op = tok;
            next();
            double r = 0;
            if (!expression(p + 1, r))
                return false;
            v = apply(op, v, r);
        }
        --depth;
        return true;
    }

    static double apply(Token op, double a, double b)
    {
        const quint32 count = toUint32(b) & 31;
        switch (op) {
        case Star: return a * b;
        case Slash: return a / b;
        case Percent: return std::fmod(a, b);
        case Plus: return a + b;
        case Minus: return a - b;
        case Shl: return double(qint32(toUint32(a) << count));
        case Shr: return double(toInt32(a) >> count);
        case Ushr: return double(toUint32(a) >> count);
        case And: return double(toInt32(a) & toInt32(b));
        case Xor: return double(toInt32(a) ^ toInt32(b));
        case Or: return double(toInt32(a) | toInt32(b));
        default: return 0;
        }
    }

    // Deeper text is left to the engine rather than to this stack.
    static constexpr int kMaxDepth = 64;

    const QString& s;
    const QHash<QString, double>& names;
    int pos = 0;
    int depth = 0;
    Token tok = End;
    QString text;
};

} // namespace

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
        engineNames.insert(it.name(), true);
    }
    // Names the global object inherits (toString, constructor...): a var of
    // such a name may get attributes of its own, so it stays with the engine.
    const QJSValue inherited = engine->evaluate(
        "(function(o) { var n = []; for (o = Object.getPrototypeOf(o); o; o = Object.getPrototypeOf(o))"
        " n = n.concat(Object.getOwnPropertyNames(o)); return n; })(this)",
        QString(), 1);
    const quint32 count = inherited.property("length").toUInt();
    for (quint32 i = 0; i < count; ++i)
        engineNames.insert(inherited.property(i).toString(), true);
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

bool ExpressionEvaluator::plainName(const QString& name) const
{
    if (name.isEmpty() || !isNameStart(name.at(0)))
        return false;
    for (QChar c : name) {
        if (!isNamePart(c))
            return false;
    }
    return name != kResultVariable && !reservedWords().contains(name) && !engineNames.contains(name);
}

ExpressionEvaluator::Shape ExpressionEvaluator::work(const QString& expression, double& value) const
{
    Arithmetic arithmetic(expression, known);
    if (!arithmetic.run(value))
        return Shape::Foreign;
    if (arithmetic.forEngine || !literalNumber(value))
        return Shape::ForEngine;
    return Shape::Worked;
}

void ExpressionEvaluator::defer(const QString& name, double value)
{
    const Deferred definition{name, value};
    if (name != kResultVariable) {
        known.insert(name, value);
        deferred.append(definition);
        return;
    }
    // The result variable is made where the first evaluation made it and
    // holds the last value.
    if (deferredResult < 0) {
        deferredResult = deferred.size();
        deferred.append(definition);
    } else {
        deferred[deferredResult] = definition;
    }
}

bool ExpressionEvaluator::flush() const
{
    while (!deferred.isEmpty()) {
        const int count = std::min(int(deferred.size()), kFlushBatch);
        // Each as the property a var statement makes, in order: one script
        // of var statements would make them all first, in its own order.
        QString script = QStringLiteral("(function(g,d){");
        for (int i = 0; i < count; ++i) {
            script += QStringLiteral("d(g,\"%1\",{value:%2,writable:true,enumerable:true});")
                          .arg(deferred.at(i).name, literalText(deferred.at(i).value));
        }
        script += QStringLiteral("})(this,Object.defineProperty)");
        {
            GuardedRun guard(*watchdog, limitMs, lastTimedOut);
            engine->evaluate(script, QString(), 1);
        }
        if (lastTimedOut)
            return false;
        deferred.erase(deferred.begin(), deferred.begin() + count);
        deferredResult = deferredResult < count ? -1 : deferredResult - count;
    }
    return true;
}

bool ExpressionEvaluator::beforeEngine(Shape shape) const
{
    if (!flush())
        return false;
    if (shape == Shape::Foreign)
        plain = false;
    return true;
}

void ExpressionEvaluator::noteEngineValue(const QString& name)
{
    if (!plain || !plainName(name))
        return;
    const QJSValue value = global.property(name);
    if (value.isNumber())
        known.insert(name, value.toNumber());
    else
        known.remove(name);
}

bool ExpressionEvaluator::assign(const QString& name, const QString& expression, quint32& result)
{
    Shape shape = Shape::Foreign;
    const bool target = name == kResultVariable || plainName(name);
    if (plain) {
        double worked = 0;
        shape = work(expression, worked);
        if (shape == Shape::Worked && target) {
            defer(name, worked);
            lastTimedOut = false;
            result = quint32(toInt32(worked));
            return true;
        }
        // A name the engine may treat differently from a variable.
        if (!target)
            shape = Shape::Foreign;
    }
    if (!beforeEngine(shape))
        return false;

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
    if (name != kResultVariable)
        noteEngineValue(name);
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
    if (plain && plainName(name)) {
        defer(name, double(value));
        lastTimedOut = false;
        return true;
    }
    if (!beforeEngine(plainName(name) ? Shape::ForEngine : Shape::Foreign))
        return false;
    {
        GuardedRun guard(*watchdog, limitMs, lastTimedOut);
        engine->evaluate(QString("var %1=%2;").arg(name, QString::number(value)), QString(), 1);
    }
    noteEngineValue(name);
    return !lastTimedOut;
}

bool ExpressionEvaluator::evaluate(const QString& expression, quint32& result)
{
    return assign(kResultVariable, expression, result);
}

void ExpressionEvaluator::dumpVariables(QTextStream& out) const
{
    if (!flush())
        return;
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
