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
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/SenderFileTask.h"

#include "ChannelLoopback.h"
#include "FileBytes.h"
#include "FileStates.h"
#include "ReplyTypes.h"
#include "SignalWait.h"
#include "ThreadCount.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QString kLocalToken = QStringLiteral("Mq4sEf7hIj1lMn5z");
const QString kLocalSecret = QStringLiteral("k8W2e4R6t8Y0u2I4o6P8a0S2d4F6g8H1");

using States = FileStates;

using Device = ChannelDevice;

// Passes one connection through to the server and keeps what the client sent: the bytes as
// they travel on the wire.
class Relay : public QObject
{
public:
    explicit Relay(quint16 serverPort)
        : m_serverPort(serverPort)
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = m_listener.nextPendingConnection();
            auto *server = new QTcpSocket(client);
            server->connectToHost(QHostAddress::LocalHost, m_serverPort);
            QObject::connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
                const QByteArray bytes = client->readAll();
                upstream.append(bytes);
                server->write(bytes);
            });
            QObject::connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
        });
    }
    quint16 port() const { return m_listener.serverPort(); }

    QByteArray upstream;

private:
    QTcpServer m_listener;
    quint16 m_serverPort;
};

// Samples of the content that a wire carrying it in clear shows: each lies inside one block.
QList<QByteArray> contentSamples(const QByteArray &content)
{
    const int length = 64;
    QList<QByteArray> samples;
    for (const qint64 at : {qint64(0), qint64(1000), Sizes::FileBlockBytes + 5, 2 * Sizes::FileBlockBytes + 10,
                            3 * Sizes::FileBlockBytes - length}) {
        if (at + length <= content.size())
            samples.append(content.mid(at, length));
    }
    return samples;
}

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
    void successiveConnectionsLeaveNoThreads();

private:
    std::shared_ptr<SenderFileTask> sendFile(Device &client, const QByteArray &content, int checkType, bool encrypt);

    std::unique_ptr<ChannelLoopback> m_loopback;
};

void tst_FileLoopback::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_FileLoopback::init()
{
    m_loopback = std::make_unique<ChannelLoopback>(kLocalToken, kLocalSecret);
    QVERIFY(m_loopback->port() != 0);
}

void tst_FileLoopback::cleanup()
{
    m_loopback.reset();
}

std::shared_ptr<SenderFileTask> tst_FileLoopback::sendFile(Device &client, const QByteArray &content, int checkType,
                                                           bool encrypt)
{
    const QString source = client.downloads.filePath(QStringLiteral("outgoing.bin"));
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return nullptr;
    file.close();
    auto data = std::make_shared<FileDataImpl>();
    NearFileInfo info;
    info.filePath = source;
    info.checkType = checkType;
    data->setFileInfo(info);
    data->setEventData(QStringLiteral("loopback file"));
    data->setEncrypt(encrypt);
    auto task = std::make_shared<SenderFileTask>(client.channel, 0, client.services.fileInfoProcess, data, true);
    client.channel->addTask(task);
    return task;
}

void tst_FileLoopback::fileArrivesIdentical_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("checkType");
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("empty") << qint64(0) << 1 << false;
    QTest::newRow("one byte") << qint64(1) << 1 << false;
    QTest::newRow("three blocks and a bit, partial digest") << qint64(3 * Sizes::FileBlockBytes + 7) << 1 << false;
    QTest::newRow("three blocks and a bit, whole digest") << qint64(3 * Sizes::FileBlockBytes + 7) << 0 << false;
    // Blocks of a file sent enciphered used to go in clear all the same.
    QTest::newRow("enciphered, partial digest") << qint64(3 * Sizes::FileBlockBytes + 7) << 1 << true;
    QTest::newRow("enciphered, whole digest") << qint64(Sizes::FileBlockBytes + 100) << 0 << true;
    QTest::newRow("enciphered, one byte") << qint64(1) << 1 << true;
}

void tst_FileLoopback::fileArrivesIdentical()
{
    QFETCH(qint64, size);
    QFETCH(int, checkType);
    QFETCH(bool, encrypt);
    Device client(41), server(42);
    // Through a relay that keeps what travelled to the receiver.
    Relay relay(m_loopback->port());
    QVERIFY(m_loopback->connectPair(client, server, relay.port()));
    // The block reader exists once the peer's version is known.
    QTRY_VERIFY(server.channel && fileTransferControllerOf(client.channel));

    const QByteArray content = patternBytes(size, 3);
    const std::shared_ptr<SenderFileTask> task = sendFile(client, content, checkType, encrypt);
    QVERIFY(task);
    QSignalSpy ended(task.get(), &Task::taskFinish);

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

    QVERIFY(relay.upstream.size() >= size);
    for (const QByteArray &sample : contentSamples(content))
        QCOMPARE(relay.upstream.contains(sample), !encrypt);
}

void tst_FileLoopback::successiveConnectionsLeaveNoThreads()
{
    // Each connection's block reader and writer kept their worker threads after it ended.
    Device client(43), server(44);
    const QByteArray content = patternBytes(1000, 5);
    const auto finishedCount = [&server] {
        return fileStatesOf(server.received).count(QPair<int, int>(FileFinished, 0));
    };
    const int before = settledThreadCount();
    for (int round = 0; round < 100; ++round) {
        const QString at = QStringLiteral("round %1").arg(round);
        QVERIFY2(m_loopback->connectPair(client, server), qPrintable(at));
        QVERIFY2(waitForSignalUntil(
                     client.services.observerCenter.get(), &NearfieldObserverCenter::socketConnectStateChange,
                     [&] { return server.channel && fileTransferControllerOf(client.channel); }, 5000),
                 qPrintable(at));
        const std::shared_ptr<SenderFileTask> task = sendFile(client, content, 1, false);
        QVERIFY(task);
        QSignalSpy ended(task.get(), &Task::taskFinish);
        QVERIFY2(waitForSignalUntil(task.get(), &Task::taskFinish, [&] { return ended.count() == 1; }, 10000),
                 qPrintable(at));
        QCOMPARE(fileStatesOf(client.sent).last(), (QPair<int, int>{FileFinished, 0}));
        QVERIFY2(waitForSignalUntil(server.services.observerCenter.get(), &NearfieldObserverCenter::reciveFileStateChange,
                                    [&] { return finishedCount() == round + 1; }, 5000),
                 qPrintable(at));
        client.channel->unInit();
        server.channel->unInit();
        client.channel.reset();
        server.channel.reset();
    }
    // Workers end after the task they run; give a loaded machine time.
    QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= before, 20000);
}

QTEST_MAIN(tst_FileLoopback)
#include "tst_fileloopback.moc"
