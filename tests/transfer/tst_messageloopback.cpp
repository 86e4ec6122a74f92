#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/SocketServerService.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"
#include "nearfield/transfer/SendMessageTask.h"

#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

const QString kLocalToken = QStringLiteral("Mq4sEf7hIj1lMn5z");
const QString kLocalSecret = QStringLiteral("k8W2e4R6t8Y0u2I4o6P8a0S2d4F6g8H1");

// One device: the services a manager would lend its channel, and what its host sees.
struct Device
{
    explicit Device(quint16 seed)
        : sent(services.observerCenter.get(), &NearfieldObserverCenter::sendMessageStateChange)
        , received(services.observerCenter.get(), &NearfieldObserverCenter::reciveMessageStateChange)
    {
        services.seedCreator->setSeed(seed);
        services.commonBodyHandlers = ReceivingTaskHandler::makeBodyHandlers();
        services.threadPoolManager->init(true, 0);
        addFileControllers(services);
    }
    ~Device()
    {
        if (channel)
            channel->unInit();
    }

    ChannelServices services{std::make_shared<ThreadPoolManager>(), std::make_shared<SeedCreator>(),
                             std::make_shared<NearfieldObserverCenter>(), std::make_shared<NearfieldHandlerManager>(), nullptr, {}, {}};
    std::shared_ptr<ConnectChannel> channel;
    QSignalSpy sent;
    QSignalSpy received;
};

std::shared_ptr<MessageDataImpl> messageData(const QString &eventData, bool encrypt)
{
    auto data = std::make_shared<MessageDataImpl>();
    data->setEventData(eventData);
    Json::Value header;
    header["from"] = "loopback";
    data->setHeaderData(header);
    data->setEncrypt(encrypt);
    return data;
}

qint64 send(Device &from, const QString &text, bool encrypt)
{
    auto task = std::make_shared<SendMessageTask>(from.channel, 0, messageData(text, encrypt));
    from.channel->addTask(task);
    return task->getTaskId();
}

} // namespace

class tst_MessageLoopback : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void messageAndAcknowledgement_data();
    void messageAndAcknowledgement();

private:
    bool connectPair(Device &client, Device &server);

    std::unique_ptr<SocketServerService> m_server;
    quint16 m_port = 0;
};

void tst_MessageLoopback::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_MessageLoopback::init()
{
    NearDataCacheManager::instance()->setData({{"LocalAuthToken", kLocalToken}, {"LocalAuthSecretKey", kLocalSecret}});
    m_server = std::make_unique<SocketServerService>();
    m_port = m_server->startServer(0);
    QVERIFY(m_port != 0);
}

void tst_MessageLoopback::cleanup()
{
    m_server.reset();
    NearDataCacheManager::instance()->setData({});
}

bool tst_MessageLoopback::connectPair(Device &client, Device &server)
{
    QObject::connect(m_server.get(), &SocketServerService::newClientConnect, server.services.observerCenter.get(),
                     [&server](std::shared_ptr<ClientSocket> socket) {
                         server.channel = makeDeleteLaterShared(new ConnectChannel(socket));
                         if (!server.channel->init(&server.services, socket->peerAddress(), socket->peerPort(), -1, 0,
                                                   QString(), QString(), QString(), {}))
                             server.channel.reset();
                     });
    client.channel = makeDeleteLaterShared(new ConnectChannel());
    // The local delegate admits both sides.
    return client.channel->init(&client.services, QStringLiteral("127.0.0.1"), m_port, 3, 3000, QString(), QString(),
                                QString(), {});
}

void tst_MessageLoopback::messageAndAcknowledgement_data()
{
    QTest::addColumn<bool>("fromServer");
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("client to server, plain") << false << false;
    QTest::newRow("client to server, encrypted") << false << true;
    QTest::newRow("server to client, plain") << true << false;
    QTest::newRow("server to client, encrypted") << true << true;
}

void tst_MessageLoopback::messageAndAcknowledgement()
{
    QFETCH(bool, fromServer);
    QFETCH(bool, encrypt);
    Device client(31), server(32);
    QVERIFY(connectPair(client, server));
    QTRY_VERIFY(server.channel && client.channel && client.channel->getHostVersion() != 0);

    if (fromServer) {
        // The server has no token of its own until the client has offered one.
        send(client, QStringLiteral("hello"), false);
        QTRY_COMPARE(client.sent.count(), 2);
        QTRY_VERIFY(server.channel->hasPublishedToken());
        client.sent.clear();
        server.received.clear();
    }
    Device &from = fromServer ? server : client;
    Device &to = fromServer ? client : server;
    const QString text = QStringLiteral("message with ünïcode, %1").arg(encrypt ? "enciphered" : "in clear");
    const qint64 id = send(from, text, encrypt);
    QVERIFY(id != 0);

    QTRY_COMPARE(from.sent.count(), 2);
    QCOMPARE(from.sent.at(0).at(0).value<MessageReply>().getResult(), MessageWritten);
    QCOMPARE(from.sent.at(1).at(0).value<MessageReply>().getResult(), MessageAcknowledged);
    for (const QList<QVariant> &args : qAsConst(from.sent))
        QCOMPARE(args.at(0).value<MessageReply>().getTaskId(), id);

    QCOMPARE(to.received.count(), 1);
    const MessageReply delivered = to.received.at(0).at(0).value<MessageReply>();
    QCOMPARE(delivered.getResult(), MessageReceived);
    QCOMPARE(delivered.getTaskId(), id);
    QCOMPARE(delivered.getEventData(), text);
    QCOMPARE(QString::fromStdString(delivered.getHeader()["from"].asString()), QStringLiteral("loopback"));

    // Nothing further arrives for the ended task.
    QTest::qWait(50);
    QCOMPARE(from.sent.count(), 2);
    QCOMPARE(to.received.count(), 1);
}

QTEST_MAIN(tst_MessageLoopback)
#include "tst_messageloopback.moc"
