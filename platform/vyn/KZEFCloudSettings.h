#pragma once

#include <QSettings>

namespace vyn {

// The host's cloud settings: a QSettings store of its own (organisation "meridel",
// application "zefcloud"), apart from the host application's settings.
class KZEFCloudSettings : public QSettings
{
    Q_OBJECT
public:
    explicit KZEFCloudSettings(QSettings::Scope scope = QSettings::UserScope, QObject *parent = nullptr);
};

} // namespace vyn
