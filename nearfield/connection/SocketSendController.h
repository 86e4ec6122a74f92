#pragma once

#include <QByteArray>
#include <QObject>

#include <deque>
#include <memory>

namespace Nearfield {

class ClientSocket;
class PostMainThreadObject;

// Writes packed frames to the socket on the main thread, whichever thread packed them, and
// tells when each frame has been handed to the network in full.
class SocketSendController : public QObject
{
    Q_OBJECT
public:
    // The send thread holds the controller while it packs, and may hold the last reference:
    // the last release therefore deletes it through its own thread's event loop.
    static std::shared_ptr<SocketSendController> create(const std::shared_ptr<ClientSocket> &socket);

    ~SocketSendController() override;

    void init();
    void unInit();
    // Any thread: the frame is written on the main thread, in the order of the calls.
    void send(qlonglong taskId, const QByteArray &bytes);

Q_SIGNALS:
    // The frame's write has begun.
    void sendTaskData(qlonglong taskId);
    // Every byte of the frame has been handed to the network.
    void sendTaskDataFinish(qlonglong taskId);
    // The frame did not go out (the socket refused it or is gone); no finish follows for it.
    void sendTaskDataFailed(qlonglong taskId);

public Q_SLOTS:
    void onMainSend(qlonglong taskId, const QByteArray &bytes);
    void onByteWritten(qint64 count);

private:
    explicit SocketSendController(const std::shared_ptr<ClientSocket> &socket);

    struct WriteEntry
    {
        qint64 taskId = 0;
        qint64 bytesLeft = 0;
        // Part of the frame reached the socket, the rest did not: its bytes are still
        // accounted for, but it never finishes.
        bool failed = false;
    };

    std::weak_ptr<ClientSocket> m_socket;
    std::deque<WriteEntry> m_writeQueue;
    std::unique_ptr<PostMainThreadObject> m_postObject;
};

} // namespace Nearfield
