#pragma once

#include "platform/zentrix/KSingleton.h"

#include <QHash>
#include <QString>

namespace Nearfield {

// Who still needs each "send" resume file. Every device of one send shares the owner id and
// so the file (the readers of one process share their write directory): the last of them to
// let go decides whether it is deleted. Process-wide, reached through the host's registry;
// main thread only, like every reader.
class SendConfigClaims : public zentrix::KSingleton
{
    Q_OBJECT
public:
    static SendConfigClaims *instance();

    // A new registration of the file: it takes over from any device whose connection ended.
    void claim(const QString &path);
    // The file is done with on this device (finished, failed or cancelled). True when nobody
    // needs the resume file any more: no other device sends it, and none lost its connection
    // in the middle of it.
    bool release(const QString &path);
    // The connection ended under an unfinished transfer: its recovery needs the resume file,
    // so the other devices finishing must not delete it.
    void abandon(const QString &path);

private:
    SendConfigClaims() = default;

    struct Claim
    {
        int live = 0;
        bool abandoned = false;
    };
    QHash<QString, Claim> m_claims;
};

} // namespace Nearfield
