#pragma once

#include <QMetaType>
#include <QString>

namespace Nearfield {

// The body of an acknowledgement, as carried in {"ver", "code", "msg", "error"}.
struct AckInfo
{
    qint32 ver = 2;
    qint32 code = 0;
    QString msg;
    qint32 error = 0; // an AckRespondCode
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::AckInfo)
