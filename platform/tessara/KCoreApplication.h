#pragma once

#include <QMap>
#include <QString>

#include <mutex>

class QCoreApplication;

// Base addresses of the host's web services by service key, as the host configured them (the
// library hands it the "TokenServiceUrl" setting given to init for the token service,
// "merideldevice").
class KDomainMgr
{
public:
    // Empty when the key is unknown or its address is not set.
    QString getDomainUrl(const QString &serviceKey) const;
    // An empty url forgets the key's address. Any thread.
    void setDomainUrl(const QString &serviceKey, const QString &url);

private:
    mutable std::mutex m_mutex;
    QMap<QString, QString> m_urls;
};

class KCoreApplication
{
public:
    // The running application's domain manager; none without an application.
    static KDomainMgr *getDomainMgr(QCoreApplication *application);
};
