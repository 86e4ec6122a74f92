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

    void claim(const QString &path);
    // True when this was the last claim on the path (or it had none).
    bool release(const QString &path);

private:
    SendConfigClaims() = default;

    QHash<QString, int> m_claims;
};

} // namespace Nearfield
