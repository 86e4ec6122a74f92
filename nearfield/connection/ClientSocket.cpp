#include "nearfield/connection/ClientSocket.h"

#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/QtClientSocket.h"

#include <cstring>

namespace Nearfield {

ClientSocket::ClientSocket(int kind, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
{
}

ClientSocket::~ClientSocket() = default;

qint64 ClientSocket::readInto(char *data, qint64 count)
{
    if (!data || count <= 0)
        return 0;
    QByteArray bytes(int(count), Qt::Uninitialized);
    const qint64 got = read(bytes, count);
    if (got > 0)
        std::memcpy(data, bytes.constData(), size_t(got));
    return got;
}

void ClientSocket::flush()
{
}

void ClientSocket::abort()
{
    disconnectFromHost();
}

void ClientSocket::setReadingHeld(bool)
{
}

std::shared_ptr<ClientSocket> createClientSocket(int kind)
{
    return makeDeleteLaterShared<ClientSocket>(new QtClientSocket(kind));
}

} // namespace Nearfield
