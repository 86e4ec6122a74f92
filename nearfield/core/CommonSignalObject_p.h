#pragma once

#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/ThreadTask_p.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::weak_ptr<QObject>)

namespace Nearfield {

class BasePackage;

// Carries signals across threads for its owner; it has no slots of its own.
// Signals are added beside the types they carry as the subsystems that use them arrive.
class CommonSignalObject : public QObject
{
    Q_OBJECT
public:
    CommonSignalObject() = default;

Q_SIGNALS:
    void postTask(std::weak_ptr<QObject> target, ThreadTask task);
    // A peer's authentication request or answer arrived.
    void reciveAuthCheck(AuthInfo auth);
    // A peer's ping, with the protocol version its body carried.
    void receivePing(qint8 version);
    void receivePong(qlonglong taskId, qint8 version);
    // A block read on the block reader's worker: its record, bytes and size, or the failure.
    void streamReady(NearFileInfo fileInfo, QByteArray bytes, qlonglong size, TransferFileResult result);
    // The write of a task's package has begun.
    void sendTask(qlonglong taskId);
    // A task's package was written in full.
    void sendTaskFinish(qlonglong taskId);
    // A task's package will not leave: dropped by the send queue or its write failed.
    void sendTaskFailed(qlonglong taskId);
    // The send step hands a package back to the queue on the main thread.
    void resetToQueue(int order, std::shared_ptr<BasePackage> package, bool requestAuth);
    void reciveAck(qlonglong taskId, AckInfo ack);
    // A pooled object goes home; typeKey is the address of its std::type_info.
    void returnObject(qulonglong typeKey, QObject *object);
};

} // namespace Nearfield
