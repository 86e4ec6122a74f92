#pragma once

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"

#include <QObject>
#include <QString>

namespace Nearfield {

// Carries the results of file jobs from their worker thread back to the main thread.
// The signatures spell the names the manager registers, so queued delivery finds them.
class CallBackObject : public QObject
{
    Q_OBJECT
public:
    CallBackObject();

Q_SIGNALS:
    void getConfigFileFinish(QString path, NearFileInfo fileInfo, TransferFileResult result);
    void md5Finish(NearFileInfo fileInfo, TransferFileResult result);
};

} // namespace Nearfield
