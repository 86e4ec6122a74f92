#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

// Settings given to the host: one KEY=VALUE pair, an INI file, or lines on standard input.

bool insertSettingPair(const QString &pair, QMap<QString, QVariant> *settings, QString *problem);

// path "-" reads standard input.
bool readSettingsFile(const QString &path, QMap<QString, QVariant> *settings, QString *problem);
