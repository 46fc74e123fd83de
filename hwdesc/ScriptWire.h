#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

class ByteReader;

// The exchange between the expression evaluator and the script engine it
// drives, which runs in the korvex-script helper process (or, for tests and
// fuzzing, in the same process).
//
// A frame is a little-endian u32 body length and the body; a body is an op
// byte and its fields: u8, u32, f64 (as the u64 of its bits) and texts (a
// u32 count of UTF-16 units, then the units). The evaluator sends one
// request and reads replies up to its Result; a Dump request gets one Line
// per variable first. The helper greets with Hello once it has started.
// Set in a build under AddressSanitizer, which reserves terabytes of
// address space and checks for leaks at exit.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_SCRIPT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_SCRIPT_ASAN 1
#endif
#endif

namespace scriptwire {

constexpr quint32 kVersion = 3;

// No reply body is larger: the engine may hold any text a script made, the
// evaluator reads only this much of it.
constexpr quint32 kMaxReply = 16u << 20;
// Requests carry the description's own texts, bounded by its reader.
constexpr quint32 kMaxRequest = 1u << 30;

// The helper's exit code when an allocation failed. Any program may end
// with it: the helper says it first with an OutOfMemory frame, and only
// that frame makes the evaluator report memory.
constexpr int kOutOfMemoryExit = 3;

enum Op : quint8 {
    Hello = 1,         // version
    Assign = 2,        // limit ms, note, name, expression: "var name=expression;"
    DefineNumber = 3,  // limit ms, name, value
    DefineAll = 4,     // limit ms, count, count x (name, f64 value)
    Dump = 5,          // limit ms per variable
    Result = 6,        // status, f64 value, has number, f64 number, error
    Line = 7,          // name, text
    OutOfMemory = 8,   // nothing: the helper's last frame before it ends
};

enum Status : quint8 {
    Ok = 0,
    Failed = 1,    // the script threw or left no variable
    Late = 2,      // stopped at the time limit
    TooLarge = 3,  // a dump line over kMaxReply
};

// One body under construction; frame() gives it with its length.
class Writer
{
public:
    explicit Writer(Op op);
    Writer& u8(quint8 v);
    Writer& u32(quint32 v);
    Writer& f64(double v);
    Writer& text(const QString& v);
    int bodySize() const { return int(bytes.size()) - 4; }
    QByteArray frame();

private:
    QByteArray bytes;
};

double readF64(ByteReader& in);
// A text field; empty and `in` not ok when it runs past the body.
QString readText(ByteReader& in);

// What a Result carries.
struct Reply {
    quint8 status = Failed;
    // The variable's value as a number (ECMAScript ToNumber): NaN for no
    // number. The evaluator decides whether it fits 32 bits.
    double value = 0;
    bool hasNumber = false;
    double number = 0;
    // Why an Assign failed, in the engine's words (its error's text, such
    // as "SyntaxError: ..."); empty otherwise. At most kMaxErrorText units.
    QString error;
};
constexpr int kMaxErrorText = 200;
QByteArray resultFrame(const Reply& reply);
// False when the body is no well-formed Result.
bool readResult(ByteReader& in, Reply& reply);

} // namespace scriptwire

// Where the engine runs, as the evaluator sees it: frames out, bodies in,
// each by a deadline.
class ScriptLink
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        Done,
        Late,  // the deadline passed; the engine was stopped
        Gone,  // the engine ended or broke the exchange; see failure()
    };

    virtual ~ScriptLink() = default;
    virtual Outcome send(const QByteArray& frame, Clock::time_point deadline) = 0;
    // The next reply body.
    virtual Outcome receive(QByteArray& body, Clock::time_point deadline) = 0;
    // Stops the engine for good, after a reply the evaluator can't use.
    virtual void stop() = 0;
    // Why the engine is gone, for the user.
    QString failure() const { return failureText; }

protected:
    QString failureText;
};
