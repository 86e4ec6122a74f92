#include "HostSides.h"

QString HostSides::setUp(const QString &addressFirst, const QString &addressSecond, QString *error)
{
    const QString reason = m_pair.setUp(addressFirst, addressSecond, error);
    if (reason.isEmpty() && error->isEmpty() && !m_home.isValid())
        *error = QStringLiteral("no home folder for the hosts: %1").arg(m_home.errorString());
    return reason;
}

bool HostSides::addDefaultRoutes(QString *error)
{
    return m_pair.first.run({"ip", "route", "add", "default", "dev", "nfveth0"}, error)
           && m_pair.second.run({"ip", "route", "add", "default", "dev", "nfveth1"}, error);
}
