// What starting a Qt console program costs with a given set of Qt libraries
// (chosen at link time, each kept even though nothing here calls it): the
// application object, then a file opened and closed.   startup_qt FILE
#include <QCoreApplication>
#include <QFile>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QFile f(QCoreApplication::arguments().value(1));
    return f.open(QIODevice::ReadOnly) ? 0 : 1;
}
