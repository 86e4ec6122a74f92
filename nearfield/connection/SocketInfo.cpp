#include "nearfield/connection/SocketInfo.h"

namespace Nearfield {

void registerSocketInfoMetaType()
{
    qRegisterMetaType<SocketInfo>("SocketInfo");
    qRegisterMetaType<SocketInfo>("Nearfield::SocketInfo");
}

} // namespace Nearfield
