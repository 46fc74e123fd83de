/*
 * Two names count as one target when resolvedPath gives the same text for both.
 */
#include "CommandChecks.h"

#include "FileIo.h"

bool sameTarget(const QString& a, const QString& b)
{
    return resolvedPath(a) == resolvedPath(b);
}
