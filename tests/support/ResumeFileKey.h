#pragma once

#include "nearfield/core/NearDataCacheManager_p.h"

#include <QString>

// The key resume records are enciphered with, as the host's settings give it; empty clears the
// settings, so no record can be written.
inline void setResumeFileKey(const QString &key)
{
    Nearfield::NearDataCacheManager::instance()->setData({{QStringLiteral("ResumeFileKey"), key}});
}
