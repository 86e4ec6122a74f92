// Owner ids and the downloads a peer leaves without a byte, against a manager on loopback: raw
// peers from loopback addresses of their own ask for files by hand.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileData.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/ContinueConfigFile.h"
#include "nearfield/transfer/FileWriteController.h"
#include "nearfield/transfer/TransferOwners.h"

#include "FileBytes.h"
#include "LogCapture.h"
#include "ManagerPeer.h"
#include "RawPeer.h"
#include "ReplyTypes.h"

#include <QDir>
#include <QtTest>

using namespace Nearfield;

namespace {

const QString kToken = QStringLiteral("Hq4zN8vT2mW6xK1p");
const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), kToken},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("p3L8kR1vN6wQ2xT9zM4cB7yH0jF5gD1s")},
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("7c2e9a4f1b6d83e05a9c2f4b7d1e6a38")}};
constexpr qint64 kDay = 24 * 60 * 60 * 1000;

struct Host : ManagerPeer
{
    explicit Host(quint16 seed)
        : ManagerPeer(seed, kSettings)
    {
        port = manager.startService(0);
    }
    QString configDir() const { return downloads.filePath(QStringLiteral("config")); }
    // The files a download left in the download directory, and the resume records.
    QStringList files() const { return QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden); }
    QStringList records() const { return QDir(configDir()).entryList(QDir::Files | QDir::Hidden); }
    std::shared_ptr<ConnectChannel> channelOf(const RawPeer &peer)
    {
        const Device self{QString(), peer.socket.localAddress().toString(), {peer.socket.localPort()}};
        return impl()->findChannel(self, false);
    }
    std::shared_ptr<FileWriteController> writerOf(const RawPeer &peer)
    {
        const std::shared_ptr<ConnectChannel> channel = channelOf(peer);
        return fileWriteControllerOf(channel);
    }
    bool hasReport(int status, int result) const
    {
        for (const QList<QVariant> &arguments : received) {
            const auto reply = arguments.at(0).value<FileTransferReply>();
            if (reply.getTransferFileStatus() == status && reply.getFileResult() == result)
                return true;
        }
        return false;
    }
    int reportsOf(const QString &fileId, int status) const
    {
        int count = 0;
        for (const QList<QVariant> &arguments : received) {
            const auto reply = arguments.at(0).value<FileTransferReply>();
            count += reply.getFileId() == fileId && reply.getTransferFileStatus() == status ? 1 : 0;
        }
        return count;
    }

    quint16 port = 0;
};

// A file a raw peer announces: n names it, content is what its blocks will carry.
NearFileInfo announced(int n, const QString &ownerId, const QByteArray &content)
{
    NearFileInfo info;
    info.ownerId = ownerId;
    info.fileId = QStringLiteral("8800%1").arg(n);
    info.filePath = QStringLiteral("want%1.bin").arg(n);
    info.fileLength = content.size();
    info.fileMD5 = md5Hex(content);
    info.checkType = 0;
    return info;
}

std::unique_ptr<RawPeer> admittedPeer(Host &host, const QString &from)
{
    auto peer = std::make_unique<RawPeer>(host.port, from);
    if (!peer->admittedBy(*host.impl(), kToken))
        return {};
    // Its answers are read, so the host's send queue never holds the requests back.
    RawPeer *raw = peer.get();
    QObject::connect(&raw->socket, &QTcpSocket::readyRead, &raw->socket, [raw] { raw->socket.readAll(); });
    return peer;
}

} // namespace

class tst_ManagerOwners : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void operationOnOwnerIdOfTwoConnections_data();
    void operationOnOwnerIdOfTwoConnections();
    void unwrittenDownloadsBoundedPerPeer();
    void abandonedDownloadsExpire_data();
    void abandonedDownloadsExpire();
};

void tst_ManagerOwners::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerOwners::operationOnOwnerIdOfTwoConnections_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    QTest::newRow("pause") << QStringLiteral("pause") << int(FilePauseRequested);
    QTest::newRow("resume") << QStringLiteral("resume") << int(FileResumeRequested);
    QTest::newRow("cancel") << QStringLiteral("cancel") << int(FileCancelRequested);
    QTest::newRow("recover") << QStringLiteral("recover") << int(FileFailed);
}

void tst_ManagerOwners::operationOnOwnerIdOfTwoConnections()
{
    // The host's operation on an owner id reached whichever connection came first, a peer's
    // decoy as well as the transfer the host meant; now it is refused and touches neither.
    QFETCH(QString, operation);
    QFETCH(int, status);
    Host host(0x7e01);
    const QString ownerId = QStringLiteral("61616161");
    std::unique_ptr<RawPeer> peers[2] = {admittedPeer(host, QStringLiteral("127.0.0.1")),
                                         admittedPeer(host, QStringLiteral("127.0.0.1"))};
    QString partials[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(peers[i]);
        const std::shared_ptr<FileWriteController> writer = host.writerOf(*peers[i]);
        QVERIFY(writer);
        writer->setBlockTimeoutMs(10 * 60 * 1000);
        peers[i]->send(fileRequestFrame(0x7e10 + i, announced(i, ownerId, patternBytes(5000))));
        NearFileInfo record;
        QTRY_VERIFY(writer->findFileInfoByOwnerId(ownerId, &record));
        partials[i] = record.filePath;
    }

    FileData request;
    request.setOwnerId(ownerId);
    if (operation == QLatin1String("pause"))
        host.manager.pauseTaskByOwnerId(request);
    else if (operation == QLatin1String("resume"))
        host.manager.resumeTaskByOwnerId(request);
    else if (operation == QLatin1String("cancel"))
        host.manager.cancelTaskByOwnerId(request);
    else
        host.manager.recoverTaskByOwnerId(request, loopbackDevice(peers[0]->socket.localPort()));
    QTRY_VERIFY(host.hasReport(status, FileNotSent));
    QTest::qWait(100);
    // Neither download was touched: both registered, not paused, their files and records kept.
    for (int i = 0; i < 2; ++i) {
        NearFileInfo record;
        QVERIFY(host.writerOf(*peers[i])->findFileInfoByOwnerId(ownerId, &record));
        QCOMPARE(record.pauseFlag, 0);
        QVERIFY(QFileInfo(partials[i]).isFile());
        QVERIFY(peers[i]->isOpen());
    }
    QVERIFY(QFileInfo(ContinueConfigFile::configPath(host.configDir(), ownerId, Keys::Receive)).isFile());
}

void tst_ManagerOwners::unwrittenDownloadsBoundedPerPeer()
{
    // 32 requests of a 1-byte file left 32 records and 32 empty files for ever; a peer now
    // leaves a few downloads it never wrote into, and others are served meanwhile.
    Host host(0x7e02);
    NearfieldManagerImpl::Limits limits;
    limits.maxUnwrittenDownloadsPerPeer = 4;
    host.impl()->setLimits(limits);
    qint64 now = 1000;
    host.impl()->getTransferOwners()->setClock([&now] { return now; });
    const QStringList outcomes{QStringLiteral("create new file"), QStringLiteral("too many downloads never written")};
    LogCapture log(outcomes);
    std::unique_ptr<RawPeer> flooder = admittedPeer(host, QStringLiteral("127.0.0.2"));
    QVERIFY(flooder);
    // Each request is let go soon, as a peer that never sends its blocks leaves it.
    host.writerOf(*flooder)->setBlockTimeoutMs(100);
    const QByteArray oneByte("x");
    constexpr int requests = 12;
    for (int i = 0; i < requests; ++i) {
        const NearFileInfo info = announced(i, QStringLiteral("7%1").arg(i), oneByte);
        flooder->send(fileRequestFrame(0x7e20 + i, info));
        QTRY_COMPARE(log.count(outcomes.at(0)) + log.count(outcomes.at(1)), i + 1);
        QTRY_COMPARE(host.reportsOf(info.fileId, FileFailed), 1);
    }
    QCOMPARE(log.count(outcomes.at(0)), limits.maxUnwrittenDownloadsPerPeer);
    QCOMPARE(host.files().size(), limits.maxUnwrittenDownloadsPerPeer);
    QTRY_COMPARE(host.records().size(), limits.maxUnwrittenDownloadsPerPeer);
    QVERIFY(flooder->isOpen());

    // A new connection from the same address counts as the same peer.
    std::unique_ptr<RawPeer> again = admittedPeer(host, QStringLiteral("127.0.0.2"));
    QVERIFY(again);
    again->send(fileRequestFrame(0x7e80, announced(80, QStringLiteral("780"), oneByte)));
    QTRY_COMPARE(log.count(outcomes.at(1)), requests - limits.maxUnwrittenDownloadsPerPeer + 1);

    // Another peer is served, to the end.
    std::unique_ptr<RawPeer> other = admittedPeer(host, QStringLiteral("127.0.0.3"));
    QVERIFY(other);
    const NearFileInfo wanted = announced(90, QStringLiteral("790"), oneByte);
    other->send(fileRequestFrame(0x7e90, wanted));
    QTRY_COMPARE(host.reportsOf(wanted.fileId, FileRequestSent), 1);
    other->send(blockFrame(0x7e90, wanted.fileId, wanted.ownerId, 0, oneByte));
    QTRY_COMPARE(host.reportsOf(wanted.fileId, FileFinished), 1);

    // Once they expired, the peer asks again.
    now += kDay;
    const int created = log.count(outcomes.at(0));
    again->send(fileRequestFrame(0x7e81, announced(81, QStringLiteral("781"), oneByte)));
    QTRY_COMPARE(log.count(outcomes.at(0)), created + 1);
}

void tst_ManagerOwners::abandonedDownloadsExpire_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("a day later") << false;
    QTest::newRow("at the next start") << true;
}

void tst_ManagerOwners::abandonedDownloadsExpire()
{
    QFETCH(bool, restart);
    Host host(0x7e03);
    qint64 now = 1000;
    host.impl()->getTransferOwners()->setClock([&now] { return now; });
    std::unique_ptr<RawPeer> peer = admittedPeer(host, QStringLiteral("127.0.0.2"));
    QVERIFY(peer);
    // No block follows: the watchdog lets them go soon, keeping their files for a continue.
    host.writerOf(*peer)->setBlockTimeoutMs(200);
    const QByteArray content = patternBytes(3000);
    QStringList abandoned;
    for (int i = 0; i < 2; ++i) {
        const NearFileInfo info = announced(i, QStringLiteral("55%1").arg(i), content);
        peer->send(fileRequestFrame(0x7e30 + i, info));
        abandoned.append(info.fileId);
    }
    // One that got its bytes is finished and keeps its file.
    const NearFileInfo done = announced(7, QStringLiteral("557"), content);
    peer->send(fileRequestFrame(0x7e37, done));
    QTRY_COMPARE(host.reportsOf(done.fileId, FileRequestSent), 1);
    peer->send(blockFrame(0x7e37, done.fileId, done.ownerId, 0, content));
    QTRY_COMPARE(host.reportsOf(done.fileId, FileFinished), 1);
    for (const QString &fileId : abandoned)
        QTRY_COMPARE(host.reportsOf(fileId, FileFailed), 1);
    QTRY_COMPARE(host.records().size(), 2);
    QCOMPARE(host.files().size(), 3);

    // Records that are not of this kind stay whatever happens: a download written in part, and
    // one that names an empty file outside the download directory.
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("outside.bin"));
    QVERIFY(QFile(outside).open(QIODevice::WriteOnly));
    const QString written = host.downloads.filePath(QStringLiteral("written.part"));
    {
        QFile file(written);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content.left(100)) == 100);
    }
    const QStringList kept{ContinueConfigFile::configPath(host.configDir(), QStringLiteral("91"), Keys::Receive),
                           ContinueConfigFile::configPath(host.configDir(), QStringLiteral("92"), Keys::Receive)};
    const QStringList keptFiles{outside, written};
    for (int i = 0; i < 2; ++i) {
        NearFileInfo record = announced(91 + i, QStringLiteral("9%1").arg(1 + i), content);
        record.filePath = keptFiles.at(i);
        ContinueConfigFile config(kept.at(i));
        QVERIFY(config.init(true, QIODevice::WriteOnly) && config.writeFileInfo(record));
    }

    if (restart) {
        host.impl()->closeChannels();
        ManagerPeer restarted(0x7e04, kSettings);
        restarted.manager.setDownloadPath(host.downloads.path());
        QTRY_COMPARE(host.records().size(), 2);
    } else {
        // Within the day nothing goes.
        now += kDay - 1;
        std::unique_ptr<RawPeer> other = admittedPeer(host, QStringLiteral("127.0.0.3"));
        QVERIFY(other);
        other->send(fileRequestFrame(0x7e40, announced(40, QStringLiteral("540"), content)));
        QTRY_COMPARE(host.files().size(), 5);
        QTRY_COMPARE(host.records().size(), 5);
        // Past it, the next request sweeps them; the other peer's download waits for its block.
        now += 2;
        other->send(fileRequestFrame(0x7e41, announced(41, QStringLiteral("541"), content)));
        QTRY_COMPARE(host.records().size(), 4);
    }
    for (const QString &fileId : abandoned) {
        const QString record = ContinueConfigFile::configPath(host.configDir(), QStringLiteral("55%1").arg(fileId.right(1)),
                                                              Keys::Receive);
        QVERIFY2(!QFileInfo::exists(record), qPrintable(record));
    }
    QVERIFY(!host.files().contains(QStringLiteral("want0.bin")));
    QVERIFY(!host.files().contains(QStringLiteral("want1.bin")));
    QVERIFY(host.files().contains(QStringLiteral("want7.bin")));
    for (const QString &path : kept + keptFiles)
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
}

QTEST_GUILESS_MAIN(tst_ManagerOwners)
#include "tst_managerowners.moc"
