// Files between one manager and a peer that speaks the wire by hand: crafted requests and blocks
// towards a receiving manager, and a receiver of version 1 that a sending manager paces by time.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/FileData.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/IReceiveFileHandlerDeletgate.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileTransferController.h"
#include "nearfield/transfer/FileWriteController.h"

#include "FileBytes.h"
#include "LogCapture.h"
#include "RawPeer.h"
#include "ReplyTypes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Vb6nW2qZ8xK4mR1t");
const QString kSecret = QStringLiteral("e5R1tY7uI3oP9aS2dF6gH0jK4lZ8xC3v");
const QString kResumeKey = QStringLiteral("3b9d1f7a5c2e8046b1d3f5a7c9e0b2d4");

// A manager on loopback with its download directory inside a root the test watches.
struct Host
{
    explicit Host(quint16 seed, qint64 bytesPerSecond = 0)
        : received(&manager, &NearFieldManager::reciveFileStateChange)
        , sent(&manager, &NearFieldManager::sendFileStateChange)
    {
        QMap<QString, QVariant> settings{{QStringLiteral("LocalAuthToken"), kToken},
                                         {QStringLiteral("LocalAuthSecretKey"), kSecret},
                                         {QStringLiteral("ResumeFileKey"), kResumeKey}};
        if (bytesPerSecond > 0)
            settings.insert(QStringLiteral("DataSendPerSecond"), bytesPerSecond);
        manager.init(settings);
        impl = testing::managerImpl(manager);
        impl->getSeedCreator()->setSeed(seed);
        QDir(root.path()).mkpath(QStringLiteral("downloads"));
        manager.setDownloadPath(downloads());
        port = manager.startService(0);
    }
    // No unInit: it closes the process-wide pools that the next case's managers still need.
    ~Host()
    {
        manager.stopAllService();
        impl->closeChannels();
    }

    QString downloads() const { return root.filePath(QStringLiteral("downloads")); }

    bool finished(const QString &fileId) const { return lastStatus(fileId) == FileFinished; }
    bool ended(const QString &fileId) const { return finished(fileId) || lastStatus(fileId) == FileFailed; }
    int lastStatus(const QString &fileId) const { return last(fileId).getTransferFileStatus(); }
    FileTransferReply last(const QString &fileId) const
    {
        FileTransferReply found;
        for (const QSignalSpy *spy : {&received, &sent}) {
            for (const QList<QVariant> &arguments : *spy) {
                const auto reply = arguments.at(0).value<FileTransferReply>();
                if (reply.getFileId() == fileId)
                    found = reply;
            }
        }
        return found;
    }

    QTemporaryDir root;
    NearFieldManager manager;
    std::shared_ptr<NearfieldManagerImpl> impl;
    QSignalSpy received;
    QSignalSpy sent;
    quint16 port = 0;
};

// What a peer announces of a file it sends.
NearFileInfo announced(const QString &name, const QByteArray &content, int n)
{
    NearFileInfo info;
    info.ownerId = QStringLiteral("90017%1").arg(n);
    info.fileId = QStringLiteral("70023%1").arg(n);
    info.filePath = name;
    info.fileLength = content.size();
    info.fileMD5 = md5Hex(content);
    info.checkType = 0;
    return info;
}

// Every file below dir, as paths relative to it, with their contents.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path), QFileInfo(path).isSymLink() ? QByteArray("link") : readFile(path));
    }
    return files;
}

// Answers every request for a save path with one path.
class FixedSavePath : public IReceiveFileHandlerDeletgate
{
public:
    explicit FixedSavePath(const QString &path)
        : m_path(path)
    {
    }
    QString savePath(const QString &) override { return m_path; }

private:
    QString m_path;
};

// Admits the peer and makes it speak version 1 (a ping without a body); the device that
// reaches it, once the host's block reader for it exists.
Device asVersionOnePeer(Host &host, RawPeer &peer)
{
    if (!peer.admittedBy(*host.impl, kToken))
        return {};
    peer.send(pingFrame(0x6301));
    const Device device{QStringLiteral("raw"), QStringLiteral("127.0.0.1"), {peer.socket.localPort()}};
    const bool ready = QTest::qWaitFor(
        [&] {
            const auto channel = host.impl->findChannel(device, false);
            return channel && fileTransferControllerOf(channel);
        },
        5000);
    return ready ? device : Device{};
}

qint64 sendFrom(Host &host, const QString &name, const QByteArray &content, const Device &to)
{
    const QString source = host.root.filePath(name);
    if (!writeFile(source, content))
        return 0;
    FileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    return host.manager.sendFile(data, {to});
}

} // namespace

class tst_FileRawPeers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hostileNamesStayInside_data();
    void hostileNamesStayInside();
    void failedDownloadKeepsTheSavePathsFile_data();
    void failedDownloadKeepsTheSavePathsFile();
    void blocksOutOfOrder_data();
    void blocksOutOfOrder();
    void pacedForVersionOnePeer();
    void openDownloadsBoundedAcrossConnections();
    void stallWithBlocksWaiting();
};

void tst_FileRawPeers::initTestCase()
{
    registerReplyTypes();
}

void tst_FileRawPeers::hostileNamesStayInside_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("saved");
    QTest::newRow("parent directories") << QStringLiteral("../../escape.txt") << QStringLiteral("escape.txt");
    QTest::newRow("other separator") << QStringLiteral("..\\..\\windows.txt") << QStringLiteral("windows.txt");
    QTest::newRow("absolute outside") << QStringLiteral("@OUTSIDE@/target.txt") << QStringLiteral("target.txt");
    QTest::newRow("empty") << QString() << QStringLiteral("download");
    QTest::newRow("dot") << QStringLiteral(".") << QStringLiteral("download");
    QTest::newRow("dot dot") << QStringLiteral("..") << QStringLiteral("download");
    QTest::newRow("ends in dot dot") << QStringLiteral("a/..") << QStringLiteral("download");
    QTest::newRow("ends in separator") << QStringLiteral("a/") << QStringLiteral("download");
    QTest::newRow("leading dots") << QStringLiteral("..hidden") << QStringLiteral("hidden");
    QTest::newRow("control characters") << QStringLiteral("a\x01\nb\x7f.txt") << QStringLiteral("ab.txt");
    QTest::newRow("too long") << QString(300, QLatin1Char('x')) + QStringLiteral(".txt")
                              << QString(251, QLatin1Char('x')) + QStringLiteral(".txt");
    QTest::newRow("existing file") << QStringLiteral("existing.txt") << QStringLiteral("existing(1).txt");
    QTest::newRow("existing link") << QStringLiteral("link.txt") << QStringLiteral("link(1).txt");
}

void tst_FileRawPeers::hostileNamesStayInside()
{
    QFETCH(QString, name);
    QFETCH(QString, saved);
    Host host(0x5301);
    QVERIFY(host.port);
    // Around the download directory: a file of the host's outside it, one inside, and a link
    // from inside to outside.
    const QString outside = host.root.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(outside + QStringLiteral("/target.txt"), "the host's own"));
    QVERIFY(writeFile(host.downloads() + QStringLiteral("/existing.txt"), "received before"));
    QVERIFY(QFile::link(outside + QStringLiteral("/target.txt"), host.downloads() + QStringLiteral("/link.txt")));
    const QMap<QString, QByteArray> before = snapshot(host.root.path());
    name.replace(QStringLiteral("@OUTSIDE@"), outside);

    LogCapture log;
    RawPeer peer(host.port, QStringLiteral("127.0.0.1"), 0);
    QVERIFY(peer.admittedBy(*host.impl, kToken));
    const QByteArray content("what the peer sends");
    const NearFileInfo info = announced(name, content, 1);
    peer.send(fileRequestFrame(0x6101, info));
    peer.send(blockFrame(0x6102, info.fileId, info.ownerId, 0, content));
    QTRY_VERIFY_WITH_TIMEOUT(host.ended(info.fileId), 5000);

    const FileTransferReply last = host.last(info.fileId);
    QCOMPARE(last.getTransferFileStatus(), int(FileFinished));
    QCOMPARE(last.getFilePath(), QDir::toNativeSeparators(host.downloads() + QLatin1Char('/') + saved));
    // The one new file is the download, in the download directory; nothing else changed.
    QMap<QString, QByteArray> expected = before;
    expected.insert(QStringLiteral("downloads/") + saved, content);
    QTRY_COMPARE(snapshot(host.root.path()).keys(), expected.keys());
    QCOMPARE(snapshot(host.root.path()), expected);
    // Nor can a name start a line of the host's log.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QChar(1)), qPrintable(line));
}

void tst_FileRawPeers::failedDownloadKeepsTheSavePathsFile_data()
{
    QTest::addColumn<QByteArray>("digestOf");
    QTest::addColumn<qint64>("secondOffset");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");
    const QByteArray content = patternBytes(600000, 5);
    QTest::newRow("complete") << content << Sizes::FileBlockBytes << int(FileFinished) << int(FileSuccess);
    QTest::newRow("digest differs at the last block")
        << content.left(content.size() - 1) + 'x' << Sizes::FileBlockBytes << int(FileFailed) << int(FileMismatch);
    QTest::newRow("block beyond the end") << content << qint64(600000 - 80000) << int(FileFailed)
                                          << int(FileBlockOutside);
}

void tst_FileRawPeers::failedDownloadKeepsTheSavePathsFile()
{
    QFETCH(QByteArray, digestOf);
    QFETCH(qint64, secondOffset);
    QFETCH(int, status);
    QFETCH(int, result);
    Host host(0x5302);
    QVERIFY(host.port);
    const QString keep = host.root.filePath(QStringLiteral("keep"));
    QVERIFY(QDir().mkpath(keep));
    const QString target = keep + QStringLiteral("/report.pdf");
    const QByteArray old("the host's file, which only a complete download may replace");
    QVERIFY(writeFile(target, old));
    host.manager.getHandlerManager()->addHandler(std::make_shared<FixedSavePath>(target));

    RawPeer peer(host.port, QStringLiteral("127.0.0.1"), 0);
    QVERIFY(peer.admittedBy(*host.impl, kToken));
    const QByteArray content = patternBytes(600000, 5);
    NearFileInfo info = announced(QStringLiteral("report.pdf"), content, 2);
    info.fileMD5 = md5Hex(digestOf);
    peer.send(fileRequestFrame(0x6201, info));
    peer.send(blockFrame(0x6202, info.fileId, info.ownerId, 0, content.left(Sizes::FileBlockBytes)));
    peer.send(blockFrame(0x6203, info.fileId, info.ownerId, secondOffset, content.mid(Sizes::FileBlockBytes)));
    QTRY_VERIFY_WITH_TIMEOUT(host.ended(info.fileId), 5000);

    const FileTransferReply last = host.last(info.fileId);
    QCOMPARE(last.getTransferFileStatus(), status);
    QCOMPARE(int(last.getFileResult()), result);
    // The target is replaced only by a complete download; a failed one leaves its temporary
    // file beside it for a continue.
    const QStringList left = QDir(keep).entryList(QDir::Files | QDir::Hidden);
    QVERIFY(left.contains(QStringLiteral("report.pdf")));
    QCOMPARE(left.size(), status == FileFinished ? 1 : 2);
    QCOMPARE(readFile(target), status == FileFinished ? content : old);
    QVERIFY(QDir(host.downloads()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

void tst_FileRawPeers::blocksOutOfOrder_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<bool>("withDigest");
    QTest::newRow("partial digest") << 1 << true;
    QTest::newRow("whole digest") << 0 << true;
    QTest::newRow("no digest") << 0 << false;
}

// The block that ends the file comes before one in the middle: the download is complete only
// once both are written.
void tst_FileRawPeers::blocksOutOfOrder()
{
    QFETCH(int, checkType);
    QFETCH(bool, withDigest);
    Host host(0x5305);
    QVERIFY(host.port);
    RawPeer peer(host.port, QStringLiteral("127.0.0.1"), 0);
    QVERIFY(peer.admittedBy(*host.impl, kToken));
    const QByteArray content = patternBytes(3 * Sizes::FileBlockBytes + 10, 6);
    NearFileInfo info = announced(QStringLiteral("shuffled.bin"), content, 3);
    info.checkType = checkType;
    info.fileMD5 = !withDigest ? QString() : checkType == 1 ? partialMd5Hex(content) : md5Hex(content);
    peer.send(fileRequestFrame(0x6401, info));
    peer.send(blockFrame(0x6402, info.fileId, info.ownerId, 0, content.left(Sizes::FileBlockBytes)));
    peer.send(blockFrame(0x6403, info.fileId, info.ownerId, 2 * Sizes::FileBlockBytes,
                         content.mid(2 * Sizes::FileBlockBytes)));
    QVERIFY(!QTest::qWaitFor([&] { return host.ended(info.fileId); }, 300));
    peer.send(blockFrame(0x6404, info.fileId, info.ownerId, Sizes::FileBlockBytes,
                         content.mid(Sizes::FileBlockBytes, Sizes::FileBlockBytes)));
    QTRY_VERIFY_WITH_TIMEOUT(host.ended(info.fileId), 5000);

    const FileTransferReply last = host.last(info.fileId);
    QCOMPARE(last.getTransferFileStatus(), int(FileFinished));
    QVERIFY(readFile(last.getFilePath()) == content);
}

void tst_FileRawPeers::pacedForVersionOnePeer()
{
    const qint64 rate = 1024 * 1024;
    Host host(0x5303, rate);
    QVERIFY(host.port);
    RawPeer peer(host.port, QStringLiteral("127.0.0.1"), 0);
    const Device rawDevice = asVersionOnePeer(host, peer);
    QVERIFY(!rawDevice.ip.isEmpty());
    const int blocks = 5;
    const QByteArray content = patternBytes(qint64(blocks) * Sizes::FileBlockBytes, 11);
    QVERIFY(sendFrom(host, QStringLiteral("paced.bin"), content, rawDevice) != 0);

    // The peer accepts the request, takes the blocks without acknowledging them (version 1
    // does not), and confirms the last byte.
    FrameReader reader;
    QByteArray received;
    QList<qint64> arrivalsMs;
    QElapsedTimer clock;
    clock.start();
    qint64 requestId = 0;
    qint64 length = -1;
    const auto onData = [&] {
        reader.append(peer.socket.readAll());
        while (const auto frame = reader.next()) {
            const auto body = std::dynamic_pointer_cast<AdaptDataPackage>(frame->getAdaptPackage());
            if (frame->getHeaderType() != ProtocolType::Common || !body)
                continue;
            if (body->getAdaptType() == AdaptType::StreamInfo) {
                FileDataImpl request;
                QVERIFY(request.fromJsonBytes(body->getData()));
                requestId = frame->taskId();
                length = request.getFileInfo().fileLength;
                peer.send(ackFrame(requestId, AdaptType::StreamInfo, 2));
            } else if (body->getAdaptType() == AdaptType::StreamBlock) {
                const auto block = std::dynamic_pointer_cast<BlockAdaptDataPackage>(body);
                QVERIFY(block);
                QCOMPARE(block->getFileInfo().fileOffset, qint64(received.size()));
                arrivalsMs.append(clock.elapsed());
                received += body->getData();
                if (received.size() == length)
                    peer.send(ackFrame(requestId, AdaptType::StreamInfo, 0));
            }
        }
    };
    QObject::connect(&peer.socket, &QTcpSocket::readyRead, &peer.socket, onData);
    QTRY_VERIFY_WITH_TIMEOUT(!host.sent.isEmpty()
                                 && (host.sent.last().at(0).value<FileTransferReply>().getTransferFileStatus() == FileFinished
                                     || host.sent.last().at(0).value<FileTransferReply>().getTransferFileStatus() == FileFailed),
                             10000);
    QCOMPARE(host.sent.last().at(0).value<FileTransferReply>().getTransferFileStatus(), int(FileFinished));
    QVERIFY(received == content);
    QCOMPARE(arrivalsMs.size(), blocks);

    // One block per FileBlockBytes * 1000 / rate ms: the rate over the span from the first block to the
    // last, and no block much earlier than its slot. The margins allow for a busy machine: a
    // block that leaves late shortens the gap after it.
    const qint64 slotMs = Sizes::FileBlockBytes * 1000 / rate;
    const qint64 spanMs = arrivalsMs.last() - arrivalsMs.first();
    const double measured = double(blocks - 1) * Sizes::FileBlockBytes * 1000 / double(qMax<qint64>(1, spanMs));
    QVERIFY2(measured > rate * 0.8 && measured < rate * 1.15,
             qPrintable(QStringLiteral("%1 bytes/s over %2 ms").arg(measured).arg(spanMs)));
    for (int i = 1; i < arrivalsMs.size(); ++i)
        QVERIFY2(arrivalsMs.at(i) - arrivalsMs.at(i - 1) >= slotMs * 7 / 10,
                 qPrintable(QStringLiteral("block %1 after %2 ms").arg(i).arg(arrivalsMs.at(i) - arrivalsMs.at(i - 1))));
}

void tst_FileRawPeers::stallWithBlocksWaiting()
{
    // A receiver held longer than the deadline failed the moment it ran again, while the
    // blocks it waited for sat in its socket.
    Host host(0x5308);
    QVERIFY(host.port);
    RawPeer peer(host.port, QStringLiteral("127.0.0.1"), 0);
    QVERIFY(peer.admittedBy(*host.impl, kToken));
    const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
    const std::shared_ptr<ConnectChannel> channel = host.impl->findChannel(self, false);
    QVERIFY(channel && fileWriteControllerOf(channel));
    const int deadlineMs = 300;
    fileWriteControllerOf(channel)->setBlockTimeoutMs(deadlineMs);
    const QByteArray content = patternBytes(3000, 8);
    const NearFileInfo info = announced(QStringLiteral("held.bin"), content, 8);
    peer.send(fileRequestFrame(0x6801, info));
    peer.send(blockFrame(0x6802, info.fileId, info.ownerId, 0, content.left(1000)));
    QTRY_VERIFY(host.lastStatus(info.fileId) == FileRequestSent || host.lastStatus(info.fileId) == FileProgress);
    peer.send(blockFrame(0x6803, info.fileId, info.ownerId, 1000, content.mid(1000, 1000)));
    peer.send(blockFrame(0x6804, info.fileId, info.ownerId, 2000, content.mid(2000)));
    // The host's event loop is held four times the deadline with the blocks in its socket.
    QThread::msleep(4 * deadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(host.ended(info.fileId), 5000);
    QCOMPARE(host.lastStatus(info.fileId), int(FileFinished));
    QCOMPARE(readFile(host.last(info.fileId).getFilePath()), content);
}

QTEST_GUILESS_MAIN(tst_FileRawPeers)
// Downloads that no block follows hold an open file each: they count against one budget on
// all connections, and the watchdog closes them as it would a stalled one.
void tst_FileRawPeers::openDownloadsBoundedAcrossConnections()
{
    Host host(0x5307);
    QVERIFY(host.port);
    NearfieldManagerImpl::Limits limits;
    limits.maxOpenDownloads = 3;
    host.impl->setLimits(limits);
    LogCapture log;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::shared_ptr<FileWriteController>> writers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(std::make_unique<RawPeer>(host.port));
        QVERIFY(peers.back()->admittedBy(*host.impl, kToken));
        const Device self{QString(), peers.back()->socket.localAddress().toString(), {peers.back()->socket.localPort()}};
        const std::shared_ptr<ConnectChannel> channel = host.impl->findChannel(self, false);
        QVERIFY(channel && fileWriteControllerOf(channel));
        writers.push_back(fileWriteControllerOf(channel));
        writers.back()->setBlockTimeoutMs(300);
    }
    const QByteArray content(1000, 'b');
    const auto registered = [&](int from, int to) {
        int count = 0;
        for (int n = from; n < to; ++n) {
            for (const std::shared_ptr<FileWriteController> &writer : writers)
                count += writer->findFileInfoByFileId(announced(QString(), content, n).fileId, nullptr) ? 1 : 0;
        }
        return count;
    };
    for (int n = 0; n < 4; ++n)
        peers[n % 2]->send(fileRequestFrame(0x6500 + n, announced(QStringLiteral("held%1.bin").arg(n), content, n)));
    QTRY_VERIFY(log.contains(QStringLiteral("too many downloads on all connections")));
    QCOMPARE(registered(0, 4), 3);

    // No block came: the files are closed and the budget is free again.
    QTRY_COMPARE_WITH_TIMEOUT(registered(0, 4), 0, 5000);
    peers[1]->send(fileRequestFrame(0x6510, announced(QStringLiteral("later.bin"), content, 9)));
    QTRY_COMPARE(registered(9, 10), 1);
}

#include "tst_filerawpeers.moc"
