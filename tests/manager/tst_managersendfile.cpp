// Files end to end through the manager: two managers in this process with their own id seeds
// and download directories, joined over loopback and admitted by the local delegate.
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"

#include "ManagerPeer.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Hq3vZ8mT1pK6sW4x")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("c4M8xL3qV7eP5tR1uJ9oN2aD6fG0hK3s")}};

struct Peer : ManagerPeer
{
    explicit Peer(quint16 seed)
        : ManagerPeer(seed, kSettings)
    {
    }
};

FileTransferReply replyAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<FileTransferReply>();
}

// The statuses of the replies from one peer port, repeated progress reports folded into one.
QList<int> statusesFrom(const QSignalSpy &spy, quint16 port)
{
    QList<int> list;
    for (int i = 0; i < spy.count(); ++i) {
        const FileTransferReply reply = replyAt(spy, i);
        if (reply.getPort() != port)
            continue;
        const int status = reply.getTransferFileStatus();
        if (!(status == FileProgress && !list.isEmpty() && list.last() == FileProgress))
            list.append(status);
    }
    return list;
}

QByteArray patternBytes(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    return bytes;
}

} // namespace

class tst_ManagerSendFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void sendFile_data();
    void sendFile();
};

void tst_ManagerSendFile::initTestCase()
{
    qRegisterMetaType<FileTransferReply>("Nearfield::FileTransferReply");
}

void tst_ManagerSendFile::sendFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one byte") << qint64(1);
    // One byte past a block: two blocks, the last of one byte.
    QTest::newRow("512001 bytes") << qint64(512001);
}

void tst_ManagerSendFile::sendFile()
{
    QFETCH(qint64, size);
    Peer a(0x4101);
    Peer b(0x4102);
    QVERIFY(a.downloads.isValid() && b.downloads.isValid());
    const auto implB = testing::managerImpl(b.manager);
    QTRY_COMPARE(implB->getDefaultDownloadDir(), b.downloads.path());
    QCOMPARE(implB->getConfigDir(), QDir::cleanPath(b.downloads.path()) + QStringLiteral("//config//"));

    const quint16 port = b.manager.startService(0);
    QVERIFY(port);
    QVERIFY(connectManager(a, port));
    const auto channel = testing::managerImpl(a.manager)->findChannel(loopbackDevice(port), true);
    QVERIFY(channel);
    // The block reader exists once the peer's version is known.
    QTRY_VERIFY(channel->getFileTransferController());

    const QByteArray content = patternBytes(size);
    const QString source = a.downloads.filePath(QStringLiteral("outgoing.bin"));
    {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), size);
    }
    FileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    data.setEventData(QStringLiteral("e2e file"));
    // The second device has no channel: it fails under the same id, the first is unharmed.
    const Device stranger = loopbackDevice(4999, QStringLiteral("127.0.0.9"));
    const qint64 id = a.manager.sendFile(data, {loopbackDevice(port), stranger});
    QVERIFY(id != 0);

    QTRY_VERIFY_WITH_TIMEOUT(statusesFrom(a.sent, port).contains(FileFinished), 20000);

    QList<int> senderExpected{FileMd5Running, FileRequestBuilt, FileRequestSent, FileTransferring};
    if (size > 0)
        senderExpected.append(FileProgress);
    senderExpected.append(FileFinished);
    QCOMPARE(statusesFrom(a.sent, port), senderExpected);
    QCOMPARE(statusesFrom(a.sent, 0), QList<int>{FileFailed});
    for (int i = 0; i < a.sent.count(); ++i) {
        const FileTransferReply reply = replyAt(a.sent, i);
        QCOMPARE(reply.getTaskId(), id);
        if (reply.getPort() == 0) {
            QCOMPARE(reply.getFileResult(), FileNoChannel);
            QCOMPARE(reply.getIp(), stranger.ip);
            QCOMPARE(reply.getEventData(), QStringLiteral("e2e file"));
        }
    }

    QTRY_VERIFY_WITH_TIMEOUT(!b.received.isEmpty()
                                 && replyAt(b.received, b.received.count() - 1).getTransferFileStatus() == FileFinished,
                             20000);
    QList<int> receiverSeen;
    for (int i = 0; i < b.received.count(); ++i) {
        const int status = replyAt(b.received, i).getTransferFileStatus();
        if (!(status == FileProgress && !receiverSeen.isEmpty() && receiverSeen.last() == FileProgress))
            receiverSeen.append(status);
    }
    QList<int> receiverExpected{FileRequestSent};
    if (size > 0)
        receiverExpected.append(FileProgress);
    receiverExpected.append(FileFinished);
    QCOMPARE(receiverSeen, receiverExpected);
    const FileTransferReply last = replyAt(b.received, b.received.count() - 1);
    QCOMPARE(last.getFileResult(), FileSuccess);
    QCOMPARE(last.getEventData(), QStringLiteral("e2e file"));
    const QString saved = last.getFilePath();
    QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(b.downloads.path()).absoluteFilePath());
    QFile copy(saved);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
}

QTEST_GUILESS_MAIN(tst_ManagerSendFile)
#include "tst_managersendfile.moc"
