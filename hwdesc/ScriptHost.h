#pragma once

#include "ScriptWire.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <memory>

// The script engine behind the expression evaluator: one QJSEngine with the
// start-up functions EXP2 and exp2, answering the requests of ScriptWire.h.
// Every run is interrupted at its time limit where the engine checks for
// it (interpreted code); the helper's parent stops the rest. Needs a
// QCoreApplication to exist.
class ScriptHost
{
public:
    ScriptHost();
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Runs one request body and hands each reply frame to `send`. False on
    // a malformed request, or when `send` returned false.
    bool serve(const QByteArray& body, const std::function<bool(const QByteArray&)>& send);

    // The global object's own names right after start-up and the names it
    // inherits: the evaluator leaves definitions of these to the engine.
    QStringList globalNames() const;

private:
    struct Engine;
    std::unique_ptr<Engine> d;
};

// The engine in this process, for tests and fuzz targets that trade the
// helper's limits for speed: runs stop at the time limit only where the
// engine checks, and memory is the process's own.
std::unique_ptr<ScriptLink> makeInProcessScriptLink();
