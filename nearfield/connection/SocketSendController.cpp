#include "nearfield/connection/SocketSendController.h"

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/PostMainThreadObject.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

std::shared_ptr<SocketSendController> SocketSendController::create(const std::shared_ptr<ClientSocket> &socket)
{
    return makeDeleteLaterShared(new SocketSendController(socket));
}

SocketSendController::SocketSendController(const std::shared_ptr<ClientSocket> &socket)
    : m_socket(socket)
    , m_postObject(std::make_unique<PostMainThreadObject>())
{
}

SocketSendController::~SocketSendController() = default;

void SocketSendController::init()
{
    connect(m_postObject.get(), &PostMainThreadObject::mainSend, this, &SocketSendController::onMainSend,
            Qt::UniqueConnection);
    if (std::shared_ptr<ClientSocket> socket = m_socket.lock())
        connect(socket.get(), &ClientSocket::byteWritten, this, &SocketSendController::onByteWritten,
                Qt::UniqueConnection);
}

void SocketSendController::unInit()
{
    if (std::shared_ptr<ClientSocket> socket = m_socket.lock())
        socket->disconnect(this);
}

void SocketSendController::send(qlonglong taskId, const QByteArray &bytes)
{
    Q_EMIT m_postObject->mainSend(taskId, bytes);
}

void SocketSendController::onMainSend(qlonglong taskId, const QByteArray &bytes)
{
    std::shared_ptr<ClientSocket> socket = m_socket.lock();
    if (!socket) {
        NF_LOG(QStringLiteral("socket is null"));
        // The queue waits for this frame; it must learn that it will not leave.
        Q_EMIT sendTaskDataFailed(taskId);
        return;
    }
    const qint64 written = socket->write(bytes);
    if (written < bytes.size()) {
        NF_LOG(QStringLiteral("write failed, taskId = %1 size = %2 written = %3")
                   .arg(taskId)
                   .arg(bytes.size())
                   .arg(written));
        if (written > 0)
            m_writeQueue.push_back({taskId, written, true});
        Q_EMIT sendTaskDataFailed(taskId);
        return;
    }
    m_writeQueue.push_back({taskId, written, false});
    Q_EMIT sendTaskData(taskId);
    // Out now rather than on the loop's next pass (one frame is in flight at a time, so the
    // socket's buffer is empty and the write is usually whole); the finish may come from here.
    socket->flush();
}

void SocketSendController::onByteWritten(qint64 count)
{
    while (!m_writeQueue.empty()) {
        WriteEntry &front = m_writeQueue.front();
        const qint64 rest = count - front.bytesLeft;
        if (rest < 0) {
            front.bytesLeft -= count;
            return;
        }
        const WriteEntry done = front;
        m_writeQueue.pop_front();
        if (!done.failed)
            Q_EMIT sendTaskDataFinish(done.taskId);
        if (rest == 0)
            return;
        count = rest;
    }
    NF_LOG(QStringLiteral("tasksizequeue is empty"));
}

} // namespace Nearfield
