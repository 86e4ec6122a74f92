#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"

#include <QtTest>

#include <json/reader.h>

using namespace Nearfield;

namespace {

QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

Json::Value parsed(const QByteArray &text)
{
    Json::Value root;
    Json::Reader().parse(text.constData(), text.constData() + text.size(), root);
    return root;
}

NearFileInfo sentinelRecord()
{
    NearFileInfo info;
    info.taskId = 77;
    info.ownerId = QStringLiteral("keep-owner");
    info.filePath = QStringLiteral("/keep/path");
    info.checkType = 5;
    return info;
}

} // namespace

class tst_NearfieldJson : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parseJson_data();
    void parseJson();
    void parseJsonVisitor();

    void parseAckJson_data();
    void parseAckJson();
    void ackRoundTrip();
    void ackWithFileRecord();
    void bodiesWrittenAsJsoncpp_data();
    void bodiesWrittenAsJsoncpp();

    void buildAuthJson();
    void authRoundTrip_data();
    void authRoundTrip();
    void parseAuthJson_data();
    void parseAuthJson();

    void fileInfoFromJson_data();
    void fileInfoFromJson();
    void fileInfoRoundTrip();
    void parseFileInfoJson();

    void parseVariantMapJson_data();
    void parseVariantMapJson();

    void nullTargets();
};

void tst_NearfieldJson::parseJson_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");

    QTest::newRow("object") << QByteArray(R"({"a": 1})") << true;
    QTest::newRow("array root") << QByteArray("[1, 2]") << true;
    QTest::newRow("with comment") << QByteArray("{\"a\": 1} // trailing") << true;
    QTest::newRow("not json") << QByteArray("hello") << false;
    QTest::newRow("truncated") << QByteArray(R"({"a": )") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("zero byte after document") << QByteArray("{\"a\": 1}\0garbage", 16) << true;
    QTest::newRow("zero byte inside document") << QByteArray("{\"a\": \0 1}", 10) << false;
    QTest::newRow("nested to the limit") << nested(kMaxJsonDepth) << true;
    QTest::newRow("nested past the limit") << nested(kMaxJsonDepth + 1) << false;
    QTest::newRow("nested 2000 deep") << nested(2000) << false;
    QTest::newRow("nested objects 2000 deep")
        << QByteArray(R"({"a":)").repeated(2000) + "1" + QByteArray(2000, '}') << false;
    QTest::newRow("brackets inside strings do not nest")
        << QByteArray("[\"") + QByteArray(3000, '[') + QByteArray("\\\"\"]") << true;
    QTest::newRow("zero byte inside a string ends the text") << QByteArray("[\"a\0\"]", 6) << false;
    QTest::newRow("zero byte after an escape ends the text") << QByteArray("[\"a\\\0\"]", 7) << false;
    QTest::newRow("string open at the end of the bytes") << QByteArray("[\"abc") << false;
}

void tst_NearfieldJson::parseJson()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    int calls = 0;
    QCOMPARE(Nearfield::parseJson(bytes, [&](const Json::Value &) { ++calls; }), ok);
    QCOMPARE(calls, ok ? 1 : 0);
}

void tst_NearfieldJson::parseJsonVisitor()
{
    // jsoncpp throws when an object is read as a string; that must come back as false.
    QVERIFY(!Nearfield::parseJson(QByteArray(R"({"a": {}})"),
                                  [](const Json::Value &root) { (void)root["a"].asString(); }));
    QVERIFY(!Nearfield::parseJson(QByteArray("[1]"), [](const Json::Value &root) { (void)root["a"]; }));
    // Without a visitor the answer is whether the text parsed.
    QVERIFY(Nearfield::parseJson(QByteArray("{}"), JsonVisitor()));
    QVERIFY(!Nearfield::parseJson(QByteArray("{"), JsonVisitor()));
}

void tst_NearfieldJson::parseAckJson_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("ver");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<int>("error");

    QTest::newRow("code 1 without error")
        << QByteArray(R"({"ver": 2, "code": 1, "msg": "m"})") << true << 2 << 1 << QStringLiteral("m") << 1998;
    QTest::newRow("code 0 without error")
        << QByteArray(R"({"ver": 2, "code": 0})") << true << 2 << 0 << QString() << 0;
    QTest::newRow("explicit error with code 1")
        << QByteArray(R"({"code": 1, "error": 1007})") << true << 0 << 1 << QString() << 1007;
    QTest::newRow("explicit error with code 2")
        << QByteArray(R"({"code": 2, "error": 1007})") << true << 0 << 2 << QString() << 1007;
    QTest::newRow("null error reads 0")
        << QByteArray(R"({"code": 1, "error": null})") << true << 0 << 1 << QString() << 0;
    QTest::newRow("empty object") << QByteArray("{}") << true << 0 << 0 << QString() << 0;
    QTest::newRow("utf-8 message")
        << QByteArray("{\"msg\": \"gr\xc3\xbc\xc3\x9f\"}") << true << 0 << 0
        << QString::fromUtf8("gr\xc3\xbc\xc3\x9f") << 0;
    QTest::newRow("number as message converts")
        << QByteArray(R"({"msg": 5})") << true << 0 << 0 << QStringLiteral("5") << 0;
    QTest::newRow("fraction as code truncates")
        << QByteArray(R"({"code": 2.5})") << true << 0 << 2 << QString() << 0;

    // As this library writes them, read without the tree, and the texts beside that form
    // which go the general way: both give what the tree gives.
    QTest::newRow("own form")
        << QByteArray(R"({"code":0,"error":0,"msg":"ok","ver":2})") << true << 2 << 0 << QStringLiteral("ok") << 0;
    QTest::newRow("own form, negative and nine digits")
        << QByteArray(R"({"code":-5,"error":123456789,"msg":"","ver":-0})") << true << 0 << -5 << QString() << 123456789;
    QTest::newRow("own form, leading zeros")
        << QByteArray(R"({"code":007,"error":0,"msg":"m","ver":02})") << true << 2 << 7 << QStringLiteral("m") << 0;
    QTest::newRow("own form, utf-8 message")
        << QByteArray("{\"code\":1,\"error\":1007,\"msg\":\"gr\xc3\xbc\",\"ver\":2}") << true << 2 << 1
        << QString::fromUtf8("gr\xc3\xbc") << 1007;
    QTest::newRow("own form, ten digits")
        << QByteArray(R"({"code":1234567890,"error":0,"msg":"m","ver":2})") << true << 2 << 1234567890 << QStringLiteral("m") << 0;
    QTest::newRow("own form, beyond 32 bits")
        << QByteArray(R"({"code":2147483648,"error":0,"msg":"m","ver":2})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("own form, escaped message")
        << QByteArray(R"({"code":0,"error":0,"msg":"a\"b","ver":2})") << true << 2 << 0 << QStringLiteral("a\"b") << 0;
    QTest::newRow("own form, spaces")
        << QByteArray(R"({"code": 0, "error": 0, "msg": "m", "ver": 2} )") << true << 2 << 0 << QStringLiteral("m") << 0;
    QTest::newRow("own form, fraction")
        << QByteArray(R"({"code":1.5,"error":0,"msg":"m","ver":2})") << true << 2 << 1 << QStringLiteral("m") << 0;
    QTest::newRow("own form, zero byte in the message")
        << QByteArray("{\"code\":0,\"error\":0,\"msg\":\"a\0b\",\"ver\":2}", 40) << false << 0 << 0 << QString() << 0;
    QTest::newRow("own form, zero byte after it")
        << QByteArray("{\"code\":0,\"error\":0,\"msg\":\"m\",\"ver\":2}\0x", 40) << true << 2 << 0 << QStringLiteral("m") << 0;
    QTest::newRow("own form, text after it")
        << QByteArray(R"({"code":0,"error":0,"msg":"m","ver":2}x)") << true << 2 << 0 << QStringLiteral("m") << 0;
    QTest::newRow("own form cut short")
        << QByteArray(R"({"code":0,"error":0,"msg":"m","ver":2)") << false << 0 << 0 << QString() << 0;

    // Wrong kinds: none may throw, all answer false and leave the target alone.
    QTest::newRow("ver as text") << QByteArray(R"({"ver": "2"})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("code as object") << QByteArray(R"({"code": {}})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("code out of range") << QByteArray(R"({"code": 1e20})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("code beyond 32 bits") << QByteArray(R"({"code": 4294967296})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("msg as object") << QByteArray(R"({"msg": {"a": 1}})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("msg as array") << QByteArray(R"({"msg": [1]})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("error as text") << QByteArray(R"({"error": "x"})") << false << 0 << 0 << QString() << 0;
    QTest::newRow("array root") << QByteArray(R"([{"code": 1}])") << false << 0 << 0 << QString() << 0;
    QTest::newRow("string root") << QByteArray(R"("code")") << false << 0 << 0 << QString() << 0;
    QTest::newRow("number root") << QByteArray("7") << false << 0 << 0 << QString() << 0;
    QTest::newRow("not json") << QByteArray("{code: 1}") << false << 0 << 0 << QString() << 0;
    QTest::newRow("nested 2000 deep")
        << QByteArray(R"({"msg":)") + nested(2000) + "}" << false << 0 << 0 << QString() << 0;
}

void tst_NearfieldJson::parseAckJson()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    AckInfo ack;
    ack.ver = 9;
    ack.code = 9;
    ack.msg = QStringLiteral("before");
    ack.error = 9;
    QCOMPARE(Nearfield::parseAckJson(bytes, &ack), ok);
    if (!ok) {
        QCOMPARE(ack.ver, 9);
        QCOMPARE(ack.code, 9);
        QCOMPARE(ack.msg, QStringLiteral("before"));
        QCOMPARE(ack.error, 9);
        return;
    }
    QTEST(ack.ver, "ver");
    QTEST(ack.code, "code");
    QTEST(ack.msg, "msg");
    QTEST(ack.error, "error");
}

void tst_NearfieldJson::ackRoundTrip()
{
    AckInfo ack;
    ack.code = 3;
    ack.msg = QString::fromUtf8("\xe6\x96\x87\xe4\xbb\xb6 \"quoted\"");
    ack.error = 1010;
    AckInfo read;
    read.ver = 0;
    QVERIFY(Nearfield::parseAckJson(buildAckJson(ack), &read));
    QCOMPARE(read.ver, 2);
    QCOMPARE(read.code, 3);
    QCOMPARE(read.msg, ack.msg);
    QCOMPARE(read.error, 1010);
}

void tst_NearfieldJson::ackWithFileRecord()
{
    NearFileInfo info;
    info.taskId = 12345;
    info.ownerId = QStringLiteral("owner");
    info.fileId = QStringLiteral("file");
    info.fileMD5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    info.filePath = QString::fromUtf8("/home/user/docs/r\xc3\xa9sum\xc3\xa9.pdf");
    info.fileLength = 5000000000LL;
    info.fileOffset = 4096;
    info.checkType = 2;
    info.associateDatas.insert(QStringLiteral("k"), QStringLiteral("v"));
    AckInfo ack;
    ack.msg = QStringLiteral("ignored when a record is given");

    const Json::Value root = parsed(buildAckJson(ack, &info));
    QVERIFY(root.isObject());
    QVERIFY(root["msg"].isString());
    const Json::Value object = parsed(QByteArray::fromStdString(root["msg"].asString()));
    QVERIFY(object.isObject());
    std::vector<std::string> names = object.getMemberNames();
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"checkType", "fileId", "fileLength", "fileMD5",
                                               "fileName", "fileOffset", "ownerId"};
    QVERIFY(names == expected);
    QCOMPARE(QString::fromStdString(object["fileName"].asString()), QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf"));
    QCOMPARE(qint64(object["fileLength"].asInt64()), 5000000000LL);

    NearFileInfo read;
    QVERIFY(Nearfield::parseFileInfoJson(QByteArray::fromStdString(root["msg"].asString()), &read));
    QCOMPARE(read.ownerId, info.ownerId);
    QCOMPARE(read.fileId, info.fileId);
    QCOMPARE(read.fileMD5, info.fileMD5);
    QCOMPARE(read.filePath, QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf"));
    QCOMPARE(read.fileLength, info.fileLength);
    QCOMPARE(read.fileOffset, info.fileOffset);
    QCOMPARE(read.checkType, 2);
    QCOMPARE(read.taskId, 0);
}

void tst_NearfieldJson::bodiesWrittenAsJsoncpp_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("number");
    QTest::newRow("plain") << QByteArray("report.pdf") << qint64(4096);
    QTest::newRow("empty") << QByteArray() << qint64(0);
    QTest::newRow("quotes and backslashes") << QByteArray(R"(a "b" \c\ \"d)") << qint64(-1);
    QTest::newRow("named escapes") << QByteArray("\b\f\n\r\t/") << qint64(5000000000LL);
    QTest::newRow("other controls") << QByteArray("\x01\x1f\x7f end") << std::numeric_limits<qint64>::min();
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << std::numeric_limits<qint64>::max();
    QTest::newRow("utf-8") << QByteArray("r\xc3\xa9sum\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80") << qint64(2);
}

// The bodies written without jsoncpp's tree must stay the bytes jsoncpp wrote: a peer of an
// older version compares and stores them as they come.
void tst_NearfieldJson::bodiesWrittenAsJsoncpp()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, number);
    const QString string = QString::fromUtf8(text);
    NearFileInfo info;
    info.ownerId = string;
    info.fileId = QStringLiteral("id-") + string;
    info.fileMD5 = string;
    info.filePath = QStringLiteral("/dir/") + string;
    info.fileLength = number;
    info.fileOffset = ~number;
    info.checkType = int(number);

    Json::Value record(Json::objectValue);
    fileInfoToJson(record, info);
    QCOMPARE(fileInfoJsonBytes(info), jsonBytes(record));

    AckInfo ack;
    ack.ver = int(number);
    ack.code = 2;
    ack.error = int(~number);
    ack.msg = string;
    const NearFileInfo *const records[] = {nullptr, &info};
    for (const NearFileInfo *withRecord : records) {
        Json::Value root;
        root["ver"] = ack.ver;
        root["code"] = ack.code;
        root["error"] = ack.error;
        root["msg"] = withRecord ? jsonBytes(record).toStdString() : ack.msg.toStdString();
        QCOMPARE(buildAckJson(ack, withRecord), jsonBytes(root));
    }

    FileDataImpl request;
    request.setEventData(string);
    request.setFileInfo(info);
    Json::Value body;
    request.toJson(body);
    QCOMPARE(request.toJsonBytes(), jsonBytes(body));
    MessageDataImpl message;
    message.setEventData(string);
    Json::Value messageBody;
    message.toJson(messageBody);
    QCOMPARE(message.toJsonBytes(), jsonBytes(messageBody));
}

void tst_NearfieldJson::buildAuthJson()
{
    AuthInfo auth;
    auth.token = QStringLiteral("tok");
    auth.verifyType = 1;
    const Json::Value outer = parsed(Nearfield::buildAuthJson(auth));
    QVERIFY(outer["event_data"].isString());
    const std::string inner = outer["event_data"].asString();
    // The compact writer's text, line feed included, is what peers receive.
    QCOMPARE(QByteArray::fromStdString(inner), QByteArray(R"({"token":"tok","verify_type":1})" "\n"));

    auth.hasResult = true;
    auth.resultCode = 4;
    const Json::Value withResult = parsed(QByteArray::fromStdString(parsed(Nearfield::buildAuthJson(auth))["event_data"].asString()));
    QCOMPARE(withResult["result"]["code"].asInt(), 4);
}

void tst_NearfieldJson::authRoundTrip_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("verifyType");
    QTest::addColumn<bool>("hasResult");
    QTest::addColumn<int>("resultCode");
    QTest::newRow("request") << QStringLiteral("abcdef0123456789") << 1 << false << 0;
    QTest::newRow("answer") << QStringLiteral("abcdef0123456789") << 2 << true << 1998;
    QTest::newRow("non-ascii token") << QString::fromUtf8("t\xc3\xb6k\xe2\x82\xac\"\\") << 1 << true << 0;
}

void tst_NearfieldJson::authRoundTrip()
{
    QFETCH(QString, token);
    QFETCH(int, verifyType);
    QFETCH(bool, hasResult);
    QFETCH(int, resultCode);
    AuthInfo auth;
    auth.token = token;
    auth.verifyType = verifyType;
    auth.hasResult = hasResult;
    auth.resultCode = resultCode;
    AuthInfo read;
    read.resultCode = -5;
    QVERIFY(Nearfield::parseAuthJson(Nearfield::buildAuthJson(auth), &read));
    QCOMPARE(read.token, token);
    QCOMPARE(read.verifyType, verifyType);
    QCOMPARE(read.hasResult, hasResult);
    QCOMPARE(read.resultCode, hasResult ? resultCode : -5);
}

void tst_NearfieldJson::parseAuthJson_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("hasResult");
    QTest::addColumn<int>("resultCode");

    QTest::newRow("without result keeps the code")
        << QByteArray(R"({"event_data": "{\"token\":\"t\",\"verify_type\":1}"})") << true << false << -5;
    QTest::newRow("null result")
        << QByteArray(R"({"event_data": "{\"token\":\"t\",\"result\":null}"})") << true << false << -5;
    QTest::newRow("result without code")
        << QByteArray(R"({"event_data": "{\"token\":\"t\",\"result\":{}}"})") << true << true << 0;
    QTest::newRow("result with code")
        << QByteArray(R"({"event_data": "{\"token\":\"t\",\"result\":{\"code\":3}}"})") << true << true << 3;

    QTest::newRow("empty event_data") << QByteArray(R"({"event_data": ""})") << false << false << -5;
    QTest::newRow("missing event_data") << QByteArray(R"({"token": "t"})") << false << false << -5;
    QTest::newRow("event_data object") << QByteArray(R"({"event_data": {"token": "t"}})") << false << false << -5;
    QTest::newRow("event_data number") << QByteArray(R"({"event_data": 5})") << false << false << -5;
    QTest::newRow("event_data not json") << QByteArray(R"({"event_data": "token"})") << false << false << -5;
    QTest::newRow("outer array") << QByteArray(R"(["{\"token\":\"t\"}"])") << false << false << -5;
    QTest::newRow("outer not json") << QByteArray("event_data") << false << false << -5;
    QTest::newRow("inner array")
        << QByteArray(R"({"event_data": "[\"token\"]"})") << false << false << -5;
    QTest::newRow("token object")
        << QByteArray(R"({"event_data": "{\"token\":{}}"})") << false << false << -5;
    QTest::newRow("verify_type text")
        << QByteArray(R"({"event_data": "{\"verify_type\":\"1\"}"})") << false << false << -5;
    QTest::newRow("result text")
        << QByteArray(R"({"event_data": "{\"result\":\"ok\"}"})") << false << false << -5;
    QTest::newRow("result array")
        << QByteArray(R"({"event_data": "{\"result\":[1]}"})") << false << false << -5;
    QTest::newRow("result code object")
        << QByteArray(R"({"event_data": "{\"result\":{\"code\":{}}}"})") << false << false << -5;
    QTest::newRow("inner nested 2000 deep")
        << QByteArray(R"({"event_data": ")") + nested(2000) + "\"}" << false << false << -5;
}

void tst_NearfieldJson::parseAuthJson()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    AuthInfo auth;
    auth.token = QStringLiteral("before");
    auth.resultCode = -5;
    QCOMPARE(Nearfield::parseAuthJson(bytes, &auth), ok);
    if (!ok) {
        QCOMPARE(auth.token, QStringLiteral("before"));
        QCOMPARE(auth.hasResult, false);
        QCOMPARE(auth.resultCode, -5);
        return;
    }
    QCOMPARE(auth.token, QStringLiteral("t"));
    QTEST(auth.hasResult, "hasResult");
    QTEST(auth.resultCode, "resultCode");
}

void tst_NearfieldJson::fileInfoFromJson_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("filePath");
    QTest::addColumn<int>("checkType");
    QTest::addColumn<qint64>("taskId");
    QTest::addColumn<qint64>("fileLength");

    QTest::newRow("fileName") << QByteArray(R"({"fileName": "a.txt", "checkType": 2})")
                              << true << QStringLiteral("a.txt") << 2 << qint64(77) << qint64(0);
    QTest::newRow("filePath when fileName missing") << QByteArray(R"({"filePath": "/d/b.txt"})")
                                                    << true << QStringLiteral("/d/b.txt") << 0 << qint64(77) << qint64(0);
    QTest::newRow("filePath when fileName empty") << QByteArray(R"({"fileName": "", "filePath": "/d/b.txt"})")
                                                  << true << QStringLiteral("/d/b.txt") << 0 << qint64(77) << qint64(0);
    QTest::newRow("fileName wins") << QByteArray(R"({"fileName": "a.txt", "filePath": "/d/b.txt"})")
                                   << true << QStringLiteral("a.txt") << 0 << qint64(77) << qint64(0);
    QTest::newRow("taskId present") << QByteArray(R"({"taskId": 1234567890123})")
                                    << true << QString() << 0 << qint64(1234567890123) << qint64(0);
    QTest::newRow("64-bit length") << QByteArray(R"({"fileLength": 9000000000})")
                                   << true << QString() << 0 << qint64(77) << qint64(9000000000);
    QTest::newRow("null value is an empty record") << QByteArray("null")
                                                   << true << QString() << 0 << qint64(77) << qint64(0);

    QTest::newRow("fileLength text") << QByteArray(R"({"fileLength": "12"})")
                                     << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("fileLength beyond 64 bits") << QByteArray(R"({"fileLength": 18446744073709551615})")
                                               << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("fileOffset 2^63 as real") << QByteArray(R"({"fileOffset": 9223372036854775808.0})")
                                             << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("ownerId object") << QByteArray(R"({"ownerId": {"a": 1}})")
                                    << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("fileName array") << QByteArray(R"({"fileName": ["a"], "filePath": "/b"})")
                                    << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("checkType text") << QByteArray(R"({"checkType": "1"})")
                                    << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("taskId object") << QByteArray(R"({"taskId": {}})")
                                   << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("array root") << QByteArray(R"([{"fileName": "a"}])")
                                << false << QString() << 0 << qint64(0) << qint64(0);
    QTest::newRow("string root") << QByteArray(R"("a.txt")")
                                 << false << QString() << 0 << qint64(0) << qint64(0);
}

void tst_NearfieldJson::fileInfoFromJson()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    // Read both directly from a value and through the byte parser.
    NearFileInfo direct = sentinelRecord();
    QCOMPARE(Nearfield::fileInfoFromJson(parsed(bytes), &direct), ok);
    NearFileInfo viaBytes = sentinelRecord();
    QCOMPARE(Nearfield::parseFileInfoJson(bytes, &viaBytes), ok);
    for (const NearFileInfo &info : {direct, viaBytes}) {
        if (!ok) {
            QCOMPARE(info.ownerId, QStringLiteral("keep-owner"));
            QCOMPARE(info.filePath, QStringLiteral("/keep/path"));
            QCOMPARE(info.checkType, 5);
            QCOMPARE(info.taskId, 77);
            continue;
        }
        QTEST(info.filePath, "filePath");
        QTEST(info.checkType, "checkType");
        QTEST(info.taskId, "taskId");
        QTEST(info.fileLength, "fileLength");
    }
}

void tst_NearfieldJson::fileInfoRoundTrip()
{
    NearFileInfo info;
    info.taskId = 99;
    info.ownerId = QStringLiteral("o");
    info.fileId = QStringLiteral("f");
    info.fileMD5 = QStringLiteral("md5");
    info.filePath = QStringLiteral("C:/x/y/z.bin");
    info.fileLength = 1LL << 40;
    info.fileOffset = (1LL << 40) - 1;
    info.checkType = 1;

    Json::Value object;
    fileInfoToJson(object, info);
    NearFileInfo read;
    read.taskId = 5;
    QVERIFY(Nearfield::fileInfoFromJson(object, &read));
    QCOMPARE(read.ownerId, info.ownerId);
    QCOMPARE(read.fileId, info.fileId);
    QCOMPARE(read.fileMD5, info.fileMD5);
    QCOMPARE(read.filePath, QStringLiteral("z.bin"));
    QCOMPARE(read.fileLength, info.fileLength);
    QCOMPARE(read.fileOffset, info.fileOffset);
    QCOMPARE(read.checkType, 1);
    QCOMPARE(read.taskId, 5); // the task id is not written
}

void tst_NearfieldJson::parseFileInfoJson()
{
    NearFileInfo info = sentinelRecord();
    QVERIFY(!Nearfield::parseFileInfoJson(QByteArray("not json"), &info));
    QVERIFY(!Nearfield::parseFileInfoJson(QByteArray(R"({"fileName":)") + nested(2000) + "}", &info));
    QCOMPARE(info.ownerId, QStringLiteral("keep-owner"));
}

void tst_NearfieldJson::parseVariantMapJson_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QVariantMap>("expected");

    QVariantMap tokenReply{{QStringLiteral("code"), qlonglong(0)},
                           {QStringLiteral("data"), QVariantMap{{QStringLiteral("token"), QStringLiteral("abc")}}},
                           {QStringLiteral("token"), QStringLiteral("abc")},
                           {QStringLiteral("old"), 1}};
    QTest::newRow("token reply") << QByteArray(R"({"code": 0, "data": {"token": "abc"}})") << true << tokenReply;

    QVariantMap replaced{{QStringLiteral("token"), QStringLiteral("inner")},
                         {QStringLiteral("data"), QVariantMap{{QStringLiteral("token"), QStringLiteral("inner")}}},
                         {QStringLiteral("old"), 1}};
    QTest::newRow("data members replace top-level ones")
        << QByteArray(R"({"token": "outer", "data": {"token": "inner"}})") << true << replaced;

    QVariantMap dataText{{QStringLiteral("data"), QStringLiteral("x")}, {QStringLiteral("old"), 1}};
    QTest::newRow("data not an object") << QByteArray(R"({"data": "x"})") << true << dataText;

    QVariantMap replacesOld{{QStringLiteral("old"), QStringLiteral("new")}};
    QTest::newRow("replaces an existing entry") << QByteArray(R"({"old": "new"})") << true << replacesOld;

    QVariantMap untouched{{QStringLiteral("old"), 1}};
    QTest::newRow("array root") << QByteArray(R"([{"code": 0}])") << false << untouched;
    QTest::newRow("number root") << QByteArray("0") << false << untouched;
    QTest::newRow("not json") << QByteArray("<html>") << false << untouched;
    QTest::newRow("nested 2000 deep") << QByteArray(R"({"data":)") + nested(2000) + "}" << false << untouched;
}

void tst_NearfieldJson::parseVariantMapJson()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QVariantMap, expected);
    QVariantMap map{{QStringLiteral("old"), 1}};
    QCOMPARE(Nearfield::parseVariantMapJson(bytes, &map), ok);
    QCOMPARE(map, expected);
}

void tst_NearfieldJson::nullTargets()
{
    QVERIFY(!Nearfield::parseAckJson(QByteArray("{}"), nullptr));
    QVERIFY(!Nearfield::parseAuthJson(QByteArray(R"({"event_data": "{}"})"), nullptr));
    QVERIFY(!Nearfield::parseFileInfoJson(QByteArray("{}"), nullptr));
    QVERIFY(!Nearfield::fileInfoFromJson(Json::Value(Json::objectValue), nullptr));
    QVERIFY(!Nearfield::parseVariantMapJson(QByteArray("{}"), nullptr));

    QVariantMap map;
    jsonObjectToVariantMap(parsed("[1, 2]"), map);
    jsonObjectToVariantMap(Json::Value("text"), map);
    QVERIFY(map.isEmpty());
}

QTEST_GUILESS_MAIN(tst_NearfieldJson)
#include "tst_nearfieldjson.moc"
