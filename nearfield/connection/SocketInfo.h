#pragma once

#include <QMetaType>
#include <QString>

namespace Nearfield {

// A peer address as a socket reply carries it.
struct SocketInfo
{
    QString ip;
    qint32 port = 0;
};

// Under "SocketInfo" (what signals spell) and "Nearfield::SocketInfo".
void registerSocketInfoMetaType();

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::SocketInfo)
