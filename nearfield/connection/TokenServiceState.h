#pragma once

#include "platform/zentrix/KSingleton.h"

#include <QString>

#include <mutex>

namespace Nearfield {

// What the token service's requests keep for the whole process, reached through the host's
// registry: its base address once found and this device's id once read. Any thread.
class TokenServiceState : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static TokenServiceState *instance();

    // The kept base address, else found by `find` and kept when not empty.
    template <typename Find>
    QString baseAddress(Find find)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_baseAddress.isEmpty())
            m_baseAddress = find();
        return m_baseAddress;
    }
    void resetBaseAddress();

    // Read from the host services on first use, then kept.
    QString deviceId();

private:
    TokenServiceState() = default;

    std::mutex m_mutex;
    QString m_baseAddress;
    QString m_deviceId;
};

} // namespace Nearfield
