#include "nearfield/manager/NearfieldManagerImpl.h"

namespace Nearfield {

// Placeholders until the recovery tasks land.

bool NearfieldManagerImpl::recoverTaskByOwnerId(const std::shared_ptr<FileDataImpl> &, const Device &)
{
    meets(__PRETTY_FUNCTION__, NeedRunning);
    return false;
}

bool NearfieldManagerImpl::recoverFromConfigFile(const std::shared_ptr<ConnectChannel> &, const std::shared_ptr<FileDataImpl> &,
                                                 qint64, const QString &, bool)
{
    return false;
}

} // namespace Nearfield
