#include "platform/tessara/KCoreApplication.h"

#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

QString KDomainMgr::getDomainUrl(const QString &serviceKey) const
{
    if (serviceKey != Nearfield::Keys::TokenServiceKey)
        return QString();
    return Nearfield::NearDataCacheManager::instance()->value(Nearfield::Keys::TokenServiceUrl).toString();
}

KDomainMgr *KCoreApplication::getDomainMgr(QCoreApplication *application)
{
    if (!application)
        return nullptr;
    static KDomainMgr domainManager;
    return &domainManager;
}
