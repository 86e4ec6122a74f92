#pragma once

#include <QString>

namespace Nearfield {

// "Nearfield::Class::method" out of a compiler's pretty function signature.
QString qualifiedFunctionName(const char *prettyFunction);

void writeNearfieldLog(const QString &function, const QString &message);
void writeDiscoverLog(const QString &function, const QString &message);

} // namespace Nearfield

// Every line is "<full function name> <message>"; tokens only ever through maskToken.
#define NF_LOG(message) \
    ::Nearfield::writeNearfieldLog(::Nearfield::qualifiedFunctionName(__PRETTY_FUNCTION__), (message))
#define DISCOVER_LOG(message) \
    ::Nearfield::writeDiscoverLog(::Nearfield::qualifiedFunctionName(__PRETTY_FUNCTION__), (message))
