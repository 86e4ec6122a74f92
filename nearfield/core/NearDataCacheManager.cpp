#include "nearfield/core/NearDataCacheManager_p.h"

#include "nearfield/core/SingletonAccess_p.h"

#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

static NearDataCacheManager *s_instance = nullptr;

NearDataCacheManager *NearDataCacheManager::instance()
{
    return singletonInstance(QStringLiteral("NearDataCacheManager"), s_instance, [] { return new NearDataCacheManager(); });
}

void NearDataCacheManager::setData(const QMap<QString, QVariant> &data)
{
    m_data = data;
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
    const QVariant stored = value(Keys::ProgressNotifyPrecision, 2);
    bool ok = false;
    const int precision = stored.toInt(&ok);
    if (!ok || precision < 0 || precision > 4)
        return 2;
    return precision;
}

} // namespace Nearfield
