#include "nearfield/core/FileData.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/MessageData.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include "NearFileInfoCompare.h"

#include <QtTest>

#include <json/reader.h>

using namespace Nearfield;

namespace {

Json::Value parsed(const QByteArray &bytes)
{
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(bytes.toStdString(), root))
        qFatal("test JSON does not parse");
    return root;
}

Json::Value objectHeader()
{
    Json::Value header;
    header["kind"] = "greeting";
    header["n"] = 3;
    return header;
}

NearFileInfo sampleRecord()
{
    NearFileInfo info;
    info.taskId = 77;
    info.ownerId = QStringLiteral("owner-1");
    info.fileId = QStringLiteral("file-1");
    info.fileMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    info.filePath = QStringLiteral("/data/in/Bericht \u00fcber.pdf");
    info.fileLength = 5000000000LL; // beyond 32 bits
    info.fileOffset = Sizes::FileBlockBytes;
    info.checkType = 2;
    return info;
}

// A request that a peer could have sent us, so a failed read can be told from a reset.
void fillDirty(FileDataImpl &impl)
{
    impl.setEncrypt(true);
    impl.setTimeout(0);
    impl.setHeaderData(objectHeader());
    impl.setEventData(QStringLiteral("before"));
    impl.setIsSender(true);
    impl.setFileInfo(sampleRecord());
    impl.addAssociateData(QStringLiteral("k"), QStringLiteral("v"));
}

void compareToFresh(const FileDataImpl &impl)
{
    const FileDataImpl fresh;
    QCOMPARE(impl.getEncrypt(), fresh.getEncrypt());
    QCOMPARE(impl.getTimeout(), 10000);
    QVERIFY(impl.getHeaderData().isNull());
    QCOMPARE(impl.getEventData(), QString());
    QCOMPARE(impl.isSender(), false);
    compareFileRecords(impl.getFileInfo(), fresh.getFileInfo());
}

} // namespace

class tst_RequestValues : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void messageDefaults();
    void copiesShareTheImplementation();
    void messageJsonShape_data();
    void messageJsonShape();
    void messageRoundTrip();
    void fileRoundTrip();
    void wrongKindsLeaveFieldsAlone_data();
    void wrongKindsLeaveFieldsAlone();
    void malformedBytes_data();
    void malformedBytes();
    void clearReadsLikeNew_data();
    void clearReadsLikeNew();
    void associateDataKeepsFirstValue();
    void fileDataFromThePool();
};

void tst_RequestValues::messageDefaults()
{
    const MessageData message;
    QCOMPARE(message.getEncrypt(), false);
    QCOMPARE(message.getTimeout(), 10000);
    QCOMPARE(message.getEventData(), QString());
    QVERIFY(message.getHeaderData().isNull());
}

void tst_RequestValues::copiesShareTheImplementation()
{
    MessageData first;
    MessageData copy(first);
    copy.setEventData(QStringLiteral("through the copy"));
    copy.setTimeout(0);
    QCOMPARE(first.getEventData(), QStringLiteral("through the copy"));
    QCOMPARE(first.getTimeout(), 0);

    MessageData assigned;
    assigned = first;
    assigned.setEncrypt(true);
    QVERIFY(first.getEncrypt());

    FileData file;
    FileData fileCopy;
    fileCopy = file;
    fileCopy.setOwnerId(QStringLiteral("o"));
    fileCopy.setFilePath(QStringLiteral("/p"));
    fileCopy.setHeader(objectHeader());
    QCOMPARE(file.getOwnerId(), QStringLiteral("o"));
    QCOMPARE(file.getFilePath(), QStringLiteral("/p"));
    QCOMPARE(file.getHeader(), objectHeader());
}

void tst_RequestValues::messageJsonShape_data()
{
    QTest::addColumn<bool>("withHeader");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no header") << false << QByteArray(R"({"event_data":"hi"})");
    QTest::newRow("object header") << true << QByteArray(R"({"event_data":"hi","header":{"kind":"greeting","n":3}})");
}

void tst_RequestValues::messageJsonShape()
{
    QFETCH(bool, withHeader);
    QFETCH(QByteArray, expected);
    MessageDataImpl impl;
    impl.setEventData(QStringLiteral("hi"));
    if (withHeader)
        impl.setHeaderData(objectHeader());
    QCOMPARE(parsed(impl.toJsonBytes()), parsed(expected));
}

void tst_RequestValues::messageRoundTrip()
{
    MessageDataImpl sent;
    sent.setEventData(QStringLiteral("Gr\u00fc\u00dfe \u4f60\u597d \"quoted\"\n"));
    sent.setHeaderData(objectHeader());

    MessageDataImpl received;
    QVERIFY(received.fromJsonBytes(sent.toJsonBytes()));
    QCOMPARE(received.getEventData(), sent.getEventData());
    QCOMPARE(received.getHeaderData(), sent.getHeaderData());
}

void tst_RequestValues::fileRoundTrip()
{
    FileDataImpl sent;
    sent.setEventData(QStringLiteral("a file for you"));
    sent.setFileInfo(sampleRecord());

    const Json::Value json = parsed(sent.toJsonBytes());
    QVERIFY(json["fileInfo"].isObject());
    QVERIFY(!json.isMember("header"));

    FileDataImpl received;
    received.setTaskId(5);
    QVERIFY(received.fromJsonBytes(sent.toJsonBytes()));
    const NearFileInfo got = received.getFileInfo();
    const NearFileInfo want = sampleRecord();
    QCOMPARE(received.getEventData(), sent.getEventData());
    QCOMPARE(got.ownerId, want.ownerId);
    QCOMPARE(got.fileId, want.fileId);
    QCOMPARE(got.fileMD5, want.fileMD5);
    QCOMPARE(got.fileLength, want.fileLength);
    QCOMPARE(got.fileOffset, want.fileOffset);
    QCOMPARE(got.checkType, want.checkType);
    // Only the name travels, and the task id is the receiver's own.
    QCOMPARE(got.filePath, QStringLiteral("Bericht \u00fcber.pdf"));
    QCOMPARE(got.taskId, qint64(5));
}

void tst_RequestValues::wrongKindsLeaveFieldsAlone_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("headerKept");
    QTest::addColumn<QString>("eventData");
    QTest::addColumn<bool>("recordKept");

    QTest::newRow("header is a string") << QByteArray(R"({"header":"x","event_data":"new"})") << true << "new" << true;
    QTest::newRow("header is an array") << QByteArray(R"({"header":[1,2]})") << true << "before" << true;
    QTest::newRow("header is null") << QByteArray(R"({"header":null})") << true << "before" << true;
    QTest::newRow("event_data is a number") << QByteArray(R"({"event_data":5})") << true << "before" << true;
    QTest::newRow("event_data is an object") << QByteArray(R"({"event_data":{"a":1}})") << true << "before" << true;
    QTest::newRow("fileInfo is an array") << QByteArray(R"({"fileInfo":[1],"event_data":"new"})") << true << "new" << true;
    QTest::newRow("fileInfo is a string") << QByteArray(R"({"fileInfo":"x"})") << true << "before" << true;
    QTest::newRow("empty object") << QByteArray("{}") << true << "before" << true;
    QTest::newRow("new header") << QByteArray(R"({"header":{"other":true}})") << false << "before" << true;
}

void tst_RequestValues::wrongKindsLeaveFieldsAlone()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, headerKept);
    QFETCH(QString, eventData);
    QFETCH(bool, recordKept);

    FileDataImpl impl;
    fillDirty(impl);
    const NearFileInfo before = impl.getFileInfo();
    QVERIFY(impl.fromJsonBytes(json));
    QCOMPARE(impl.getHeaderData() == objectHeader(), headerKept);
    QCOMPARE(impl.getEventData(), eventData);
    if (recordKept)
        compareFileRecords(impl.getFileInfo(), before);
}

void tst_RequestValues::malformedBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("messageRefuses"); // a message does not read "fileInfo"

    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("not JSON") << QByteArray("event_data") << true;
    QTest::newRow("truncated object") << QByteArray(R"({"event_data":"x")") << true;
    QTest::newRow("array root") << QByteArray(R"([{"event_data":"x"}])") << true;
    QTest::newRow("string root") << QByteArray(R"("event_data")") << true;
    QTest::newRow("number root") << QByteArray("42") << true;
    QTest::newRow("null root") << QByteArray("null") << true;
    QTest::newRow("zero byte first") << QByteArray(R"( {"event_data":"x"})").replace(0, 1, QByteArray(1, '\0')) << true;
    QTest::newRow("fileInfo member of the wrong kind")
        << QByteArray(R"({"event_data":"new","fileInfo":{"ownerId":"x","fileLength":"many"}})") << false;
    QTest::newRow("fileInfo member is an object") << QByteArray(R"({"event_data":"new","fileInfo":{"fileId":{}}})") << false;
    QTest::newRow("nested 2000 deep")
        << QByteArray(R"({"event_data":"x","header":)") + QByteArray(2000, '[') + QByteArray(2000, ']') + "}" << true;
}

void tst_RequestValues::malformedBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, messageRefuses);
    FileDataImpl impl;
    fillDirty(impl);
    const NearFileInfo before = impl.getFileInfo();

    bool answer = true;
    try {
        answer = impl.fromJsonBytes(bytes);
    } catch (...) {
        QFAIL("a reader let an exception out");
    }
    QVERIFY(!answer);
    QCOMPARE(impl.getEventData(), QStringLiteral("before"));
    QCOMPARE(impl.getHeaderData(), objectHeader());
    compareFileRecords(impl.getFileInfo(), before);

    MessageDataImpl message;
    message.setEventData(QStringLiteral("before"));
    QCOMPARE(message.fromJsonBytes(bytes), !messageRefuses);
    if (messageRefuses)
        QCOMPARE(message.getEventData(), QStringLiteral("before"));
}

void tst_RequestValues::clearReadsLikeNew_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("string header") << QByteArray(R"("text")");
    QTest::newRow("object header") << QByteArray(R"({"a":{"b":[1]}})");
    QTest::newRow("array header") << QByteArray("[1,2,3]");
}

void tst_RequestValues::clearReadsLikeNew()
{
    QFETCH(QByteArray, header);
    FileDataImpl impl;
    fillDirty(impl);
    impl.setHeaderData(parsed(header));
    impl.clear();
    compareToFresh(impl);

    MessageDataImpl message;
    message.setEncrypt(true);
    message.setTimeout(1);
    message.setEventData(QStringLiteral("x"));
    message.setHeaderData(parsed(header));
    message.clear();
    QCOMPARE(message.getEncrypt(), false);
    QCOMPARE(message.getTimeout(), 10000);
    QCOMPARE(message.getEventData(), QString());
    QVERIFY(message.getHeaderData().isNull());
}

void tst_RequestValues::associateDataKeepsFirstValue()
{
    FileDataImpl impl;
    impl.addAssociateData(QStringLiteral("k"), QStringLiteral("first"));
    impl.addAssociateData(QStringLiteral("k"), QStringLiteral("second"));
    impl.addAssociateData(QStringLiteral("other"), QStringLiteral("x"));
    const QMap<QString, QString> expected{{QStringLiteral("k"), QStringLiteral("first")},
                                          {QStringLiteral("other"), QStringLiteral("x")}};
    QCOMPARE(impl.getFileInfo().associateDatas, expected);
}

void tst_RequestValues::fileDataFromThePool()
{
    // A recycled implementation must not carry the last transfer's record or flags.
    auto *pools = NearObjectManager::instance();
    {
        auto impl = pools->getFree<FileDataImpl>();
        QVERIFY(impl);
        fillDirty(*impl);
        const void *object = impl.get();
        impl.reset();
        QCoreApplication::processEvents();
        // Earlier cases left idle objects too; the pool hands out the oldest first.
        std::vector<std::shared_ptr<FileDataImpl>> taken;
        while (taken.size() < 16 && (taken.empty() || taken.back().get() != object))
            taken.push_back(pools->getFree<FileDataImpl>());
        QCOMPARE(static_cast<const void *>(taken.back().get()), object);
        for (const auto &again : taken)
            compareToFresh(*again);
    }

    // Dirty a pooled implementation and let it go back, so the next FileData may get it again.
    {
        FileData used;
        used.setEncrypt(true);
        used.setTimeout(1);
        used.setEventData(QStringLiteral("old"));
        used.setHeader(objectHeader());
        used.setOwnerId(QStringLiteral("old-owner"));
        used.setFilePath(QStringLiteral("/old"));
        used.setIsSender(true);
    }
    QCoreApplication::processEvents(); // the pool takes objects back through the event loop
    const FileData file;
    QCOMPARE(file.getEncrypt(), false);
    QCOMPARE(file.getTimeout(), 10000);
    QCOMPARE(file.getEventData(), QString());
    QVERIFY(file.getHeader().isNull());
    QCOMPARE(file.getOwnerId(), QString());
    QCOMPARE(file.getFilePath(), QString());
}

QTEST_GUILESS_MAIN(tst_RequestValues)
#include "tst_requestvalues.moc"
