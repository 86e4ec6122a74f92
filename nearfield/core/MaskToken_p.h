#pragma once

#include <QString>

namespace Nearfield {

// The only form in which a token may reach a log line: its first four characters and
// "****", or "****" alone when it has four characters or fewer.
QString maskToken(const QString &token);

} // namespace Nearfield
