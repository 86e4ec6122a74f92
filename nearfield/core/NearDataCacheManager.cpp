#include "nearfield/core/NearDataCacheManager_p.h"

#include "nearfield/core/SingletonAccess_p.h"

#include "nearfield/core/NearfieldKeys_p.h"
#include "platform/tessara/KCoreApplication.h"
#include "platform/tessara/KDcInfoCDetail.h"

#include <QCoreApplication>

namespace Nearfield {

static NearDataCacheManager *s_instance = nullptr;

NearDataCacheManager *NearDataCacheManager::instance()
{
    return singletonInstance(QStringLiteral("NearDataCacheManager"), s_instance, [] { return new NearDataCacheManager(); });
}

void NearDataCacheManager::setData(const QMap<QString, QVariant> &data)
{
    m_data = data;
    // The host services read their configuration from what they are handed, never from here.
    KDcInfoCDetail::setConfiguredHdid3(value(Keys::DeviceId).toString());
    if (KDomainMgr *domains = KCoreApplication::getDomainMgr(QCoreApplication::instance()))
        domains->setDomainUrl(Keys::TokenServiceKey, value(Keys::TokenServiceUrl).toString());
}

QVariant NearDataCacheManager::value(const QString &key, const QVariant &defaultValue) const
{
    return m_data.value(key, defaultValue);
}

int NearDataCacheManager::dataSendPerSecond() const
{
    return value(Keys::DataSendPerSecond, 0).toInt();
}

int NearDataCacheManager::progressNotifyPrecision() const
{
    // The bounds are tested on the stored number itself (4.5 is out of range), the result is
    // that number read as an integer.
    const QVariant stored = value(Keys::ProgressNotifyPrecision, 2);
    bool ok = false;
    const double number = stored.toDouble(&ok);
    if (!ok || number < 0 || number > 4)
        return 2;
    return stored.toInt();
}

QString NearDataCacheManager::resumeFileKey() const
{
    static const int keyLength = 32;
    const QString key = value(Keys::ResumeFileKey).toString();
    if (key.size() != keyLength)
        return QString();
    for (const QChar c : key) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return QString();
    }
    return key;
}

} // namespace Nearfield
