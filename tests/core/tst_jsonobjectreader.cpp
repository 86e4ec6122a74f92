/*
 * Compares the library's plain JSON object reader with jsoncpp on the same texts. Each row says
 * whether the plain reader should take the text; if it does, jsoncpp must accept it too and both
 * trees must match in values and value types. If it does not, the output value must stay as it
 * was. A second test checks the limit on nesting that the caller passes in.
 */
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/JsonObjectReader_p.h"
#include "nearfield/core/MessageDataImpl_p.h"

#include <QtTest>

#include <json/reader.h>

using namespace Nearfield;

namespace {

// Equal members, values and value types all the way down (Json::Value's own == lets an int
// equal an unsigned of the same value).
bool sameTree(const Json::Value &a, const Json::Value &b)
{
    // The == covers values at every depth but not number types, so {"a":1} with an int and with an
    // unsigned pass here and differ only in the recursive call on "a".
    if (a.type() != b.type() || !(a == b))
        return false;
    if (a.isObject()) {
        // Comparing the names first makes sure that each name looked up below exists in both
        // objects.
        const Json::Value::Members names = a.getMemberNames();
        if (names != b.getMemberNames())
            return false;
        for (const std::string &name : names) {
            if (!sameTree(a[name], b[name]))
                return false;
        }
    }
    // Scalars end here. Arrays do too, with their elements compared by == alone, which is enough
    // while the plain reader leaves arrays to jsoncpp.
    return true;
}

QByteArray requestBody(const QString &eventData, const QString &path)
{
    // The text comes from the library's own serializer, so the rows follow the form it really
    // writes. Only event data and path vary, since they decide whether escapes or characters
    // beyond ASCII appear.
    FileDataImpl data;
    data.setFileId(QStringLiteral("6f1c2e1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
    data.setOwnerId(QStringLiteral("owner-42"));
    data.setFilePath(path);
    data.setFileLength(4096);
    data.setFileOffset(0);
    data.setFileMD5(QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    data.setEventData(eventData);
    return data.toJsonBytes();
}

} // namespace

class tst_JsonObjectReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsAsJsoncppDoes_data();
    void readsAsJsoncppDoes();
    void nestingBeyondTheBoundIsLeft_data();
    void nestingBeyondTheBoundIsLeft();
};

void tst_JsonObjectReader::readsAsJsoncppDoes_data()
{
    QTest::addColumn<QByteArray>("text");
    // Whether the plain reader takes it; what it leaves is jsoncpp's alone.
    QTest::addColumn<bool>("plain");

    QTest::newRow("file request") << requestBody(QStringLiteral("event-1"), QStringLiteral("/a/photo.jpg")) << true;
    QTest::newRow("request, text beyond ASCII")
        << requestBody(QStringLiteral("\u00e9v\u00e9nement \u4e2d"), QStringLiteral("/a/\u00fcber.txt")) << true;
    // The quotes and the line break are written as backslash escapes, and one escape is enough for
    // the plain reader to leave the whole text.
    QTest::newRow("request, escaped event data")
        << requestBody(QStringLiteral("say \"hi\"\n"), QStringLiteral("/a/b")) << false;
    {
        MessageDataImpl message;
        message.setEventData(QStringLiteral("hello"));
        QTest::newRow("message") << message.toJsonBytes() << true;
    }
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("spaces everywhere") << QByteArray(" \t\r\n{ \"a\" :\n1 , \"b\"\t:{ } }\n ") << true;
    QTest::newRow("nested objects") << QByteArray(R"({"a":{"b":{"c":"d"}},"e":null})") << true;
    QTest::newRow("words") << QByteArray(R"({"t":true,"f":false,"n":null})") << true;
    // The member changes from number to object to string, so nothing of an earlier value may
    // survive in the result.
    QTest::newRow("repeated member, last wins") << QByteArray(R"({"a":1,"a":{"x":"y"},"a":"z"})") << true;
    // Whether "x" survives beside "y" is not spelled out here: the tree jsoncpp builds decides.
    QTest::newRow("repeated object member") << QByteArray(R"({"a":{"x":1},"a":{"y":2}})") << true;
    QTest::newRow("empty key and value") << QByteArray(R"({"":""})") << true;
    // The values sit on both sides of the 32-bit limits, where a number's value type could change;
    // sameTree catches a type that differs from jsoncpp's.
    QTest::newRow("int bounds") << QByteArray(R"({"a":0,"b":2147483647,"c":2147483648,"d":-2147483648,"e":-2147483649})")
                                << true;
    // Any 18-digit number fits in 64 signed bits, whose largest value has 19 digits.
    QTest::newRow("18 digits") << QByteArray(R"({"a":999999999999999999,"b":-999999999999999999})") << true;
    QTest::newRow("leading zeros") << QByteArray(R"({"a":007,"b":-00})") << true;
    QTest::newRow("raw control byte in a string") << QByteArray("{\"a\":\"x\ty\x01\"}") << true;
    // This value would still fit in 64 bits, yet it is left: 19 digits are already too many for
    // the plain reader.
    QTest::newRow("19 digits") << QByteArray(R"({"a":1234567890123456789})") << false;
    QTest::newRow("beyond int64") << QByteArray(R"({"a":99999999999999999999})") << false;
    QTest::newRow("fraction") << QByteArray(R"({"a":1.5})") << false;
    QTest::newRow("exponent") << QByteArray(R"({"a":1e3})") << false;
    QTest::newRow("lone minus") << QByteArray(R"({"a":-})") << false;
    QTest::newRow("plus sign") << QByteArray(R"({"a":+1})") << false;
    QTest::newRow("array") << QByteArray(R"({"a":[1,2]})") << false;
    QTest::newRow("escaped key") << QByteArray(R"({"a\"b":1})") << false;
    QTest::newRow("comment") << QByteArray("{\"a\":1 /* c */}") << false;
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << false;
    QTest::newRow("empty key, trailing comma") << QByteArray(R"({"":1,})") << false;
    // A complete object is not enough: apart from white space, nothing may follow it up to the end
    // of the text.
    QTest::newRow("text after the object") << QByteArray(R"({"a":1} x)") << false;
    QTest::newRow("two objects") << QByteArray(R"({"a":1}{"b":2})") << false;
    QTest::newRow("root not an object") << QByteArray(R"("text")") << false;
    QTest::newRow("unclosed object") << QByteArray(R"({"a":1)") << false;
    QTest::newRow("unclosed string") << QByteArray(R"({"a":"b)") << false;
    QTest::newRow("missing colon") << QByteArray(R"({"a" 1})") << false;
    QTest::newRow("number glued to a word") << QByteArray(R"({"a":1x})") << false;
    QTest::newRow("word cut short") << QByteArray(R"({"a":tru})") << false;
    QTest::newRow("word glued to a word") << QByteArray(R"({"a":truex})") << false;
    QTest::newRow("bare word key") << QByteArray(R"({a:1})") << false;
    QTest::newRow("empty text") << QByteArray() << false;
}

void tst_JsonObjectReader::readsAsJsoncppDoes()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, plain);
    const char *begin = text.constData();
    const char *end = begin + text.size();
    Json::Value fromJsoncpp;
    const bool jsoncppRead = Json::Reader().parse(begin, end, fromJsoncpp, true);
    // Starts as a string, a type no successful read of an object leaves behind, so an untouched
    // output can be told from a written one.
    Json::Value fromPlain(Json::stringValue);
    // The bound of 64 is far above the nesting of any row, so depth plays no part in this test.
    const bool plainRead = readPlainJsonObject(begin, end, &fromPlain, 64);
    QCOMPARE(plainRead, plain);
    if (plainRead) {
        // Never one that jsoncpp refuses, and always the same tree.
        QVERIFY(jsoncppRead);
        QVERIFY(sameTree(fromPlain, fromJsoncpp));
    } else {
        // What it does not take it leaves as it was.
        QCOMPARE(fromPlain.type(), Json::stringValue);
    }
}

void tst_JsonObjectReader::nestingBeyondTheBoundIsLeft_data()
{
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<bool>("plain");
    // The levels are the root, "a" and "b"; the number under "c" opens none. Bound 3 just admits
    // them, while bound 2 stops at the object under "b".
    QTest::newRow("three levels, bound 3") << 3 << true;
    QTest::newRow("three levels, bound 2") << 2 << false;
    QTest::newRow("three levels, bound 1") << 1 << false;
}

void tst_JsonObjectReader::nestingBeyondTheBoundIsLeft()
{
    // The reader bounds its own recursion: what nests deeper is left to the caller's check.
    QFETCH(int, maxDepth);
    QFETCH(bool, plain);
    const QByteArray text(R"({"a":{"b":{"c":1}},"d":{}})");
    Json::Value read(Json::stringValue);
    QCOMPARE(readPlainJsonObject(text.constData(), text.constData() + text.size(), &read, maxDepth), plain);
    // The type shows whether the output was written: an object after success, still the initial
    // string after a refusal, even though the outer levels had been read by then.
    QCOMPARE(read.type(), plain ? Json::objectValue : Json::stringValue);
}

QTEST_GUILESS_MAIN(tst_JsonObjectReader)
#include "tst_jsonobjectreader.moc"
