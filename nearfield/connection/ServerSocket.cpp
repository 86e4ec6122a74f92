#include "nearfield/connection/ServerSocket.h"

#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/QtServerSocket.h"

namespace Nearfield {

ServerSocket::ServerSocket(QObject *parent)
    : QObject(parent)
{
}

ServerSocket::~ServerSocket() = default;

std::shared_ptr<ServerSocket> createServerSocket()
{
    return makeDeleteLaterShared<ServerSocket>(new QtServerSocket());
}

} // namespace Nearfield
