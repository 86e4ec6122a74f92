#include "platform/tessara/KDcInfoCDetail.h"

#include <QSettings>
#include <QUuid>

#include <mutex>

namespace {
std::mutex s_mutex;
QString s_storedId;
QString s_configuredId;

QString loadOrCreateStoredId()
{
    const QString key = QStringLiteral("hdid3");
    QSettings store(QSettings::UserScope, QStringLiteral("meridel"), QStringLiteral("tessara"));
    QString id = store.value(key).toString();
    if (id.isEmpty()) {
        id = QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
        store.setValue(key, id);
        store.sync();
    }
    return id;
}
} // namespace

QString KDcInfoCDetail::getHdid3()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_configuredId.isEmpty())
        return s_configuredId;
    if (s_storedId.isEmpty())
        s_storedId = loadOrCreateStoredId();
    return s_storedId;
}

void KDcInfoCDetail::setConfiguredHdid3(const QString &id)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_configuredId = id;
}
