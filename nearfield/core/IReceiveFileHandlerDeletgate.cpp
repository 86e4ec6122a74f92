#include "nearfield/core/IReceiveFileHandlerDeletgate.h"

#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

IReceiveFileHandlerDeletgate::~IReceiveFileHandlerDeletgate() = default;

QString IReceiveFileHandlerDeletgate::getName() const
{
    return Keys::ReceiveFileHandler;
}

} // namespace Nearfield
