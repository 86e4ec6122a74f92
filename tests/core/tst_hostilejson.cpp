// Random mutations of valid JSON bodies, fed to every reader of a peer's JSON, must never throw
// out of a reader, crash or read out of bounds, and a refused body leaves the record unchanged.
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/NearfieldJson_p.h"

#include <QRandomGenerator>
#include <QtTest>

#include <json/reader.h>
#include <json/writer.h>

#include <limits>

using namespace Nearfield;

namespace {

constexpr quint32 kSeed = 0x6a73u;
constexpr int kInputs = 3000;

const char *const kSeeds[] = {
    R"({"ver":2,"code":0,"error":0,"msg":"done"})",
    R"({"ver":2,"code":1,"msg":"{\"ownerId\":\"12\",\"fileId\":\"-5\",\"fileOffset\":512000}"})",
    R"({"event_data":"{\"token\":\"abcd1234\",\"verify_type\":1,\"result\":{\"code\":0}}\n"})",
    R"({"ownerId":"4611686018427387904","fileId":"-12","fileMD5":"d41d8cd98f00b204e9800998ecf8427e",)"
    R"("fileName":"a.txt","fileLength":1048576,"fileOffset":0,"checkType":1,"taskId":77})",
    R"({"event_data":"hello","header":{"a":1,"b":[1,2,{"c":null}]}})",
    R"({"event_data":"x","fileInfo":{"ownerId":"1","fileId":"2","fileName":"b.bin","fileLength":3},)"
    R"("header":{}})",
    R"({"code":0,"msg":"ok","data":{"token":"tok","secret_key":"0123456789abcdef","expire":3600000,)"
    R"("timestamp":1700000000000,"type":1}})",
};

class JsonMutator
{
public:
    explicit JsonMutator(quint32 seed)
        : m_rng(seed)
    {
    }

    int below(int bound) { return bound > 0 ? int(m_rng.bounded(quint32(bound))) : 0; }

    Json::Value randomValue(int depth)
    {
        switch (below(depth > 3 ? 12 : 15)) {
        case 0: return Json::Value();
        case 1: return Json::Value(below(2) == 1);
        case 2: return Json::Value(std::numeric_limits<Json::Int>::min());
        case 3: return Json::Value(std::numeric_limits<Json::Int64>::max());
        case 4: return Json::Value(std::numeric_limits<Json::UInt64>::max());
        case 5: return Json::Value(1e300);
        case 6: return Json::Value(-9223372036854775808.0);
        case 7: return Json::Value(9223372036854775808.0);
        case 8: return Json::Value(0.5);
        case 9: return Json::Value("text");
        case 10: return Json::Value(std::string("\0zero", 5));
        case 11: return Json::Value(Json::arrayValue);
        case 12: {
            Json::Value array(Json::arrayValue);
            for (int i = below(4); i > 0; --i)
                array.append(randomValue(depth + 1));
            return array;
        }
        case 13: {
            Json::Value object(Json::objectValue);
            object["code"] = randomValue(depth + 1);
            object["token"] = randomValue(depth + 1);
            return object;
        }
        default: {
            // A JSON document inside a string, as "event_data" and "msg" carry one.
            Json::Value inner(Json::objectValue);
            inner["token"] = randomValue(depth + 1);
            inner["result"] = randomValue(depth + 1);
            return Json::Value(Json::FastWriter().write(inner));
        }
        }
    }

    // Replaces, removes or wraps a random member somewhere in the tree.
    void mutateTree(Json::Value &node, int depth = 0)
    {
        if (node.isObject() && !node.empty() && below(4) != 0) {
            const Json::Value::Members names = node.getMemberNames();
            const std::string &name = names.at(size_t(below(int(names.size()))));
            switch (below(4)) {
            case 0: node[name] = randomValue(depth); return;
            case 1: node.removeMember(name); return;
            case 2: {
                Json::Value wrapped(Json::arrayValue);
                wrapped.append(node[name]);
                node[name] = wrapped;
                return;
            }
            default:
                // A string member may hold a document: mutate that one.
                if (node[name].isString()) {
                    Json::Value inner;
                    if (Json::Reader().parse(node[name].asString(), inner)) {
                        mutateTree(inner, depth + 1);
                        node[name] = Json::FastWriter().write(inner);
                        return;
                    }
                }
                mutateTree(node[name], depth + 1);
                return;
            }
        }
        if (node.isArray() && !node.empty() && below(2) == 0) {
            mutateTree(node[Json::ArrayIndex(below(int(node.size())))], depth + 1);
            return;
        }
        node = randomValue(depth);
    }

    void mutateText(QByteArray &text)
    {
        static const char *const inserts[] = {"[", "{", "]", "}", "\"", "\\", "\\u", "\\ud800", ":", ",",
                                              "1e999", "-0", "18446744073709551616", "/*\"*/", "//",
                                              "null", "true", "\x00", "\xc3", "\xff"};
        switch (below(5)) {
        case 0:
            if (!text.isEmpty())
                {
                const int at = below(text.size());
                text[at] = char(text.at(at) ^ (1 << below(8)));
            }
            break;
        case 1: {
            const char *insert = inserts[below(int(sizeof(inserts) / sizeof(inserts[0])))];
            text.insert(below(text.size() + 1), QByteArray(insert, qMax(1, int(qstrlen(insert)))));
            break;
        }
        case 2:
            text.truncate(below(text.size() + 1));
            break;
        case 3: {
            // Nesting around the limit, sometimes hidden behind a comment holding a quote.
            const int depth = 990 + below(30);
            QByteArray nest = below(2) ? QByteArray("/*\"*/") : QByteArray();
            nest += QByteArray(depth, '[') + QByteArray(depth, ']');
            text.insert(below(text.size() + 1), nest);
            break;
        }
        default:
            text.remove(below(text.size() + 1), 1 + below(8));
            break;
        }
    }

    QByteArray next()
    {
        const int index = below(int(sizeof(kSeeds) / sizeof(kSeeds[0])));
        Json::Value root;
        Json::Reader().parse(kSeeds[index], root);
        for (int i = 1 + below(3); i > 0; --i)
            mutateTree(root);
        QByteArray text = QByteArray::fromStdString(Json::FastWriter().write(root));
        if (below(2) == 0) {
            for (int i = 1 + below(3); i > 0; --i)
                mutateText(text);
        }
        return text;
    }

private:
    QRandomGenerator m_rng;
};

// Every reader of peer JSON on one input; none may let an exception out.
void readAll(const QByteArray &input)
{
    AckInfo ack;
    ack.msg = QStringLiteral("kept");
    if (!parseAckJson(input, &ack))
        QCOMPARE(ack.msg, QStringLiteral("kept"));

    AuthInfo auth;
    auth.token = QStringLiteral("kept");
    if (!parseAuthJson(input, &auth))
        QCOMPARE(auth.token, QStringLiteral("kept"));

    NearFileInfo info;
    info.fileId = QStringLiteral("kept");
    if (!parseFileInfoJson(input, &info))
        QCOMPARE(info.fileId, QStringLiteral("kept"));

    MessageDataImpl message;
    message.fromJsonBytes(input);
    FileDataImpl file;
    file.fromJsonBytes(input);

    QVariantMap map;
    if (parseVariantMapJson(input, &map)) {
        TokenInfo token;
        parseTokenInfo(map, &token);
    }
}

} // namespace

class tst_HostileJson : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void seedsAreRead();
    void readsOnlyTheGivenBytes();
    void mutatedDocuments();
    void deepNestingBehindComments_data();
    void deepNestingBehindComments();
};

void tst_HostileJson::seedsAreRead()
{
    // The mutations start from documents the readers accept.
    AckInfo ack;
    QVERIFY(parseAckJson(kSeeds[0], &ack));
    AuthInfo auth;
    QVERIFY(parseAuthJson(kSeeds[2], &auth));
    QCOMPARE(auth.token, QStringLiteral("abcd1234"));
    NearFileInfo info;
    QVERIFY(parseFileInfoJson(kSeeds[3], &info));
    FileDataImpl file;
    QVERIFY(file.fromJsonBytes(kSeeds[5]));
    QCOMPARE(file.getEventData(), QStringLiteral("x"));
}

void tst_HostileJson::readsOnlyTheGivenBytes()
{
    // A byte array that borrows its bytes has no terminating zero: the parser read on past
    // its end, up to whatever zero followed in memory.
    static const char memory[] = R"({"event_data":"x"}{"event_data":"y"})";
    const int first = int(qstrlen(R"({"event_data":"x"})"));
    MessageDataImpl whole;
    QVERIFY(whole.fromJsonBytes(QByteArray::fromRawData(memory, first)));
    QCOMPARE(whole.getEventData(), QStringLiteral("x"));

    MessageDataImpl cut;
    QVERIFY(!cut.fromJsonBytes(QByteArray::fromRawData(memory, first - 1)));
    QVERIFY(!parseJson(QByteArray::fromRawData(memory, 1), nullptr));
    // The first zero byte still ends the text.
    QVERIFY(parseJson(QByteArray("[1]\0garbage", 11), nullptr));
}

void tst_HostileJson::mutatedDocuments()
{
    JsonMutator mutator(kSeed);
    for (int i = 0; i < kInputs; ++i) {
        const QByteArray input = mutator.next();
        try {
            readAll(input);
        } catch (...) {
            QFAIL(qPrintable(QStringLiteral("a reader threw on input %1: %2").arg(i).arg(QString::fromUtf8(input.left(200)))));
        }
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("input %1: %2").arg(i).arg(QString::fromUtf8(input.left(200)))));
    }
}

void tst_HostileJson::deepNestingBehindComments_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("plain") << QByteArray();
    QTest::newRow("quote in a block comment") << QByteArray("/*\"*/");
    QTest::newRow("quote in a line comment") << QByteArray("//\"\n");
    QTest::newRow("backslash in a comment") << QByteArray("/*\\*/");
}

void tst_HostileJson::deepNestingBehindComments()
{
    // A quote inside a comment hides the brackets after it from the nesting guard; the
    // parser must still refuse them rather than recurse that deep.
    QFETCH(QByteArray, prefix);
    for (int depth : {2000, 200000}) {
        const QByteArray text = prefix + QByteArray(depth, '[') + QByteArray(depth, ']');
        QVERIFY2(!parseJson(text, nullptr), qPrintable(QString::number(depth)));
        MessageDataImpl message;
        QVERIFY(!message.fromJsonBytes("{\"header\":" + text + "}"));
    }
}

QTEST_GUILESS_MAIN(tst_HostileJson)
#include "tst_hostilejson.moc"
