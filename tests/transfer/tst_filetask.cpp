#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/transfer/FileTask.h"
#include "nearfield/transfer/RecoveryRights.h"

#include "LinkedChannels.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

// FileTask adds no start of its own; the file task families do.
class PlainFileTask : public FileTask
{
    Q_OBJECT
public:
    using FileTask::FileTask;
    void start() override {}
};

NearFileInfo record(qint64 taskId)
{
    NearFileInfo info;
    info.taskId = taskId;
    info.ownerId = QStringLiteral("owner-1");
    info.fileId = QStringLiteral("file-1");
    info.filePath = QStringLiteral("/data/report.pdf");
    info.fileLength = 4096;
    info.fileOffset = 1024;
    return info;
}

std::shared_ptr<FileDataImpl> fileData(const QString &eventData)
{
    auto data = std::make_shared<FileDataImpl>();
    data->setEventData(eventData);
    data->setFileInfo(record(0));
    Json::Value header;
    header["kind"] = "file";
    data->setHeaderData(header);
    return data;
}

} // namespace

class tst_FileTask : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void setFileInfo_data();
    void setFileInfo();
    void eventDataKeptInRecord();
    void withoutDataNothingChanges();
    void reportStatusByDirection_data();
    void reportStatusByDirection();
    void fileEventDataFallsBackToRecord_data();
    void fileEventDataFallsBackToRecord();
    void recordPeersListEachPeerOnce_data();
    void recordPeersListEachPeerOnce();
};

void tst_FileTask::initTestCase()
{
    NearObjectManager::instance();
    registerReplyTypes();
}

void tst_FileTask::setFileInfo_data()
{
    QTest::addColumn<qint64>("recordTaskId");
    QTest::addColumn<qint64>("expectedId");
    QTest::addColumn<bool>("announced");
    QTest::newRow("record without a task id keeps the id") << qint64(0) << qint64(500) << false;
    QTest::newRow("record with the same id") << qint64(500) << qint64(500) << false;
    QTest::newRow("resume file's id is adopted") << qint64(777) << qint64(777) << true;
}

void tst_FileTask::setFileInfo()
{
    QFETCH(qint64, recordTaskId);
    QFETCH(qint64, expectedId);
    QFETCH(bool, announced);
    auto data = fileData(QStringLiteral("ev"));
    PlainFileTask task(nullptr, 500, data, true);
    QSignalSpy changes(&task, &Task::taskIdChange);
    NearFileInfo replacement = record(recordTaskId);
    replacement.filePath = QStringLiteral("/data/other.pdf");
    task.setFileInfo(replacement);
    QCOMPARE(task.getTaskId(), expectedId);
    QCOMPARE(changes.count(), announced ? 1 : 0);
    if (announced) {
        QCOMPARE(changes.at(0).at(0).toLongLong(), 500);
        QCOMPARE(changes.at(0).at(1).toLongLong(), expectedId);
    }
    // The whole record is replaced, in the data the host shares.
    QCOMPARE(data->getFilePath(), QStringLiteral("/data/other.pdf"));
    QCOMPARE(task.getFileInfo().filePath, QStringLiteral("/data/other.pdf"));
}

void tst_FileTask::eventDataKeptInRecord()
{
    auto data = fileData(QStringLiteral("host event"));
    PlainFileTask task(nullptr, 1, data, false);
    QCOMPARE(task.getFileInfo().associateDatas.value(Keys::EventData), QStringLiteral("host event"));
    QCOMPARE(task.getEventData(), QStringLiteral("host event"));
}

void tst_FileTask::withoutDataNothingChanges()
{
    PlainFileTask task(nullptr, 3, nullptr, true);
    QSignalSpy changes(&task, &Task::taskIdChange);
    task.setFileId(QStringLiteral("f"));
    task.setFilePath(QStringLiteral("/p"));
    task.setFileInfo(record(99));
    QCOMPARE(task.getTaskId(), qint64(3));
    QCOMPARE(changes.count(), 0);
    QVERIFY(task.getFileInfo().fileId.isEmpty());
    QVERIFY(task.getEventData().isEmpty());
    task.reportStatus(FileFinished, FileSuccess);
}

void tst_FileTask::reportStatusByDirection_data()
{
    QTest::addColumn<bool>("isSender");
    QTest::newRow("sending side") << true;
    QTest::newRow("receiving side") << false;
}

void tst_FileTask::reportStatusByDirection()
{
    QFETCH(bool, isSender);
    ChannelSide side(21, 4100);
    QVERIFY(side.init(-1));
    QSignalSpy sent(side.services.observerCenter.get(), &NearfieldObserverCenter::sendFileStateChange);
    QSignalSpy received(side.services.observerCenter.get(), &NearfieldObserverCenter::reciveFileStateChange);
    PlainFileTask task(side.channel, 600, fileData(QStringLiteral("ev-600")), isSender);
    task.setStartTime(1000);
    task.setTransmissionTime(250);
    task.reportStatus(FileFailed, FileWriteFailed);

    QCOMPARE(sent.count(), isSender ? 1 : 0);
    QCOMPARE(received.count(), isSender ? 0 : 1);
    const FileTransferReply reply = (isSender ? sent : received).at(0).at(0).value<FileTransferReply>();
    QCOMPARE(reply.getTransferFileStatus(), FileFailed);
    QCOMPARE(reply.getFileResult(), FileWriteFailed);
    QCOMPARE(reply.getTaskId(), qint64(600));
    QVERIFY(reply.getTime() >= 1000);
    QCOMPARE(reply.getEventData(), QStringLiteral("ev-600"));
    QCOMPARE(reply.getTrasnimssionTime(), qint64(250));
    QCOMPARE(reply.getFileId(), QStringLiteral("file-1"));
    QCOMPARE(reply.getFilePath(), QStringLiteral("/data/report.pdf"));
    QCOMPARE(reply.getCurrentOffet(), qint64(1024));
    QCOMPARE(reply.getIp(), QStringLiteral("127.0.0.1"));
    QCOMPARE(reply.getPort(), quint16(4100));
}

void tst_FileTask::fileEventDataFallsBackToRecord_data()
{
    QTest::addColumn<bool>("withChannel");
    QTest::addColumn<QString>("stored");
    QTest::newRow("no channel, stored in the record") << false << "kept";
    QTest::newRow("channel without the file, stored in the record") << true << "kept";
    QTest::newRow("nothing anywhere") << true << "";
}

void tst_FileTask::fileEventDataFallsBackToRecord()
{
    QFETCH(bool, withChannel);
    QFETCH(QString, stored);
    ChannelSide side(22);
    QVERIFY(side.init(-1));
    NearFileInfo info = record(5);
    if (!stored.isEmpty())
        info.associateDatas.insert(Keys::EventData, stored);
    QCOMPARE(getFileEventData(withChannel ? side.channel : nullptr, info), stored);
}

void tst_FileTask::recordPeersListEachPeerOnce_data()
{
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("after");
    QTest::newRow("first peer") << false << QString() << QStringLiteral("10.0.0.2") << QStringLiteral("10.0.0.2");
    QTest::newRow("empty list") << true << QString() << QStringLiteral("10.0.0.2") << QStringLiteral("10.0.0.2");
    QTest::newRow("first peer normalised") << false << QString() << QStringLiteral("::ffff:10.0.0.2")
                                           << QStringLiteral("10.0.0.2");
    QTest::newRow("listed already") << true << QStringLiteral("10.0.0.2") << QStringLiteral("10.0.0.2")
                                    << QStringLiteral("10.0.0.2");
    QTest::newRow("listed in another spelling") << true << QStringLiteral("10.0.0.2") << QStringLiteral("::ffff:10.0.0.2")
                                                << QStringLiteral("10.0.0.2");
    QTest::newRow("a second peer") << true << QStringLiteral("10.0.0.2") << QStringLiteral("10.0.0.3")
                                   << QStringLiteral("10.0.0.2,10.0.0.3");
    QTest::newRow("only separators") << true << QStringLiteral(",,") << QStringLiteral("10.0.0.3")
                                     << QStringLiteral("10.0.0.3");
    QTest::newRow("no address") << true << QStringLiteral("10.0.0.2") << QString() << QStringLiteral("10.0.0.2");
}

// Only the record's peers may continue its transfer: each is listed once, however spelled.
void tst_FileTask::recordPeersListEachPeerOnce()
{
    QFETCH(bool, listed);
    QFETCH(QString, before);
    QFETCH(QString, peer);
    QFETCH(QString, after);
    NearFileInfo record;
    if (listed)
        record.associateDatas.insert(Keys::PeerAddresses, before);
    addRecordPeer(record, peer);
    QCOMPARE(record.associateDatas.value(Keys::PeerAddresses), after);
    QVERIFY(peer.isEmpty() || isRecordPeer(record, peer));
}

QTEST_MAIN(tst_FileTask)
#include "tst_filetask.moc"
