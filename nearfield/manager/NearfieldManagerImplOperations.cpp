#include "nearfield/manager/NearfieldManagerImpl.h"

#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

// Placeholders until the operate tasks land: nothing is found, nothing is done.

std::shared_ptr<TaskOperate> NearfieldManagerImpl::makePauseOperate(bool)
{
    return {};
}

std::shared_ptr<TaskOperate> NearfieldManagerImpl::makeResumeOperate(bool)
{
    return {};
}

std::shared_ptr<TaskOperate> NearfieldManagerImpl::makeCancelOperate(bool)
{
    return {};
}

void NearfieldManagerImpl::pauseTaskByOwnerId(const std::shared_ptr<FileDataImpl> &)
{
    meets(__PRETTY_FUNCTION__, NeedInit);
}

void NearfieldManagerImpl::resumeTaskByOwnerId(const std::shared_ptr<FileDataImpl> &)
{
    meets(__PRETTY_FUNCTION__, NeedInit);
}

void NearfieldManagerImpl::cancelTaskByOwnerId(const std::shared_ptr<FileDataImpl> &)
{
    meets(__PRETTY_FUNCTION__, NeedInit);
}

bool NearfieldManagerImpl::operateTaskByOwnerId(const std::shared_ptr<FileDataImpl> &, const OperateFactory &)
{
    return false;
}

void NearfieldManagerImpl::cancelCachedTask(const QString &)
{
}

bool NearfieldManagerImpl::recoverOnChannel(const std::shared_ptr<FileDataImpl> &, const std::shared_ptr<ConnectChannel> &)
{
    return false;
}

} // namespace Nearfield
