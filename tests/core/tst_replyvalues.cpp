#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"
#include "LogCapture.h"
#include "ReplyTypes.h"

#include <QtTest>

using namespace Nearfield;

namespace {

std::shared_ptr<FileTransferReplyImpl> filledFileReply(TransferFileStatus status)
{
    auto impl = std::make_shared<FileTransferReplyImpl>();
    NearFileInfo info;
    info.ownerId = QStringLiteral("owner");
    info.fileId = QStringLiteral("fid");
    info.filePath = QStringLiteral("/in/a.bin");
    info.fileLength = 1000;
    info.fileOffset = 400;
    info.associateDatas.insert(QStringLiteral("k"), QStringLiteral("v"));
    impl->setFileInfo(info);
    impl->setTaskId(42);
    impl->setAddress(QStringLiteral("10.0.0.2"), 30000);
    impl->setEventData(QStringLiteral("e"));
    impl->setTime(1234);
    impl->setTransmissionTime(99);
    impl->setTransferFileStatus(status);
    impl->setFileResult(FileMismatch);
    return impl;
}

std::shared_ptr<MessageReplyImpl> filledMessageReply()
{
    auto impl = std::make_shared<MessageReplyImpl>();
    impl->setTaskId(7);
    impl->setAddress(QStringLiteral("10.0.0.3"), 31000);
    impl->setEventData(QStringLiteral("hello"));
    Json::Value header;
    header["h"] = 1;
    impl->setHeader(header);
    impl->setTime(55);
    impl->setResult(MessageAcknowledged);
    return impl;
}

} // namespace

class tst_ReplyValues : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void withoutImplementation();
    void resetReadsLikeNew();
    void pooledRepliesComeBackReset();
    void observerReemitsOnce_data();
    void observerReemitsOnce();
    void replyCarriesTheImplementation();
    void progressIsNotLogged_data();
    void progressIsNotLogged();
    void nullReportIsDropped();

private:
    std::unique_ptr<LogCapture> m_log;
};

void tst_ReplyValues::initTestCase()
{
    // The names the observer's signal signatures spell.
    registerReplyTypes();
}

void tst_ReplyValues::init()
{
    m_log = std::make_unique<LogCapture>();
}

void tst_ReplyValues::cleanup()
{
    m_log.reset();
}

void tst_ReplyValues::withoutImplementation()
{
    const SocketReply socket;
    QCOMPARE(socket.getIp(), QString());
    QCOMPARE(socket.getPort(), quint16(0));
    QCOMPARE(int(socket.getConnectState()), 9);
    QCOMPARE(int(socket.getErrorCode()), -1);

    const MessageReply message;
    QCOMPARE(message.getTaskId(), qint64(0));
    QCOMPARE(message.getIp(), QString());
    QCOMPARE(message.getPort(), quint16(0));
    QCOMPARE(message.getEventData(), QString());
    QVERIFY(message.getHeader().isNull());
    QCOMPARE(message.getTime(), qint64(0));
    QCOMPARE(int(message.getResult()), -1);

    const FileTransferReply file;
    QCOMPARE(file.getTaskId(), qint64(0));
    QCOMPARE(file.getIp(), QString());
    QCOMPARE(file.getPort(), quint16(0));
    QCOMPARE(file.getEventData(), QString());
    QCOMPARE(file.getTime(), qint64(0));
    QCOMPARE(file.getOwnerId(), QString());
    QCOMPARE(file.getFileId(), QString());
    QCOMPARE(file.getFilePath(), QString());
    QCOMPARE(file.getFileSize(), qint64(0));
    QCOMPARE(file.getCurrentOffet(), qint64(0));
    QCOMPARE(file.getTrasnimssionTime(), qint64(0));
    QCOMPARE(int(file.getFileResult()), -1);
    QCOMPARE(int(file.getTransferFileStatus()), -1);
}

void tst_ReplyValues::resetReadsLikeNew()
{
    SocketReplyImpl socket;
    socket.setAddress(QStringLiteral("10.0.0.1"), 80);
    socket.setConnectState(SocketFailed);
    socket.setErrorCode(SocketTimeout);
    socket.reset();
    QCOMPARE(socket.getIp(), QString());
    QCOMPARE(socket.getPort(), quint16(0));
    QCOMPARE(int(socket.getConnectState()), 0);
    QCOMPARE(int(socket.getErrorCode()), -1);

    const auto message = filledMessageReply();
    message->reset();
    QCOMPARE(message->getTaskId(), qint64(0));
    QCOMPARE(message->getIp(), QString());
    QCOMPARE(message->getPort(), quint16(0));
    QCOMPARE(message->getEventData(), QString());
    QVERIFY(message->getHeader().isNull());
    QCOMPARE(message->getTime(), qint64(0));
    QCOMPARE(int(message->getResult()), 3);

    // Reset through the base pointer, as a pool holding it by its base would.
    std::shared_ptr<MessageReplyImpl> file = filledFileReply(FileFinished);
    file->reset();
    const auto &asFile = static_cast<const FileTransferReplyImpl &>(*file);
    const NearFileInfo fresh;
    QCOMPARE(asFile.getFileInfo().associateDatas.size(), 0);
    QCOMPARE(asFile.getFileInfo().checkType, fresh.checkType);
    QCOMPARE(asFile.getFileInfo().filePath, QString());
    QCOMPARE(asFile.getFileInfo().fileOffset, qint64(0));
    QCOMPARE(asFile.getTransmissionTime(), qint64(0));
    QCOMPARE(int(asFile.getFileResult()), -1);
    QCOMPARE(int(asFile.getTransferFileStatus()), -1);
    QVERIFY(asFile.getHeader().isNull());
    QCOMPARE(asFile.getTaskId(), qint64(0));
    QCOMPARE(int(asFile.getResult()), 3);
}

void tst_ReplyValues::pooledRepliesComeBackReset()
{
    // A reply the host saw must not leak its file, address or result into the next report.
    auto *pools = NearObjectManager::instance();
    auto socket = pools->getFree<SocketReplyImpl>();
    auto file = pools->getFree<FileTransferReplyImpl>();
    QVERIFY(socket && file);
    socket->setAddress(QStringLiteral("10.0.0.1"), 1);
    socket->setConnectState(SocketConnected);
    socket->setErrorCode(SocketTimeout);
    file->setFileInfo(filledFileReply(FileFinished)->getFileInfo());
    file->setTransmissionTime(5);
    file->setTransferFileStatus(FileFinished);
    file->setFileResult(FileSuccess);
    file->setEventData(QStringLiteral("x"));
    file->setResult(MessageReceived);
    const void *socketObject = socket.get();
    const void *fileObject = file.get();

    // Through a handle, as the host would hold it.
    NearfieldObserverCenter observer;
    FileTransferReply held;
    connect(&observer, &NearfieldObserverCenter::reciveFileStateChange, this,
            [&held](const FileTransferReply &reply) { held = reply; });
    observer.onReciveFileStateChange(file);
    file.reset();
    held = FileTransferReply();
    socket.reset();
    QCoreApplication::processEvents();

    const auto socketAgain = pools->getFree<SocketReplyImpl>();
    const auto fileAgain = pools->getFree<FileTransferReplyImpl>();
    QCOMPARE(static_cast<const void *>(socketAgain.get()), socketObject);
    QCOMPARE(static_cast<const void *>(fileAgain.get()), fileObject);
    QCOMPARE(socketAgain->getIp(), QString());
    QCOMPARE(int(socketAgain->getConnectState()), 0);
    QCOMPARE(int(socketAgain->getErrorCode()), -1);
    QCOMPARE(fileAgain->getFileInfo().associateDatas.size(), 0);
    QCOMPARE(fileAgain->getFileInfo().filePath, QString());
    QCOMPARE(fileAgain->getTransmissionTime(), qint64(0));
    QCOMPARE(int(fileAgain->getTransferFileStatus()), -1);
    QCOMPARE(int(fileAgain->getFileResult()), -1);
    QCOMPARE(fileAgain->getEventData(), QString());
    QCOMPARE(int(fileAgain->getResult()), 3);
}

void tst_ReplyValues::observerReemitsOnce_data()
{
    QTest::addColumn<int>("report");
    QTest::newRow("socketConnectStateChange") << 0;
    QTest::newRow("sendMessageStateChange") << 1;
    QTest::newRow("sendFileStateChange") << 2;
    QTest::newRow("reciveMessageStateChange") << 3;
    QTest::newRow("reciveFileStateChange") << 4;
}

void tst_ReplyValues::observerReemitsOnce()
{
    QFETCH(int, report);
    NearfieldObserverCenter observer;
    QSignalSpy socket(&observer, &NearfieldObserverCenter::socketConnectStateChange);
    QSignalSpy sendMessage(&observer, &NearfieldObserverCenter::sendMessageStateChange);
    QSignalSpy sendFile(&observer, &NearfieldObserverCenter::sendFileStateChange);
    QSignalSpy reciveMessage(&observer, &NearfieldObserverCenter::reciveMessageStateChange);
    QSignalSpy reciveFile(&observer, &NearfieldObserverCenter::reciveFileStateChange);
    QList<QSignalSpy *> spies{&socket, &sendMessage, &sendFile, &reciveMessage, &reciveFile};

    switch (report) {
    case 0: {
        auto impl = std::make_shared<SocketReplyImpl>();
        impl->setAddress(QStringLiteral("10.0.0.1"), 8080);
        impl->setConnectState(SocketFailed);
        impl->setErrorCode(SocketTimeout);
        observer.onSocketConnectStateChange(impl);
        QCOMPARE(m_log->count(QStringLiteral("socket state change ip = 10.0.0.1 port = 8080 state=9 errorcode=6")), 1);
        break;
    }
    case 1:
        observer.onSendMessageStateChange(filledMessageReply());
        QCOMPARE(m_log->count(QStringLiteral("socket state change ip = 10.0.0.3 port = 31000 result=2")), 1);
        break;
    case 2:
        observer.onSendFileStateChange(filledFileReply(FileFinished));
        QCOMPARE(m_log->count(QStringLiteral("sendfile path=/in/a.bin status = 8 errorcode = 15")), 1);
        break;
    case 3:
        observer.onReciveMessageStateChange(filledMessageReply());
        QCOMPARE(m_log->count(QStringLiteral("socket state change ip = 10.0.0.3 port = 31000 result=2")), 1);
        break;
    case 4:
        observer.onReciveFileStateChange(filledFileReply(FileFailed));
        QCOMPARE(m_log->count(QStringLiteral("recivefile path=/in/a.bin status = 10 errorcode = 15")), 1);
        break;
    }
    for (int i = 0; i < spies.size(); ++i)
        QCOMPARE(spies.at(i)->count(), i == report ? 1 : 0);
    QVERIFY(m_log->count(QStringLiteral("Nearfield::NearfieldObserverCenter::on")) == 1);
}

void tst_ReplyValues::replyCarriesTheImplementation()
{
    NearfieldObserverCenter observer;
    FileTransferReply fileReply;
    MessageReply messageReply;
    connect(&observer, &NearfieldObserverCenter::sendFileStateChange, this,
            [&fileReply](const FileTransferReply &reply) { fileReply = reply; });
    connect(&observer, &NearfieldObserverCenter::reciveMessageStateChange, this,
            [&messageReply](const MessageReply &reply) { messageReply = reply; });

    const auto fileImpl = filledFileReply(FileProgress);
    observer.onSendFileStateChange(fileImpl);
    QCOMPARE(fileReply.getTaskId(), qint64(42));
    QCOMPARE(fileReply.getIp(), QStringLiteral("10.0.0.2"));
    QCOMPARE(fileReply.getPort(), quint16(30000));
    QCOMPARE(fileReply.getEventData(), QStringLiteral("e"));
    QCOMPARE(fileReply.getTime(), qint64(1234));
    QCOMPARE(fileReply.getOwnerId(), QStringLiteral("owner"));
    QCOMPARE(fileReply.getFileId(), QStringLiteral("fid"));
    QCOMPARE(fileReply.getFilePath(), QStringLiteral("/in/a.bin"));
    QCOMPARE(fileReply.getFileSize(), qint64(1000));
    QCOMPARE(fileReply.getCurrentOffet(), qint64(400));
    QCOMPARE(fileReply.getTrasnimssionTime(), qint64(99));
    QCOMPARE(fileReply.getFileResult(), FileMismatch);
    QCOMPARE(fileReply.getTransferFileStatus(), FileProgress);

    // The handle shares the implementation: the host's copy keeps it alive.
    const FileTransferReply copy = fileReply;
    fileImpl->setFileResult(FileSuccess);
    QCOMPARE(copy.getFileResult(), FileSuccess);

    observer.onReciveMessageStateChange(filledMessageReply());
    QCOMPARE(messageReply.getTaskId(), qint64(7));
    QCOMPARE(messageReply.getEventData(), QStringLiteral("hello"));
    QCOMPARE(messageReply.getHeader()["h"].asInt(), 1);
    QCOMPARE(messageReply.getTime(), qint64(55));
    QCOMPARE(messageReply.getResult(), MessageAcknowledged);
}

void tst_ReplyValues::progressIsNotLogged_data()
{
    QTest::addColumn<bool>("sending");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("lines");
    QTest::newRow("send progress") << true << 7 << 0;
    QTest::newRow("send transferring") << true << 11 << 1;
    QTest::newRow("receive progress") << false << 7 << 0;
    QTest::newRow("receive finished") << false << 8 << 1;
}

void tst_ReplyValues::progressIsNotLogged()
{
    QFETCH(bool, sending);
    QFETCH(int, status);
    QFETCH(int, lines);
    NearfieldObserverCenter observer;
    QSignalSpy sent(&observer, &NearfieldObserverCenter::sendFileStateChange);
    QSignalSpy received(&observer, &NearfieldObserverCenter::reciveFileStateChange);
    const auto impl = filledFileReply(TransferFileStatus(status));
    if (sending)
        observer.onSendFileStateChange(impl);
    else
        observer.onReciveFileStateChange(impl);
    QCOMPARE(m_log->count(QStringLiteral("file path=")), lines);
    QCOMPARE(sent.count() + received.count(), 1); // emitted either way
}

void tst_ReplyValues::nullReportIsDropped()
{
    NearfieldObserverCenter observer;
    QSignalSpy socket(&observer, &NearfieldObserverCenter::socketConnectStateChange);
    QSignalSpy file(&observer, &NearfieldObserverCenter::reciveFileStateChange);
    observer.onSocketConnectStateChange(nullptr);
    observer.onReciveFileStateChange(nullptr);
    QCOMPARE(socket.count(), 0);
    QCOMPARE(file.count(), 0);
}

QTEST_GUILESS_MAIN(tst_ReplyValues)
#include "tst_replyvalues.moc"
