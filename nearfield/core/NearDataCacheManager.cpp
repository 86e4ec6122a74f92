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
    // The bounds are tested on the stored number itself (4.5 is out of range), the result is
    // that number read as an integer.
    const QVariant stored = value(Keys::ProgressNotifyPrecision, 2);
    bool ok = false;
    const double number = stored.toDouble(&ok);
    if (!ok || number < 0 || number > 4)
        return 2;
    return stored.toInt();
}

} // namespace Nearfield
