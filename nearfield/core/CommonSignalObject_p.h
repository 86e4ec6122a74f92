#pragma once

#include "nearfield/core/ThreadTask_p.h"

#include <QObject>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::weak_ptr<QObject>)

namespace Nearfield {

// Carries signals across threads for its owner; it has no slots of its own.
// Signals are added beside the types they carry as the subsystems that use them arrive.
class CommonSignalObject : public QObject
{
    Q_OBJECT
public:
    CommonSignalObject() = default;

Q_SIGNALS:
    void postTask(std::weak_ptr<QObject> target, ThreadTask task);
    // A peer's ping or pong arrived, with the body version it carried.
    void receivePing(qint8 version);
    void receivePong(qlonglong taskId, qint8 version);
    void returnObject(QString typeKey, QObject *object);
};

} // namespace Nearfield
