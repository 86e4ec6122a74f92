#include "platform/zentrix/KLibrary.h"

namespace zentrix {

bool KLibrary::load(const QString &name)
{
    return name == QLatin1String("plexor");
}

} // namespace zentrix
