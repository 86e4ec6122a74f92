// Files end to end through the manager: two managers in this process with their own id seeds
// and download directories, joined over loopback and admitted by the local delegate.
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/FileDataImpl_p.h"

#include "FileBytes.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Hq3vZ8mT1pK6sW4x")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("c4M8xL3qV7eP5tR1uJ9oN2aD6fG0hK3s")},
                                        // Resume files are written, and must be gone once a transfer ends.
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("9f4c2a7e1b6d3f8a0c5e7b2d4f6a8c1e")}};

struct Peer
{
    explicit Peer(quint16 seed)
        : sent(&manager, &NearFieldManager::sendFileStateChange)
        , received(&manager, &NearFieldManager::reciveFileStateChange)
    {
        manager.init(kSettings);
        testing::managerImpl(manager)->getSeedCreator()->setSeed(seed);
        manager.setDownloadPath(downloads.path());
    }
    // No unInit: it closes the process-wide pools that the next case's managers still need.
    ~Peer()
    {
        manager.stopAllService();
        testing::managerImpl(manager)->closeChannels();
    }

    QTemporaryDir downloads;
    NearFieldManager manager;
    QSignalSpy sent;
    QSignalSpy received;
};

Device loopback(quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    return Device{address, address, {port}};
}

bool connectTo(Peer &from, quint16 port)
{
    bool called = false;
    bool reached = false;
    from.manager.connectToHostEx({DeviceEx{loopback(port), 3}}, 3000,
                                 [&](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                     called = true;
                                     reached = devices.size() == 1 && devices.front().second == port;
                                 });
    return QTest::qWaitFor([&] { return called; }, 10000) && reached;
}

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

// Gives a test the request's own record: the check type is not on the host's value.
struct RecordedFileData : FileData
{
    using FileData::getfileDataImpl;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
    QTest::addColumn<int>("checkType");
    const struct
    {
        const char *name;
        qint64 size;
    } sizes[] = {
        {"empty", 0},
        {"one byte", 1},
        // Exactly one block, then one byte past it: the last block of one byte.
        {"512000 bytes", 512000},
        {"512001 bytes", 512001},
        {"5 MB", 5 * 1000 * 1000},
        {"100 MB", 100 * 1000 * 1000},
    };
    for (const auto &row : sizes) {
        QTest::newRow(qPrintable(QStringLiteral("%1, partial digest").arg(QLatin1String(row.name)))) << row.size << 1;
        QTest::newRow(qPrintable(QStringLiteral("%1, whole digest").arg(QLatin1String(row.name)))) << row.size << 0;
    }
}

void tst_ManagerSendFile::sendFile()
{
    QFETCH(qint64, size);
    QFETCH(int, checkType);
    Peer a(0x4101);
    Peer b(0x4102);
    QVERIFY(a.downloads.isValid() && b.downloads.isValid());
    const auto implB = testing::managerImpl(b.manager);
    QTRY_COMPARE(implB->getDefaultDownloadDir(), b.downloads.path());
    QCOMPARE(implB->getConfigDir(), QDir::cleanPath(b.downloads.path()) + QStringLiteral("//config//"));

    const quint16 port = b.manager.startService(0);
    QVERIFY(port);
    QVERIFY(connectTo(a, port));
    const auto channel = testing::managerImpl(a.manager)->findChannel(loopback(port), true);
    QVERIFY(channel);
    // The block reader exists once the peer's version is known.
    QTRY_VERIFY(channel->getFileTransferController());

    const QByteArray content = patternBytes(size, int(size % 251));
    const QString source = a.downloads.filePath(QStringLiteral("outgoing.bin"));
    QVERIFY(writeFile(source, content));
    RecordedFileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    data.setEventData(QStringLiteral("e2e file"));
    NearFileInfo request = data.getfileDataImpl()->getFileInfo();
    request.checkType = checkType;
    data.getfileDataImpl()->setFileInfo(request);
    // The second device has no channel: it fails under the same id, the first is unharmed.
    const Device stranger = loopback(4999, QStringLiteral("127.0.0.9"));
    const qint64 id = a.manager.sendFile(data, {loopback(port), stranger});
    QVERIFY(id != 0);

    const int waitMs = size > 10 * 1000 * 1000 ? 60000 : 20000;
    QTRY_VERIFY_WITH_TIMEOUT(statusesFrom(a.sent, port).contains(FileFinished)
                                 || statusesFrom(a.sent, port).contains(FileFailed),
                             waitMs);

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
    // The digest the request carried is the one of its check type; the receiver checked it
    // against what it wrote, or it would not have finished.
    const NearFileInfo sent = data.getfileDataImpl()->getFileInfo();
    QCOMPARE(sent.fileLength, size);
    QCOMPARE(sent.fileMD5, checkType == 1 ? partialMd5Hex(content) : md5Hex(content));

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
    QCOMPARE(last.getFileSize(), size);
    const QString saved = last.getFilePath();
    QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(b.downloads.path()).absoluteFilePath());
    const QByteArray copy = readFile(saved);
    QCOMPARE(copy.size(), content.size());
    QVERIFY(copy == content);
    QCOMPARE(md5Hex(copy), md5Hex(content));
    // Neither side keeps a resume file of a finished transfer.
    QTRY_VERIFY(QDir(implB->getConfigDir()).entryList(QDir::Files).isEmpty());
    QTRY_VERIFY(QDir(testing::managerImpl(a.manager)->getConfigDir()).entryList(QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(tst_ManagerSendFile)
#include "tst_managersendfile.moc"
