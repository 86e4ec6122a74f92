#pragma once

#include <QByteArray>
#include <QObject>

namespace Nearfield {

// Lives on the main thread and carries one signal: emitted from any thread, its receiver
// runs on the main thread, so a frame packed on a worker is written where the socket lives.
class PostMainThreadObject : public QObject
{
    Q_OBJECT
public:
    explicit PostMainThreadObject(QObject *parent = nullptr);
    ~PostMainThreadObject() override;

Q_SIGNALS:
    void mainSend(qlonglong taskId, const QByteArray &bytes);
};

} // namespace Nearfield
