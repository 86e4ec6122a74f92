#include "nearfield/core/NearDataCacheManager_p.h"

#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

static NearDataCacheManager *s_instance = nullptr;

NearDataCacheManager *NearDataCacheManager::instance()
{
    if (s_instance)
        return s_instance;
    const QString name = QStringLiteral("NearDataCacheManager");
    auto *found = qobject_cast<NearDataCacheManager *>(zentrix::KSingleton::getSingleton(name));
    if (!found) {
        zentrix::KSingleton::registerSingleton(
            name, [] { return new NearDataCacheManager(); },
            [](zentrix::KSingleton *object) {
                delete object;
                s_instance = nullptr;
            });
        found = qobject_cast<NearDataCacheManager *>(zentrix::KSingleton::getSingleton(name));
    }
    s_instance = found;
    return s_instance;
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
