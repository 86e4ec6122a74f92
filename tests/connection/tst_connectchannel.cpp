#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/connection/NearfieldPackProcesser.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/SocketReciveController.h"
#include "nearfield/connection/SocketServerService.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/IAuthHandlerDelegate.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/DownloadNames.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"

#include "ReplyTypes.h"
#include "ThreadCount.h"
#include "LogCapture.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QString kLocalToken = QStringLiteral("Ab3dEf7hIj1lMn5p");
const QString kLocalSecret = QStringLiteral("q8W2e4R6t8Y0u2I4o6P8a0S2d4F6g8H0");
const QString kForeignToken = QStringLiteral("Foreign0Token0123456");

// Offers a token no local delegate knows.
class ForeignAuthHandler : public IAuthHandlerDelegate
{
public:
    void requestToken(const Callback &callback) override
    {
        callback(true, {{"code", 0}, {"token", kForeignToken}, {"secret_key", kLocalSecret},
                        {"expire", qint64(86400000)}, {"timestamp", qint64(1)}, {"type", 1}});
    }
    void requestSecret(const QString &, const Callback &callback) override { callback(false, {}); }
    bool canUseTokenCache() override { return false; }
};

// One side's services and channel, and the manager's rule: any report with an error, or
// the unconnected state, drops the channel at once, from inside the report.
struct Side
{
    explicit Side(quint16 seed)
    {
        services.seedCreator = std::make_shared<SeedCreator>();
        services.seedCreator->setSeed(seed);
        services.observerCenter = std::make_shared<NearfieldObserverCenter>();
        services.handlerManager = std::make_shared<NearfieldHandlerManager>();
        services.commonBodyHandlers = ReceivingTaskHandler::makeBodyHandlers();
        services.threadPoolManager = std::make_shared<ThreadPoolManager>();
        services.threadPoolManager->init(true, 0);
        addFileControllers(services);
        QObject::connect(services.observerCenter.get(), &NearfieldObserverCenter::socketConnectStateChange,
                         &context, [this](SocketReply reply) {
                             states.append({reply.getConnectState(), reply.getErrorCode()});
                             if (reply.getErrorCode() != SocketNoError || reply.getConnectState() == SocketUnconnected)
                                 drop();
                         });
    }
    ~Side() { drop(); }

    void drop()
    {
        if (!channel)
            return;
        channel->unInit();
        channel.reset();
    }
    bool saw(ConnectSocketState state, ConnectSocketError error = SocketNoError) const
    {
        return states.contains({state, error});
    }
    QList<QPair<int, int>> stateList() const { return states; }

    ChannelServices services;
    std::shared_ptr<ConnectChannel> channel;
    QList<QPair<int, int>> states;
    QObject context;
};

std::shared_ptr<AdaptDataPackage> ackBody(const QString &msg)
{
    auto body = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    AckInfo ack;
    ack.code = 2;
    ack.msg = msg;
    body->setData(buildAckJson(ack));
    body->setAdaptType(AdaptType::Message);
    body->setPriority(SendPriority::Reply);
    body->setEncrypt(true);
    return body;
}

QByteArray plainFrame(ProtocolType type, qint64 taskId, const QByteArray &payload)
{
    auto body = std::make_shared<AdaptDataPackage>();
    body->setAdaptType(AdaptType::Message);
    body->setData(payload);
    auto package = std::make_shared<NearfieldPackage>();
    package->setHeaderType(type);
    package->setTaskId(taskId);
    package->setEncrypted(false);
    package->setAdaptPackage(body);
    NearfieldPackProcesser packer;
    QByteArray frame;
    packer.pack(package, frame);
    return frame;
}

// Stands in for a transfer layer's file controller: counts what the channel asks of it.
class RecordingFileController : public ChannelFileController
{
public:
    explicit RecordingFileController(const QString &fileId) : m_fileId(fileId) {}

    bool findFileInfoByFileId(const QString &fileId, NearFileInfo *fileInfo) const override
    {
        if (fileId != m_fileId)
            return false;
        fileInfo->fileId = fileId;
        return true;
    }
    bool findFileInfoByOwnerId(const QString &, NearFileInfo *) const override { return false; }
    void unInit() override { ++unInits; }
    void setDiskBacklogHandler(const std::function<void(bool behind)> &handler) override { backlog = handler; }

    int unInits = 0;
    std::function<void(bool behind)> backlog;

private:
    QString m_fileId;
};

// The factories a channel is given, and what they made.
struct RecordingFactories
{
    void fill(ChannelServices &services)
    {
        services.makeFileReceiver = [this](ConnectChannel &) {
            receiver = std::make_shared<RecordingFileController>(QStringLiteral("received"));
            ++receiversMade;
            return receiver;
        };
        services.makeFileSender = [this](ConnectChannel &, qint8 version) {
            sender = std::make_shared<RecordingFileController>(QStringLiteral("sent"));
            senderVersions.append(version);
            return sender;
        };
    }

    std::shared_ptr<RecordingFileController> receiver;
    std::shared_ptr<RecordingFileController> sender;
    int receiversMade = 0;
    QList<qint8> senderVersions;
};

} // namespace

class tst_ConnectChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void pingPongAndVersions();
    void admitWithLocalDelegateAndCarryEncryptedAck();
    void foreignTokenRefused();
    void noRequesterFailsAtOnce();
    void unauthenticatedPackagesDropped();
    void silentPeerTimesOut();
    void closedConnectionsLeaveNoThread();
    void fileLookupsAskTheWriter();
    void fileControllersComeFromTheServices();

private:
    bool connectPair(Side &client, Side &server, qint32 verifyType);

    std::unique_ptr<SocketServerService> m_server;
    quint16 m_port = 0;

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_ConnectChannel::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_ConnectChannel::init()
{
    NearDataCacheManager::instance()->setData({{"LocalAuthToken", kLocalToken}, {"LocalAuthSecretKey", kLocalSecret}});
    m_server = std::make_unique<SocketServerService>();
    m_port = m_server->startServer(0);
    QVERIFY(m_port != 0);
    m_log = std::make_unique<LogCapture>();
}

void tst_ConnectChannel::cleanup()
{
    m_log.reset();
    m_server.reset();
    NearDataCacheManager::instance()->setData({});
}

bool tst_ConnectChannel::connectPair(Side &client, Side &server, qint32 verifyType)
{
    QObject::connect(m_server.get(), &SocketServerService::newClientConnect, &server.context,
                     [&server](std::shared_ptr<ClientSocket> socket) {
                         auto channel = makeDeleteLaterShared(new ConnectChannel(socket));
                         server.channel = channel;
                         if (!channel->init(&server.services, socket->peerAddress(), socket->peerPort(), -1, 0,
                                            QString(), QString(), QString(), {}))
                             server.channel.reset();
                     });
    client.channel = makeDeleteLaterShared(new ConnectChannel());
    return client.channel->init(&client.services, QStringLiteral("127.0.0.1"), m_port, verifyType, 3000, QString(),
                                QString(), QString(), {});
}

void tst_ConnectChannel::pingPongAndVersions()
{
    Side client(1), server(2);
    QVERIFY(connectPair(client, server, 3));
    QTRY_VERIFY(client.saw(SocketPongReceived));
    QVERIFY(server.channel);
    QVERIFY(server.saw(SocketConnected));
    const QList<QPair<int, int>> expected{{SocketConnected, 0}, {SocketPingSent, 0}, {SocketPongReceived, 0}};
    // The socket's own state change reports "connected" too; order is what matters.
    QList<QPair<int, int>> seen;
    for (const auto &state : client.stateList()) {
        const bool relevant =
            state.first == SocketConnected || state.first == SocketPingSent || state.first == SocketPongReceived;
        if (relevant && (seen.isEmpty() || seen.last() != state))
            seen.append(state);
    }
    QCOMPARE(seen, expected);
    QCOMPARE(client.channel->getHostVersion(), qint8(2));
    QTRY_COMPARE(server.channel->getHostVersion(), qint8(2));
    QVERIFY(server.channel->isServer());
    QVERIFY(!client.channel->isServer());
    // Neither side needed a token for ping and pong.
    QVERIFY(!client.channel->hasPublishedToken());
}

void tst_ConnectChannel::admitWithLocalDelegateAndCarryEncryptedAck()
{
    Side client(1), server(2);
    QVERIFY(connectPair(client, server, 3));
    QTRY_VERIFY(client.saw(SocketPongReceived));
    QSignalSpy acks(server.channel->getSignalObject(), &CommonSignalObject::reciveAck);

    // An acknowledgement needs a key: the queue waits, the channels admit each other, then it leaves.
    client.channel->addtoQueue(qint32(ProtocolType::Ack), ackBody(QStringLiteral("through the cipher")));
    QTRY_COMPARE(acks.count(), 1);
    QCOMPARE(acks.at(0).at(1).value<AckInfo>().msg, QStringLiteral("through the cipher"));
    QVERIFY(client.channel->hasPublishedToken());
    QVERIFY(server.channel->hasPublishedToken());
    QCOMPARE(server.channel->getAuthCheckHelper()->authType(), 3);
    for (const QString &line : m_log->lines()) {
        QVERIFY2(!line.contains(kLocalToken, Qt::CaseInsensitive), qPrintable(line));
        QVERIFY2(!line.contains(kLocalSecret, Qt::CaseInsensitive), qPrintable(line));
    }
}

void tst_ConnectChannel::foreignTokenRefused()
{
    Side client(1), server(2);
    client.services.handlerManager->addHandler(std::make_shared<ForeignAuthHandler>());
    QVERIFY(connectPair(client, server, 3));
    QTRY_VERIFY(client.saw(SocketPongReceived));
    QSignalSpy acks(server.channel->getSignalObject(), &CommonSignalObject::reciveAck);

    client.channel->addtoQueue(qint32(ProtocolType::Ack), ackBody(QStringLiteral("never admitted")));
    QTRY_VERIFY(server.saw(SocketFailed, SocketTokenUpdateFailed));
    QVERIFY(!server.channel);
    // The refusing side closed the connection; the offering side sees it go.
    QTRY_VERIFY(!client.channel);
    QCOMPARE(acks.count(), 0);
    QVERIFY(m_log->lines().join('\n').contains(QStringLiteral("reqeust failed")));
}

void tst_ConnectChannel::noRequesterFailsAtOnce()
{
    Side client(1), server(2);
    QVERIFY(connectPair(client, server, 2));
    QTRY_VERIFY(client.saw(SocketPongReceived));
    client.channel->addtoQueue(qint32(ProtocolType::Ack), ackBody(QStringLiteral("no token for type 2")));
    QTRY_VERIFY(client.saw(SocketFailed, SocketTokenUpdateFailed));
    QVERIFY(!client.channel);
}

void tst_ConnectChannel::unauthenticatedPackagesDropped()
{
    // Regression: a host that never authenticated could deliver acks and requests in clear.
    Side server(2);
    std::shared_ptr<ConnectChannel> accepted;
    QObject::connect(m_server.get(), &SocketServerService::newClientConnect, &server.context,
                     [&server](std::shared_ptr<ClientSocket> socket) {
                         server.channel = makeDeleteLaterShared(new ConnectChannel(socket));
                         server.channel->init(&server.services, socket->peerAddress(), socket->peerPort(), -1, 0,
                                              QString(), QString(), QString(), {});
                     });
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY2(raw.waitForConnected(3000), qPrintable(raw.errorString()));
    QTRY_VERIFY(server.channel);
    QSignalSpy acks(server.channel->getSignalObject(), &CommonSignalObject::reciveAck);

    AckInfo ack;
    ack.code = 0;
    raw.write(plainFrame(ProtocolType::Ack, 501, buildAckJson(ack)));
    raw.write(plainFrame(ProtocolType::Common, 502, QByteArrayLiteral("{\"msg\":\"hello\"}")));
    raw.write(plainFrame(ProtocolType::Ping, 503, QByteArray()));
    // The ping is still answered: the pong comes back under its task id.
    QTRY_VERIFY(raw.bytesAvailable() >= 21 || raw.waitForReadyRead(50));
    const QByteArray answer = raw.readAll();
    QVERIFY(answer.size() >= 21);
    QDataStream header(answer);
    quint32 magic = 0;
    header >> magic;
    QCOMPARE(magic, PackageMagic);
    const QString log = m_log->lines().join('\n');
    QVERIFY2(log.contains(QStringLiteral("drop package before authentication, type = 2, taskId = 501")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("drop package before authentication, type = 1, taskId = 502")));
    QCOMPARE(acks.count(), 0);
    QVERIFY(server.channel);
}

void tst_ConnectChannel::silentPeerTimesOut()
{
    // A listener that accepts and never answers: the first ping runs into its time-out.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    Side client(1);
    client.channel = makeDeleteLaterShared(new ConnectChannel());
    QVERIFY(client.channel->init(&client.services, QStringLiteral("127.0.0.1"), silent.serverPort(), 3, 100, QString(),
                                 QString(), QString(), {}));
    QTRY_VERIFY(client.saw(SocketFailed, SocketTimeout));
    QVERIFY(client.saw(SocketPingSent));
    QVERIFY(!client.channel);
    auto unused = makeDeleteLaterShared(new ConnectChannel());
    QVERIFY(!unused->init(static_cast<const ChannelServices *>(nullptr), QStringLiteral("127.0.0.1"), 1, 3, 100,
                          QString(), QString(), QString(), {}));
}

void tst_ConnectChannel::closedConnectionsLeaveNoThread()
{
    const int before = settledThreadCount();
    for (int round = 0; round < 20; ++round) {
        Side client(1), server(2);
        QVERIFY(connectPair(client, server, 3));
        QTRY_VERIFY(client.saw(SocketPongReceived));
        QTRY_VERIFY(server.channel);
        client.drop();
        QTRY_VERIFY(!server.channel);
        QObject::disconnect(m_server.get(), nullptr, &server.context, nullptr);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= before, 5000);
}

void tst_ConnectChannel::fileLookupsAskTheWriter()
{
    Side client(1), server(2);
    QVERIFY(connectPair(client, server, 3));
    QTRY_VERIFY(client.saw(SocketPongReceived));
    const auto writer = fileWriteControllerOf(client.channel);
    QVERIFY(writer);
    QTemporaryDir dir;
    NearFileInfo info;
    info.ownerId = QStringLiteral("Owner");
    info.fileId = QStringLiteral("f1");
    info.filePath = QStringLiteral("a.txt");
    info.fileLength = 3;
    QVERIFY(!writer->addDownloadFile(info, dir.path() + QLatin1Char('/'), false).isEmpty());

    NearFileInfo found;
    bool isSender = true;
    QVERIFY(client.channel->findFileInfoByFildId(QStringLiteral("f1"), &found, &isSender));
    QVERIFY(!isSender);
    QCOMPARE(found.filePath, partialPathOf(dir.filePath(QStringLiteral("a.txt"))));
    isSender = true;
    QVERIFY(client.channel->findFileInfoByOwnerId(QStringLiteral("owner"), &found, &isSender));
    QVERIFY(!isSender);
    QVERIFY(!client.channel->findFileInfoByFildId(QStringLiteral("f2"), &found));
    QVERIFY(!client.channel->findTaskByFildId(QStringLiteral("f1")));
}

// The channel makes each controller once, at its moment, asks them in order, hands the
// receiver's backlog to its reading and stops both when it ends; a late backlog report after
// the channel let go reaches nothing.
void tst_ConnectChannel::fileControllersComeFromTheServices()
{
    Side client(1), server(2);
    RecordingFactories made;
    made.fill(client.services);
    QVERIFY(connectPair(client, server, 3));
    QTRY_VERIFY(client.saw(SocketPongReceived));
    QTRY_VERIFY(made.sender);
    QCOMPARE(made.receiversMade, 1);
    QCOMPARE(made.senderVersions, QList<qint8>{client.channel->getHostVersion()});
    QCOMPARE(client.channel->getFileReceiver(), std::static_pointer_cast<ChannelFileController>(made.receiver));
    QCOMPARE(client.channel->getFileSender(), std::static_pointer_cast<ChannelFileController>(made.sender));

    NearFileInfo found;
    bool isSender = true;
    QVERIFY(client.channel->findFileInfoByFildId(QStringLiteral("received"), &found, &isSender));
    QVERIFY(!isSender);
    QVERIFY(client.channel->findFileInfoByFildId(QStringLiteral("sent"), &found, &isSender));
    QVERIFY(isSender);
    QVERIFY(!client.channel->findFileInfoByFildId(QStringLiteral("other"), &found));

    QVERIFY(made.receiver->backlog);
    made.receiver->backlog(true);
    QVERIFY(client.channel->getReciveController()->isReadingPausedForDisk());
    made.receiver->backlog(false);
    QVERIFY(!client.channel->getReciveController()->isReadingPausedForDisk());

    client.drop();
    QCOMPARE(made.receiver->unInits, 1);
    QCOMPARE(made.sender->unInits, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    made.receiver->backlog(true);
    QCOMPARE(made.receiversMade, 1);
    QCOMPARE(made.senderVersions.size(), 1);

    // Without factories a channel moves messages only.
    QVERIFY(server.channel);
    Side bare(3), other(4);
    bare.services.makeFileReceiver = nullptr;
    bare.services.makeFileSender = nullptr;
    QObject::disconnect(m_server.get(), nullptr, &server.context, nullptr);
    QVERIFY(connectPair(bare, other, 3));
    QTRY_VERIFY(bare.saw(SocketPongReceived));
    QVERIFY(bare.channel->getHostVersion() != 0);
    QVERIFY(!bare.channel->getFileReceiver());
    QVERIFY(!bare.channel->getFileSender());
    QVERIFY(!bare.channel->findFileInfoByFildId(QStringLiteral("received"), &found));
}

QTEST_MAIN(tst_ConnectChannel)
#include "tst_connectchannel.moc"
