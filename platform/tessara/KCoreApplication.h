#pragma once

#include <QString>

class QCoreApplication;

// Base addresses of the host's web services by service key. This stand-in answers the token
// service ("merideldevice") from the "TokenServiceUrl" setting given to init.
class KDomainMgr
{
public:
    // Empty when the key is unknown or its address is not set.
    QString getDomainUrl(const QString &serviceKey) const;
};

class KCoreApplication
{
public:
    // The running application's domain manager; none without an application.
    static KDomainMgr *getDomainMgr(QCoreApplication *application);
};
