#pragma once

#include "platform/zentrix/KSingleton.h"

#include <QMap>
#include <QString>
#include <QVariant>

namespace Nearfield {

// The settings map given to init. Written once on the main thread before any worker starts,
// only read afterwards, so it takes no lock.
class NearDataCacheManager : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static NearDataCacheManager *instance();

    // Also hands the host services the settings they answer from (device id, token service).
    void setData(const QMap<QString, QVariant> &data);
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;

    int dataSendPerSecond() const;
    int progressNotifyPrecision() const;
    // The AES-256 key of the resume files: the setting "ResumeFileKey" when it holds exactly 32
    // hexadecimal characters (its UTF-8 bytes are the key), otherwise empty. Never logged.
    QString resumeFileKey() const;

private:
    NearDataCacheManager() = default;

    QMap<QString, QVariant> m_data;
};

} // namespace Nearfield
