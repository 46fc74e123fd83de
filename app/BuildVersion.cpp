/*
 * Gives the build string taken from Version.h's KORVEX_BUILD_VERSION_STRING.
 */
#include "BuildVersion.h"

#include "Version.h"

const char* buildVersion()
{
    return KORVEX_BUILD_VERSION_STRING;
}
