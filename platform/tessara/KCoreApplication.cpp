#include "platform/tessara/KCoreApplication.h"

namespace {
// One application per process, so one domain manager.
KDomainMgr s_domainManager;
} // namespace

QString KDomainMgr::getDomainUrl(const QString &serviceKey) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_urls.value(serviceKey);
}

void KDomainMgr::setDomainUrl(const QString &serviceKey, const QString &url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (url.isEmpty())
        m_urls.remove(serviceKey);
    else
        m_urls.insert(serviceKey, url);
}

KDomainMgr *KCoreApplication::getDomainMgr(QCoreApplication *application)
{
    return application ? &s_domainManager : nullptr;
}
