#include "nearfield/core/MaskToken_p.h"

namespace Nearfield {

QString maskToken(const QString &token)
{
    const QString stars = QStringLiteral("****");
    if (token.size() <= 4)
        return stars;
    return token.left(4) + stars;
}

} // namespace Nearfield
