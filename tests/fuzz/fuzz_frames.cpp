// One input is what a peer sends on an accepted connection. The first byte chooses the
// channel: admitted with a key of one of the three ciphers or not yet, with an authentication
// delegate that grants every check or without one, and how many bytes each read brings. The
// rest goes through the channel's own receive controller, unpacker and protocol handlers.
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldCodec_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include "LinkedChannels.h"
#include "ThreadCount.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <thread>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("fuzz-token-0001");

QString keyFor(int codecId)
{
    return codecId == CodecTripleDesEcb ? QStringLiteral("0123456789abcdefghijklmn")
                                        : QStringLiteral("0123456789abcdef");
}

// A standing socket that, as a real one does, reports its closing later from the event loop,
// so the channel is dropped the way the manager drops it.
class FuzzSocket : public StandingSocket
{
public:
    void disconnectFromHost() override
    {
        if (closed)
            return;
        closed = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                Q_EMIT sigConnectStateChange(SocketUnconnected);
                Q_EMIT sigDisConnected();
            },
            Qt::QueuedConnection);
    }
    bool isConnected() const override { return !closed; }
};

// Grants every token it is asked about, with the key of the chosen cipher.
class GrantingAuthHandler : public IAuthHandlerDelegate
{
public:
    explicit GrantingAuthHandler(int codecId)
        : m_codecId(codecId)
    {
    }
    void requestToken(const Callback &callback) override { callback(true, grant(kToken)); }
    void requestSecret(const QString &token, const Callback &callback) override { callback(true, grant(token)); }
    bool canUseTokenCache() override { return false; }

private:
    QMap<QString, QVariant> grant(const QString &token) const
    {
        return {{QStringLiteral("code"), 0},
                {QStringLiteral("msg"), QString()},
                {QStringLiteral("token"), token},
                {QStringLiteral("expire"), 86400000},
                {QStringLiteral("secret_key"), keyFor(m_codecId)},
                {QStringLiteral("timestamp"), 1700000000000LL},
                {QStringLiteral("type"), m_codecId}};
    }
    int m_codecId;
};

// Runs the event loop until no parse pass is left and the socket is read out or no longer
// read (a closed connection, a paused peer), then handles what the passes posted; bounded.
void settle(FuzzSocket *socket, const std::shared_ptr<ConnectChannel> &channel)
{
    int idleRounds = 0;
    for (int round = 0; round < 100000 && idleRounds < 50; ++round) {
        const int before = socket->incoming.size();
        QCoreApplication::processEvents();
        SocketReciveController *controller = channel ? channel->getReciveController() : nullptr;
        if (!controller || (socket->incoming.isEmpty() && !controller->hasPendingParse()))
            break;
        idleRounds = !controller->hasPendingParse() && socket->incoming.size() == before ? idleRounds + 1 : 0;
        std::this_thread::yield();
    }
    QCoreApplication::processEvents();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false"));
    getMainThreadId();
    NearObjectManager::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    const bool admitted = choice & 1;
    const int codecId = 1 + (choice >> 1) % 3;
    const bool withDelegate = choice & 8;
    const int readSize = 1 + (choice >> 4) * 4096;
    const QByteArray stream(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const int threadsBefore = processThreadCount();

    ChannelServices services;
    services.seedCreator = std::make_shared<SeedCreator>();
    services.seedCreator->setSeed(0x0f0f);
    services.observerCenter = std::make_shared<NearfieldObserverCenter>();
    services.handlerManager = std::make_shared<NearfieldHandlerManager>();
    services.commonBodyHandlers = ReceivingTaskHandler::makeBodyHandlers();
    if (withDelegate)
        services.handlerManager->addHandler(std::make_shared<GrantingAuthHandler>(codecId));
    services.threadPoolManager = std::make_shared<ThreadPoolManager>();
    services.threadPoolManager->init(true, 0);
    addFileControllers(services);

    auto *socket = new FuzzSocket();
    std::shared_ptr<ClientSocket> socketHolder = makeDeleteLaterShared<ClientSocket>(socket);
    std::shared_ptr<ConnectChannel> channel = makeDeleteLaterShared(new ConnectChannel(socketHolder));
    // The manager's rule: a report with an error or a disconnect drops the channel.
    // A dropped channel is still held until the input ends: packages it had queued for itself
    // may still arrive, and a slot that runs after its owner let go is the lifetimes' concern.
    std::shared_ptr<ConnectChannel> retired;
    QObject context;
    QObject::connect(services.observerCenter.get(), &NearfieldObserverCenter::socketConnectStateChange, &context,
                     [&channel, &retired](SocketReply reply) {
                         if ((reply.getErrorCode() != SocketNoError || reply.getConnectState() == SocketUnconnected)
                             && channel) {
                             channel->unInit();
                             retired = std::move(channel);
                         }
                     });
    if (channel->init(&services, socket->peerAddress(), socket->peerPort(), -1, 0, QString(), QString(), QString(), {})) {
        if (admitted) {
            TokenInfo token;
            token.token = kToken;
            token.secretKey = keyFor(codecId);
            token.type = codecId;
            token.expire = 86400000;
            token.timestamp = 1700000000000;
            channel->onUpdateToken(token);
        }
        for (int at = 0; at < stream.size() && channel; at += readSize) {
            socket->deliver(stream.mid(at, readSize));
            settle(socket, channel);
        }
    }
    if (channel)
        channel->unInit();
    QCoreApplication::processEvents();
    channel.reset();
    retired.reset();
    socketHolder.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    services.threadPoolManager->release();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A dropped worker ends on its own; the next input starts only when it has, so the leak
    // check never looks at a thread that is still on its way out.
    for (int wait = 0; wait < 1000 && processThreadCount() > threadsBefore; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

