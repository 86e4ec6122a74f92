#include "nearfield/core/ProgressThrottle_p.h"

#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

#include <QObject>
#include <QVariant>

#include <cmath>

namespace Nearfield {

bool needNotifyProgress(const NearFileInfo &info, QObject *reporter)
{
    if (info.fileLength <= 0 || !reporter)
        return false;
    return needNotifyProgress(info, reporter, NearDataCacheManager::instance()->progressNotifyPrecision());
}

bool needNotifyProgress(const NearFileInfo &info, QObject *reporter, int precision)
{
    if (info.fileLength <= 0 || !reporter)
        return false;
    static const QByteArray property = Keys::PreTransmissionProgress.toLatin1();
    const float percent = float(double(info.fileOffset) * 100.0 / double(info.fileLength));
    if (precision > 0) {
        const QVariant stored = reporter->property(property.constData());
        if (precision == 1) {
            if (stored.toInt() == int(percent))
                return false;
        } else {
            // Formed from the single-precision 0.1 widened to double (0.10000000149011612),
            // so the steps are a hair above 0.1, 0.01 and 0.001 for precisions 2, 3 and 4.
            const double threshold = std::pow(double(0.1f), precision - 1);
            if (threshold >= double(percent) - double(stored.toFloat()))
                return false;
        }
    }
    reporter->setProperty(property.constData(), QVariant(percent));
    return true;
}

} // namespace Nearfield
