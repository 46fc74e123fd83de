/*
 * Evaluates a description's number expressions in a script language, working the simple ones here
 * and sending the rest to a script engine reached through a ScriptLink, by default a helper
 * process. assign, defineNumber and evaluate first try the local Arithmetic; an exactly worked
 * value is not sent at once but kept in `deferred` and in `known`, so later local expressions can
 * read it. Before any text reaches the engine, flush sends the deferred definitions in batches,
 * and exchange then runs the request under the per-run limit, capped by what is left of the total
 * budget. The first foreign text turns `plain` off, after which every call goes to the engine, and
 * once the engine is lost engineReady keeps failing with that reason. assign and defineNumber
 * clear the last fault, script error, time-out flag and misfit before they start.
 */
#include "ExpressionEvaluator.h"

#include "ByteReader.h"
#include "ScriptProcess.h"
#include "ScriptWire.h"

#include <QCoreApplication>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace {
// The name evaluate() assigns to; plainName rejects it, so a description can't define it, and
// defer keeps a single slot for it.
const QString kResultVariable = QStringLiteral("tmp_eval_var");

// Definitions per script when deferred ones reach the engine: one long
// script keeps the compile cost per definition low, a bounded one keeps it
// well inside the time limit.
constexpr int kFlushBatch = 2048;

// ECMAScript ToUint32: the integer part modulo 2^32; NaN and infinities 0.
quint32 toUint32(double d)
{
    // NaN and both infinities give 0, as in the script.
    if (!std::isfinite(d))
        return 0;
    // For example -1.5 truncates to -1, fmod keeps -1, and adding 2^32 gives 4294967295.
    double m = std::fmod(std::trunc(d), 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return quint32(m);
}

qint32 toInt32(double d)
{
    // Reads the same 32 bits as signed, so 4294967295 becomes -1.
    return qint32(toUint32(d));
}

// Whether a value converts to 32 bits without losing its whole part.
NumberRead fits32(double d)
{
    // NaN is no number at all; infinities fall outside the range below.
    if (std::isnan(d))
        return NumberRead::NoNumber;
    const double whole = std::trunc(d);
    // The range covers both the signed and the unsigned reading, so -1 and 4294967295 are Good,
    // 4294967296 is OutOfRange and 2.9 counts as 2.
    return whole >= -2147483648.0 && whole <= 4294967295.0 ? NumberRead::Good : NumberRead::OutOfRange;
}

// Numbers that the decimal text of an integer gives back unchanged in the
// script: whole, below 2^53, not negative zero.
bool literalNumber(double v)
{
    // A value failing this, such as 0.5, -0 or 2^53, sends the expression to the engine (see
    // work), since writing it as integer text would change it.
    return v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v));
}

QString literalText(double v)
{
    // Only values from defer get here: worked results that passed literalNumber, or quint32
    // values, so the qint64 conversion is exact.
    return QString::number(qint64(v));
}

bool isNameStart(QChar c)
{
    const ushort u = c.unicode();
    // ASCII only; any other letter becomes a Bad token and so makes the text foreign.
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
    // Built once on first use; the set is only read after that.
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
    // Both text and names are held by reference and must outlive run.
    Arithmetic(const QString& text, const QHash<QString, double>& names) : s(text), names(names) {}

    // False when the text is foreign; otherwise `value` holds the result
    // when `forEngine` stayed false.
    bool run(double& value)
    {
        next();
        // Leftover tokens make the text foreign: in "1 2" the expression ends before the second
        // number, and tok is not End.
        if (!expression(0, value) || tok != End)
            return false;
        return true;
    }

    // Once set, the value computed here is not used; the text goes to the engine instead.
    bool forEngine = false;

private:
    // Bad stands for any character or character pair outside the grammar.
    enum Token { End, Number, Name, Open, Close, Plus, Minus, Star, Slash, Percent, Shl, Shr, Ushr, And, Xor, Or, Tilde, Bad };

    // Higher binds tighter, matching the script, so "1 + 2 << 3" is (1 + 2) << 3 = 24; comparison
    // and other operators give -1 and end the expression, which then leaves a token and makes the
    // text foreign.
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

    // Past the end this gives a null QChar, so one-character look-ahead needs no bounds check.
    QChar at(int i) const { return i < s.size() ? s.at(i) : QChar(); }

    void next()
    {
        // Only these four whitespace characters are skipped; any other, such as a form feed,
        // becomes a Bad token.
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
            // Letters, digits and dots are all swallowed, so "1e3", "0x1F" or "1.5.2" form one
            // token for numberValue to accept or refuse.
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
        // The next character is read before pos moves, to tell single operators from doubled ones.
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
        // A lone "<" is a comparison and Bad; "<<" consumes both characters.
        case '<':
            tok = n == '<' ? Shl : Bad;
            pos += n == '<' ? 1 : 0;
            return;
        // ">" alone is Bad, ">>" is a signed shift and ">>>" an unsigned one; pos already stands
        // past the first ">".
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
        // Up to 13 hex digits is at most 52 bits, exact in a double: "0xFF" gives 255, while a
        // longer token is left to the engine.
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
        // Up to 15 decimal digits stays below 2^53; "010", "1.5" and "1e3" are refused here and so
        // go to the engine.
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
        // A piece left to the engine yields 0 here; the whole value is then discarded because
        // forEngine is set.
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
            // A name not followed by "(" is a variable; only names in `known` are valued here.
            if (tok != Open) {
                const auto it = names.constFind(name);
                if (it == names.constEnd())
                    forEngine = true;
                else
                    v = it.value();
                return true;
            }
            // Any other call is foreign, since an unknown function might do anything.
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
            // depth is only lowered on success; a failure returns false all the way up anyway.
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

    // Precedence climbing: the right operand is read at p + 1, so operators of equal precedence
    // group from the left, "8 - 2 - 1" giving 5.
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
        // Shift counts use only the low five bits, as in the script: 1 << 33 shifts by 1 and gives
        // 2.
        const quint32 count = toUint32(b) & 31;
        switch (op) {
        case Star: return a * b;
        // Division by zero gives an infinity, which fails literalNumber and sends the text to the
        // engine.
        case Slash: return a / b;
        // fmod keeps the sign of the dividend, as the script's % does: -7 % 3 gives -1.
        case Percent: return std::fmod(a, b);
        case Plus: return a + b;
        case Minus: return a - b;
        // The shift is done unsigned and the result read signed, so 1 << 31 gives -2147483648.
        case Shl: return double(qint32(toUint32(a) << count));
        case Shr: return double(toInt32(a) >> count);
        // -1 >>> 0 gives 4294967295.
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

// A helper that overruns its time limit by this much is killed: the
// engine stops interpreted code itself at the limit and stays usable, its
// own functions it can't stop.
constexpr int kKillGraceMs = 500;
// Starting the helper takes milliseconds; a machine under load may take
// longer, within the budget.
constexpr int kStartLimitMs = 10000;

// Built once from engineGlobalNames; plainName uses it so a definition never shadows an engine
// global locally.
const QSet<QString>& engineNameSet()
{
    const QStringList& list = ExpressionEvaluator::engineGlobalNames();
    static const QSet<QString> names(list.begin(), list.end());
    return names;
}

// The helper program and the link factory are process-wide, shared by every evaluator.
struct EngineChoice {
    QString program;
    std::function<std::unique_ptr<ScriptLink>()> factory;
};

EngineChoice& engineChoice()
{
    static EngineChoice choice;
    return choice;
}

} // namespace

ExpressionEvaluator::ExpressionEvaluator() = default;

ExpressionEvaluator::~ExpressionEvaluator() = default;

void ExpressionEvaluator::setTimeLimitMs(int ms)
{
    // Zero and negative values become 1 ms.
    limitMs = std::max(ms, 1);
}

void ExpressionEvaluator::setBudgetMs(int ms)
{
    // The budget bounds the engine time of all runs together, measured in `spent`.
    budget = std::max(ms, 1);
}

void ExpressionEvaluator::setScriptHelper(const QString& program)
{
    engineChoice().program = program;
}

void ExpressionEvaluator::setScriptLinkFactory(std::function<std::unique_ptr<ScriptLink>()> factory)
{
    // When set, engineReady uses the factory's link instead of starting the helper process.
    engineChoice().factory = std::move(factory);
}

QString ExpressionEvaluator::scriptHelper()
{
    // An explicitly set program wins; without a QCoreApplication no default path can be formed,
    // and an empty string is returned.
    if (!engineChoice().program.isEmpty())
        return engineChoice().program;
    if (!QCoreApplication::instance())
        return QString();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/korvex-script");
}

const QStringList& ExpressionEvaluator::engineGlobalNames()
{
    // The global object's own names when QJSEngine (Qt 5.15) starts, with
    // the start-up functions, then the names it inherits. A test compares
    // this with the engine.
    static const QStringList names = {
        "Object", "String", "Symbol", "Number", "Boolean", "Array", "Function", "Date", "RegExp", "Error",
        "EvalError", "RangeError", "ReferenceError", "SyntaxError", "TypeError", "URIError", "Promise",
        "SharedArrayBuffer", "ArrayBuffer", "DataView", "WeakSet", "Set", "WeakMap", "Map", "Int8Array",
        "Uint8Array", "Int16Array", "Uint16Array", "Int32Array", "Uint32Array", "Uint8ClampedArray",
        "Float32Array", "Float64Array", "Atomics", "Math", "JSON", "Reflect", "Proxy", "undefined", "NaN",
        "Infinity", "eval", "parseInt", "parseFloat", "isNaN", "isFinite", "decodeURI", "decodeURIComponent",
        "encodeURI", "encodeURIComponent", "escape", "unescape", "EXP2", "exp2",
        "constructor", "toString", "toLocaleString", "valueOf", "hasOwnProperty", "isPrototypeOf",
        "propertyIsEnumerable", "__defineGetter__", "__defineSetter__", "__proto__",
    };
    return names;
}

// For example "uart_base" is plain, while "1abc", "Math" and "tmp_eval_var" are not; a name that
// isn't plain always goes through the engine.
bool ExpressionEvaluator::plainName(const QString& name) const
{
    if (name.isEmpty() || !isNameStart(name.at(0)))
        return false;
    for (QChar c : name) {
        if (!isNamePart(c))
            return false;
    }
    return name != kResultVariable && !reservedWords().contains(name) && !engineNameSet().contains(name);
}

// Foreign means outside the grammar; ForEngine means inside it but not valued exactly here; Worked
// means `value` can stand in for the engine's result.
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
        // Entering the value in `known` lets later expressions use it locally before the
        // definition ever reaches the engine.
        known.insert(name, value);
        deferred.append(definition);
        return;
    }
    // The result variable is made where the first evaluation made it and
    // holds the last value.
    if (deferredResult < 0) {
        // For example, defining a, evaluating, defining b and evaluating again puts the result
        // variable after a with the second value, as the engine would have created it.
        deferredResult = deferred.size();
        deferred.append(definition);
    } else {
        deferred[deferredResult] = definition;
    }
}

void ExpressionEvaluator::lose(const QString& why) const
{
    // The link is stopped and dropped, and the reason kept, so engineReady reports it on later
    // calls instead of starting a new engine.
    if (link)
        link->stop();
    link.reset();
    lostReason = why;
    lastFault = why;
}

void ExpressionEvaluator::setLate(bool cutByBudget) const
{
    lastTimedOut = true;
    // The budget wording is chosen when the run got less than the full limit or the total spent
    // has reached the budget.
    lastFault = cutByBudget || spent >= std::chrono::milliseconds(budget)
                    ? QStringLiteral("scripts ran past the time budget of %1 ms for the description").arg(budget)
                    : QStringLiteral("script ran past its time limit of %1 ms").arg(limitMs);
}

bool ExpressionEvaluator::engineReady() const
{
    // A started link is reused for every later run.
    if (link)
        return true;
    if (!lostReason.isEmpty()) {
        lastFault = lostReason;
        return false;
    }
    const auto left = std::chrono::milliseconds(budget) - spent;
    const auto begin = Clock::now();
    if (engineChoice().factory) {
        link = engineChoice().factory();
        // A factory link is not checked at start; only its creation time counts against the
        // budget.
        spent += Clock::now() - begin;
        return true;
    }
    auto process = std::make_unique<ScriptProcess>();
    const QString program = scriptHelper();
    // Past its budget the parent stops the helper; the CPU limit only ends
    // one whose parent no longer can.
    const int cpuSeconds = budget / 1000 + 5;
    // Start-up may use the smaller of the budget left and kStartLimitMs: with a 3000 ms budget and
    // 1000 ms spent, the deadline is 2000 ms away.
    const auto deadline = begin + std::min<Clock::duration>(left, std::chrono::milliseconds(kStartLimitMs));
    const ScriptLink::Outcome outcome = process->start(program, cpuSeconds, deadline);
    spent += Clock::now() - begin;
    if (outcome == ScriptLink::Outcome::Late) {
        lose(QStringLiteral("script engine %1 did not start in time").arg(program));
        lastTimedOut = true;
        return false;
    }
    if (outcome != ScriptLink::Outcome::Done) {
        lose(process->failure());
        return false;
    }
    link = std::move(process);
    return true;
}

// Gives the smaller of the per-run limit and the budget left: limit 1000 ms, budget 5000 ms and
// 4700 ms spent give 300; with nothing left it marks the time-out and returns 0, which callers
// treat as failure.
quint32 ExpressionEvaluator::runLimit() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(budget) - spent);
    if (left.count() <= 0) {
        setLate(true);
        return 0;
    }
    return quint32(std::min<qint64>(limitMs, left.count()));
}

bool ExpressionEvaluator::exchange(const QByteArray& frame, quint32 limit, scriptwire::Reply& reply,
                                   const std::function<void(const QString&, const QString&)>& line) const
{
    // A frame may be at most four bytes longer than kMaxRequest; a larger one is refused before
    // sending, and the link is kept.
    if (quint64(frame.size()) > quint64(scriptwire::kMaxRequest) + 4) {
        lastFault = QStringLiteral("script text over %1 bytes").arg(scriptwire::kMaxRequest);
        return false;
    }
    const auto begin = Clock::now();
    const auto budgetEnd = begin + (std::chrono::milliseconds(budget) - spent);
    // Recomputed for each send and receive, capped at the end of the budget, plus the kill grace:
    // with limit 200 ms and 100 ms of budget left, the deadline is 600 ms away.
    const auto deadline = [&] {
        return std::min<Clock::time_point>(Clock::now() + std::chrono::milliseconds(limit), budgetEnd)
               + std::chrono::milliseconds(kKillGraceMs);
    };
    ScriptLink::Outcome outcome = link->send(frame, deadline());
    bool malformed = false;
    // Line messages, accepted only when a callback is given, stream dump output; the first other
    // message must be the result and ends the loop.
    while (outcome == ScriptLink::Outcome::Done) {
        QByteArray body;
        outcome = link->receive(body, deadline());
        if (outcome != ScriptLink::Outcome::Done)
            break;
        ByteReader in(body);
        const quint8 op = in.readU8();
        if (op == scriptwire::Line && line) {
            const QString name = scriptwire::readText(in);
            const QString text = scriptwire::readText(in);
            // A line message must hold exactly two texts; anything extra counts as malformed.
            malformed = !in.ok() || !in.atEnd();
            if (malformed)
                break;
            line(name, text);
            continue;
        }
        // A line message without a callback, or any other kind, also lands here and counts as
        // malformed.
        malformed = op != scriptwire::Result || !scriptwire::readResult(in, reply);
        break;
    }
    // The whole exchange, waiting included, counts against the budget.
    spent += Clock::now() - begin;
    if (malformed) {
        lose(QStringLiteral("script engine sent a malformed reply"));
        return false;
    }
    // A run that got less than the full limit was cut short by the budget.
    const bool cutByBudget = limit < quint32(limitMs);
    // The link missed its deadline, grace included, so it is dropped with the time-out message.
    if (outcome == ScriptLink::Outcome::Late) {
        setLate(cutByBudget);
        lose(lastFault);
        return false;
    }
    if (outcome != ScriptLink::Outcome::Done) {
        lose(link->failure());
        return false;
    }
    // Here the engine stopped the script itself and stays usable, so the link is kept; callers see
    // a status other than Ok.
    if (reply.status == scriptwire::Late)
        setLate(cutByBudget);
    return true;
}

// Sends the definitions in batches of at most kFlushBatch, so 5000 pending go as 2048, 2048 and
// 904; a batch is removed only after an Ok reply, so a failed one stays pending.
bool ExpressionEvaluator::flush() const
{
    while (!deferred.isEmpty()) {
        if (!engineReady())
            return false;
        const quint32 limit = runLimit();
        if (limit == 0)
            return false;
        const int count = std::min(int(deferred.size()), kFlushBatch);
        scriptwire::Writer request(scriptwire::DefineAll);
        request.u32(limit).u32(quint32(count));
        for (int i = 0; i < count; ++i)
            request.text(deferred.at(i).name).f64(deferred.at(i).value);
        scriptwire::Reply reply;
        if (!exchange(request.frame(), limit, reply) || reply.status != scriptwire::Ok)
            return false;
        deferred.erase(deferred.begin(), deferred.begin() + count);
        // A result slot inside the sent batch is gone, so the next result gets a new slot; one
        // beyond it moves down, 3000 becoming 952 after a batch of 2048.
        deferredResult = deferredResult < count ? -1 : deferredResult - count;
    }
    return true;
}

bool ExpressionEvaluator::beforeEngine(Shape shape) const
{
    // Pending definitions must reach the engine before any text it runs, since that text may read
    // them.
    if (!flush())
        return false;
    // After foreign text has run the engine may hold anything, so from then on assign and
    // defineNumber skip the local work.
    if (shape == Shape::Foreign)
        plain = false;
    return true;
}

bool ExpressionEvaluator::assign(const QString& name, const QString& expression, quint32& result)
{
    lastFault.clear();
    lastScriptError.clear();
    lastTimedOut = false;
    lastMisfit = NumberRead::Good;
    Shape shape = Shape::Foreign;
    const bool target = name == kResultVariable || plainName(name);
    if (plain) {
        double worked = 0;
        shape = work(expression, worked);
        // No engine run: the value is recorded before the range check, so a later expression sees
        // it even when this call returns false.
        if (shape == Shape::Worked && target) {
            defer(name, worked);
            lastMisfit = fits32(worked);
            if (lastMisfit != NumberRead::Good)
                return false;
            // Both -1 and 4294967295 give 0xFFFFFFFF here.
            result = quint32(toInt32(worked));
            return true;
        }
        // A name the engine may treat differently from a variable.
        if (!target)
            shape = Shape::Foreign;
    }
    if (!beforeEngine(shape) || !engineReady())
        return false;
    const quint32 limit = runLimit();
    if (limit == 0)
        return false;
    // While no script of the description's own has run, the number a name
    // holds is worked with here.
    const bool note = plain && name != kResultVariable && plainName(name);
    scriptwire::Reply reply;
    const QByteArray request =
        scriptwire::Writer(scriptwire::Assign).u32(limit).u8(note ? 1 : 0).text(name).text(expression).frame();
    if (!exchange(request, limit, reply))
        return false;
    // Updated before the status check, so a failed run still refreshes `known`; a name with no
    // number is dropped so a stale value is never used locally.
    if (note) {
        if (reply.hasNumber)
            known.insert(name, reply.number);
        else
            known.remove(name);
    }
    if (reply.status != scriptwire::Ok) {
        // Only a Failed reply carries script error text; a time-out was already recorded by
        // exchange.
        if (reply.status == scriptwire::Failed)
            lastScriptError = reply.error;
        return false;
    }
    lastMisfit = fits32(reply.value);
    if (lastMisfit != NumberRead::Good)
        return false;
    result = quint32(toInt32(reply.value));
    return true;
}

bool ExpressionEvaluator::defineVariable(const QString& name, const QString& expression, quint32& result)
{
    return assign(name, expression, result);
}

bool ExpressionEvaluator::defineNumber(const QString& name, quint32 value)
{
    lastFault.clear();
    lastScriptError.clear();
    lastTimedOut = false;
    lastMisfit = NumberRead::Good;
    // A quint32 always fits, so a plain name is simply deferred.
    if (plain && plainName(name)) {
        defer(name, double(value));
        return true;
    }
    // A name that isn't plain turns local work off, as in assign.
    if (!beforeEngine(plainName(name) ? Shape::ForEngine : Shape::Foreign) || !engineReady())
        return false;
    const quint32 limit = runLimit();
    if (limit == 0)
        return false;
    scriptwire::Reply reply;
    const QByteArray request = scriptwire::Writer(scriptwire::DefineNumber).u32(limit).text(name).u32(value).frame();
    return exchange(request, limit, reply) && reply.status == scriptwire::Ok;
}

bool ExpressionEvaluator::evaluate(const QString& expression, quint32& result)
{
    return assign(kResultVariable, expression, result);
}

// Used while no engine has run; for example deferred a = 1, b = 2, a = 3 prints "a: 3" then "b:
// 2", and the result variable is left out.
void ExpressionEvaluator::dumpDeferred(QTextStream& out) const
{
    // The engine would list each name where it was first defined, with the
    // value it was given last.
    QHash<QString, int> firstAt;
    // `order` lists the slots in order of first definition; `values` holds the last value per
    // slot.
    QVector<int> order;
    QVector<double> values;
    for (const Deferred& d : deferred) {
        if (d.name == kResultVariable)
            continue;
        const auto it = firstAt.constFind(d.name);
        if (it == firstAt.constEnd()) {
            firstAt.insert(d.name, values.size());
            order.append(values.size());
            values.append(d.value);
        } else {
            values[it.value()] = d.value;
        }
    }
    // Turns the name-to-slot map around so the names can be printed in slot order.
    QVector<QString> names(values.size());
    for (auto it = firstAt.constBegin(); it != firstAt.constEnd(); ++it)
        names[it.value()] = it.key();
    for (int i : order)
        out << names.at(i) << ": " << literalText(values.at(i)) << "\n";
}

bool ExpressionEvaluator::dumpVariables(QTextStream& out) const
{
    lastFault.clear();
    lastTimedOut = false;
    // With no link and none lost nothing has reached an engine yet, so the pending definitions are
    // the whole state.
    if (!link && lostReason.isEmpty()) {
        dumpDeferred(out);
        return true;
    }
    if (!flush() || !engineReady())
        return false;
    const quint32 limit = runLimit();
    if (limit == 0)
        return false;
    scriptwire::Reply reply;
    const bool answered = exchange(scriptwire::Writer(scriptwire::Dump).u32(limit).frame(), limit, reply,
                                   [&out](const QString& name, const QString& text) {
                                       // Each name and its text are written as they arrive, before
                                       // the final reply.
                                       out << name << ": " << text << "\n";
                                   });
    if (!answered)
        return false;
    // A value too large to send makes the dump fail with its own fault message.
    if (reply.status == scriptwire::TooLarge)
        lastFault = QStringLiteral("script value over %1 bytes can't be dumped").arg(scriptwire::kMaxReply);
    return reply.status == scriptwire::Ok;
}
