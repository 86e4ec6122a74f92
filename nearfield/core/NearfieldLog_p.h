#pragma once

#include <QString>

namespace Nearfield {

// "Nearfield::Class::method" out of a compiler's pretty function signature.
QString qualifiedFunctionName(const char *prettyFunction);

bool isNearfieldLogOn();
bool isDiscoverLogOn();
void writeNearfieldLog(const QString &function, const QString &message);
void writeDiscoverLog(const QString &function, const QString &message);

} // namespace Nearfield

// Every line is "<full function name> <message>"; tokens only ever through maskToken. The
// category is tested first, so a line that is filtered out costs no formatting.
#define NF_LOG(message) \
    do { \
        if (::Nearfield::isNearfieldLogOn()) \
            ::Nearfield::writeNearfieldLog(::Nearfield::qualifiedFunctionName(__PRETTY_FUNCTION__), (message)); \
    } while (false)
#define DISCOVER_LOG(message) \
    do { \
        if (::Nearfield::isDiscoverLogOn()) \
            ::Nearfield::writeDiscoverLog(::Nearfield::qualifiedFunctionName(__PRETTY_FUNCTION__), (message)); \
    } while (false)
