#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/SocketServerService.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/SenderFileTask.h"

#include "FileBytes.h"
#include "FileStates.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QString kLocalToken = QStringLiteral("Mq4sEf7hIj1lMn5z");
const QString kLocalSecret = QStringLiteral("k8W2e4R6t8Y0u2I4o6P8a0S2d4F6g8H1");

using States = FileStates;

// One device with its own download directory: the services a manager would lend its channel,
// and what its host sees of files.
struct Device
{
    explicit Device(quint16 seed)
        : sent(services.observerCenter.get(), &NearfieldObserverCenter::sendFileStateChange)
        , received(services.observerCenter.get(), &NearfieldObserverCenter::reciveFileStateChange)
    {
        services.seedCreator->setSeed(seed);
        services.threadPoolManager->init(true, 0);
        services.fileInfoProcess = makeDeleteLaterShared(new FileInfoProcess(services.threadPoolManager->getThread()));
    }
    ~Device()
    {
        if (channel)
            channel->unInit();
    }

    ChannelServices services{std::make_shared<ThreadPoolManager>(), std::make_shared<SeedCreator>(),
                             std::make_shared<NearfieldObserverCenter>(), std::make_shared<NearfieldHandlerManager>(), nullptr, {}};
    QTemporaryDir downloads;
    std::shared_ptr<ConnectChannel> channel;
    QSignalSpy sent;
    QSignalSpy received;
};

} // namespace

class tst_FileLoopback : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fileArrivesIdentical_data();
    void fileArrivesIdentical();

private:
    bool connectPair(Device &client, Device &server);

    std::unique_ptr<SocketServerService> m_server;
    quint16 m_port = 0;
};

void tst_FileLoopback::initTestCase()
{
    NearObjectManager::instance();
    qRegisterMetaType<FileTransferReply>("FileTransferReply");
    qRegisterMetaType<SocketReply>("SocketReply");
}

void tst_FileLoopback::init()
{
    NearDataCacheManager::instance()->setData({{"LocalAuthToken", kLocalToken}, {"LocalAuthSecretKey", kLocalSecret}});
    m_server = std::make_unique<SocketServerService>();
    m_port = m_server->startServer(0);
    QVERIFY(m_port != 0);
}

void tst_FileLoopback::cleanup()
{
    m_server.reset();
    NearDataCacheManager::instance()->setData({});
}

bool tst_FileLoopback::connectPair(Device &client, Device &server)
{
    QObject::connect(m_server.get(), &SocketServerService::newClientConnect, server.services.observerCenter.get(),
                     [&server](std::shared_ptr<ClientSocket> socket) {
                         server.channel = makeDeleteLaterShared(new ConnectChannel(socket));
                         if (!server.channel->init(&server.services, socket->peerAddress(), socket->peerPort(), -1, 0,
                                                   server.downloads.path(), QString(), QString(), {}))
                             server.channel.reset();
                     });
    client.channel = makeDeleteLaterShared(new ConnectChannel());
    // The local delegate admits both sides.
    return client.channel->init(&client.services, QStringLiteral("127.0.0.1"), m_port, 3, 3000,
                                client.downloads.path(), QString(), QString(), {});
}

void tst_FileLoopback::fileArrivesIdentical_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("checkType");
    QTest::newRow("empty") << qint64(0) << 1;
    QTest::newRow("one byte") << qint64(1) << 1;
    QTest::newRow("three blocks and a bit, partial digest") << qint64(3 * 512000 + 7) << 1;
    QTest::newRow("three blocks and a bit, whole digest") << qint64(3 * 512000 + 7) << 0;
}

void tst_FileLoopback::fileArrivesIdentical()
{
    QFETCH(qint64, size);
    QFETCH(int, checkType);
    Device client(41), server(42);
    QVERIFY(connectPair(client, server));
    // The block reader exists once the peer's version is known.
    QTRY_VERIFY(server.channel && client.channel->getFileTransferController());

    const QByteArray content = patternBytes(size, 3);
    const QString source = client.downloads.filePath(QStringLiteral("outgoing.bin"));
    {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), size);
    }
    auto data = std::make_shared<FileDataImpl>();
    NearFileInfo info;
    info.filePath = source;
    info.checkType = checkType;
    data->setFileInfo(info);
    data->setEventData(QStringLiteral("loopback file"));
    auto task = std::make_shared<SenderFileTask>(client.channel, 0, client.services.fileInfoProcess, data, true);
    QSignalSpy ended(task.get(), &Task::taskFinish);
    client.channel->addTask(task);

    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
    QCOMPARE(fileStatesOf(client.sent).last(), (QPair<int, int>{FileFinished, 0}));
    QTRY_VERIFY(!server.received.isEmpty()
                && fileStatesOf(server.received).last().first == FileFinished);
    States expected{{FileRequestSent, 0}};
    if (size > 0)
        expected.append({FileProgress, 0});
    expected.append({FileFinished, 0});
    QCOMPARE(fileStatesOf(server.received), expected);
    const auto last = server.received.last().at(0).value<FileTransferReply>();
    QCOMPARE(last.getTaskId(), task->getTaskId());
    QCOMPARE(last.getEventData(), QStringLiteral("loopback file"));
    const QString saved = last.getFilePath();
    QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(server.downloads.path()).absoluteFilePath());
    QFile received(saved);
    QVERIFY(received.open(QIODevice::ReadOnly));
    QCOMPARE(received.readAll(), content);
}

QTEST_MAIN(tst_FileLoopback)
#include "tst_fileloopback.moc"
