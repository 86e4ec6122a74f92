#include "platform/vyn/KZEFCloudSettings.h"

namespace vyn {

KZEFCloudSettings::KZEFCloudSettings(QSettings::Scope scope, QObject *parent)
    : QSettings(scope, QStringLiteral("meridel"), QStringLiteral("zefcloud"), parent)
{
}

} // namespace vyn
