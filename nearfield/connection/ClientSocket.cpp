#include "nearfield/connection/ClientSocket.h"

#include "nearfield/connection/DeleteLater.h"
#include "nearfield/connection/QtClientSocket.h"

namespace Nearfield {

ClientSocket::ClientSocket(int kind, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
{
}

ClientSocket::~ClientSocket() = default;

void ClientSocket::abort()
{
    disconnectFromHost();
}

std::shared_ptr<ClientSocket> createClientSocket(int kind)
{
    return makeDeleteLaterShared<ClientSocket>(new QtClientSocket(kind));
}

} // namespace Nearfield
