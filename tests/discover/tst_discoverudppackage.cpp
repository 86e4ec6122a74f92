/*
 * Checks the datagram format in both directions and the reading of its JSON payload. Frames are
 * compared with bytes written out by hand, so a mistake shared by the builder and the parser
 * cannot cancel itself out, and a round trip then joins the two. The JSON readers are held to an
 * all-or-nothing rule: on failure the caller's values stay as they were. A last test feeds
 * randomly damaged frames through the parser and then through both readers, the path a received
 * datagram takes.
 */
#include "discover/DiscoverUdpPackage_p.h"

#include "LogCapture.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace Discover;

namespace {

// Lets the rows write a frame as adjacent literals, one per header field, which the compiler joins
// before they are converted.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

const QByteArray kMagic = hex("5B8379B1");

// Writes the 11 header bytes without the builder under test: magic (4), version (1), type (2) and
// length (4), the numbers with the high byte first. Version 1, type 2 and length 3 give 01 0002
// 00000003 after the magic. The length is not tied to any payload, so rows can make it lie.
QByteArray header(quint8 version, quint16 type, qint32 length)
{
    QByteArray bytes = kMagic;
    bytes.append(char(version));
    bytes.append(char(type >> 8)).append(char(type & 0xff));
    // The shift works on the unsigned value, so a negative length gets its two's complement bytes:
    // -1 becomes FF FF FF FF.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((quint32(length) >> shift) & 0xff));
    return bytes;
}

// A report filled with values that no failing payload contains, so that any field a failed read
// has touched shows up in the comparison. It is built anew on each call, which gives the test an
// untouched second copy to compare with.
FindDiscoverServiceInfo sentinelReport()
{
    FindDiscoverServiceInfo info;
    info.searchId = 9;
    info.ip = QStringLiteral("10.9.9.9");
    info.port = 999;
    info.serviceName = QStringLiteral("keep");
    info.uuid = QStringLiteral("keep-uuid");
    info.state = 3;
    info.datas.insert(7, "keep-item");
    return info;
}

} // namespace

// Most checks are table driven: a _data slot supplies the rows and the slot of the same name runs
// once for each. Columns are fetched by name and type, so a changed column must be changed in both
// slots.
class tst_DiscoverUdpPackage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void build_data();
    void build();
    void buildRefusesOversizedDatagram();

    void parse_data();
    void parse();
    void parseWithoutRecord();
    void roundTrip_data();
    void roundTrip();

    void readJson_data();
    void readJson();
    void readJsonLeavesReportOnFailure_data();
    void readJsonLeavesReportOnFailure();
    void readJsonWithoutRecord();
    void readServiceAndUuid_data();
    void readServiceAndUuid();
    void readUuidAlone();

    void hostileDatagramsNeverThrow();
};

void tst_DiscoverUdpPackage::build_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");

    // The text is 33 bytes long, which is the 21 (hex) in the length field below. Changing the
    // text means changing that length too.
    const QByteArray request = R"({"protocol":"tcp","service":"nf"})";
    QTest::newRow("request") << 1 << request
                             << hex("5B8379B1" "01" "0001" "00000021") + request;
    // 255 fits one byte, so this row shows that the type takes two bytes and that the high one
    // comes first.
    QTest::newRow("bye-bye type is 00 FF") << 255 << QByteArray("{}")
                                           << hex("5B8379B1" "01" "00FF" "00000002") + "{}";
    QTest::newRow("empty payload") << 3 << QByteArray() << hex("5B8379B1" "01" "0003" "00000000");
    // The bytes FFFF are read back as 65535, not -1, so a negative type does not survive a round
    // trip.
    QTest::newRow("negative type written as signed 16 bits") << -1 << QByteArray("x")
                                                             << hex("5B8379B1" "01" "FFFF" "00000001") + "x";
    // 0x10004 loses its top bit and goes out as type 4; the builder does not refuse it.
    QTest::newRow("type above 16 bits keeps its low bits") << 0x10004 << QByteArray()
                                                           << hex("5B8379B1" "01" "0004" "00000000");
}

void tst_DiscoverUdpPackage::build()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    // Compared as hex text, so that a mismatch can be read against the literals in the rows.
    QCOMPARE(buildDiscoverUdpPackage(type, payload).toHex(), expected.toHex());
}

void tst_DiscoverUdpPackage::buildRefusesOversizedDatagram()
{
    // A payload that does not fit one datagram must not go out cut, as unreadable JSON.
    LogCapture log;
    // The limit covers the whole datagram, so the payload may take what the header leaves. This
    // size must still go out whole and without a warning.
    const QByteArray largest(kMaxDiscoverDatagramSize - kDiscoverUdpHeaderSize, 'a');
    QCOMPARE(buildDiscoverUdpPackage(DiscoverUdpRespond, largest).size(), kMaxDiscoverDatagramSize);
    QCOMPARE(log.count(QStringLiteral("refused")), 0);

    // One byte more gives an empty result, which the caller has to take as nothing to send.
    QVERIFY(buildDiscoverUdpPackage(DiscoverUdpRespond, largest + 'a').isEmpty());
    QCOMPARE(log.count(QStringLiteral("refused")), 1);
}

void tst_DiscoverUdpPackage::parse_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("frame") << header(1, 2, 3) + "abc" << true << 1 << 2 << QByteArray("abc");
    // The frame starts where the magic is found, not at byte 0, so three leading bytes are
    // skipped.
    QTest::newRow("junk before the magic") << QByteArray("xyz") + header(1, 4, 2) + "{}"
                                           << true << 1 << 4 << QByteArray("{}");
    QTest::newRow("type 255") << header(1, 255, 0) << true << 1 << 255 << QByteArray();
    // The type is read as unsigned: FFFF gives 65535.
    QTest::newRow("type read unsigned") << header(1, 0xFFFF, 0) << true << 1 << 65535 << QByteArray();
    QTest::newRow("version 7 accepted") << header(7, 1, 1) + "z" << true << 7 << 1 << QByteArray("z");
    // The version, unlike the type, is a signed byte: FF gives -1. No version is refused.
    QTest::newRow("negative version") << header(0xFF, 1, 0) << true << -1 << 1 << QByteArray();
    // Finding the magic is enough for success. Header fields that are not there stay 0, so a
    // caller cannot take true to mean that the header was complete.
    QTest::newRow("magic alone") << kMagic << true << 0 << 0 << QByteArray();
    // Only one of the two type bytes is present, so the version is read and the type stays 0.
    QTest::newRow("cut inside the type") << kMagic + hex("0100") << true << 1 << 0 << QByteArray();
    // Nine bytes hold the magic, version and type plus two of the four length bytes. The fields
    // before the cut are kept and the payload is empty.
    QTest::newRow("cut inside the length") << header(1, 2, 5).left(9) << true << 1 << 2 << QByteArray();
    // The length claims 1000 bytes but ten follow, so the payload is limited to those ten instead
    // of being read past the end.
    QTest::newRow("length beyond the datagram") << header(1, 2, 1000) + "0123456789"
                                                << true << 1 << 2 << QByteArray("0123456789");
    // A negative length counts as no payload, even though bytes follow.
    QTest::newRow("length -1") << header(1, 2, -1) + "abc" << true << 1 << 2 << QByteArray();
    // This value has no positive counterpart in 32 bits, so length handling that negates it would
    // overflow.
    QTest::newRow("most negative length") << header(1, 2, std::numeric_limits<qint32>::min()) + "abc"
                                          << true << 1 << 2 << QByteArray();
    // Here the length is the smaller bound: of six bytes the payload takes two, and the rest is
    // ignored.
    QTest::newRow("length shorter than what follows") << header(1, 2, 2) + "abcdef"
                                                      << true << 1 << 2 << QByteArray("ab");
    // One call yields one frame. The second frame is neither returned nor mixed into the payload.
    QTest::newRow("first of two frames") << header(1, 1, 1) + "a" + header(1, 3, 1) + "b"
                                         << true << 1 << 1 << QByteArray("a");
    QTest::newRow("empty") << QByteArray() << false << 0 << 0 << QByteArray();
    // Swaps the magic for one with a different last byte and keeps the rest of a valid header, so
    // only the magic can cause the refusal.
    QTest::newRow("wrong magic") << hex("5B8379B2") + header(1, 2, 0).mid(4) << false << 0 << 0
                                 << QByteArray();
    // The first three magic bytes stand at the very end, so a search that compares four bytes
    // there would read past the datagram.
    QTest::newRow("magic cut short") << hex("005B8379") << false << 0 << 0 << QByteArray();
    QTest::newRow("magic bytes reversed") << hex("B179835B01000100000000") << false << 0 << 0
                                          << QByteArray();
}

void tst_DiscoverUdpPackage::parse()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, found);
    QFETCH(int, version);
    QFETCH(int, type);
    QFETCH(QByteArray, payload);

    // The record is fresh for each row, so the zeros in the failing rows also show that a refused
    // datagram leaves it at its defaults.
    DiscoverUdpPackage package;
    QCOMPARE(parseDiscoverUdpPackage(datagram, &package), found);
    QCOMPARE(int(package.version), version);
    QCOMPARE(package.type, type);
    QCOMPARE(package.data, payload);
}

void tst_DiscoverUdpPackage::parseWithoutRecord()
{
    // The frame itself is valid, so the null record alone is the reason for the refusal.
    QVERIFY(!parseDiscoverUdpPackage(header(1, 1, 0), nullptr));
}

void tst_DiscoverUdpPackage::roundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("request") << int(DiscoverUdpRequest) << QByteArray(R"({"service":"a","protocol":"tcp"})");
    QTest::newRow("keep-alive answer") << int(DiscoverUdpKeepAliveAnswer) << QByteArray(R"({"uuid":"u"})");
    QTest::newRow("bye-bye") << int(DiscoverUdpByeBye) << QByteArray(R"({"data":""})");
    // The search has to stop at the first magic. Taking a later one would start the frame inside
    // its own payload.
    QTest::newRow("payload with the magic inside") << int(DiscoverUdpRespond) << kMagic + kMagic;
    QTest::newRow("empty payload") << int(DiscoverUdpKeepAlive) << QByteArray();
}

void tst_DiscoverUdpPackage::roundTrip()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);

    DiscoverUdpPackage package;
    QVERIFY(parseDiscoverUdpPackage(buildDiscoverUdpPackage(type, payload), &package));
    QCOMPARE(int(package.version), 1);
    QCOMPARE(package.type, type);
    QCOMPARE(package.data, payload);
}

// Payloads that must be accepted. The dataKey column is the caller's choice of key for the data
// member; it does not come from the JSON.
void tst_DiscoverUdpPackage::readJson_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("dataKey");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QByteArray>("item");

    // The data member is stored as the text received, without decoding it.
    QTest::newRow("respond")
        << QByteArray(R"({"service":"nf","protocol":"tcp","ip":"10.0.0.2","port":4000,"uuid":"ab12","data":"ZGF0YQ=="})")
        << 0 << "nf" << "10.0.0.2" << 4000 << "ab12" << QByteArray("ZGF0YQ==");
    QTest::newRow("bye-bye under key 1")
        << QByteArray(R"({"uuid":"ab12","data":"Ynll","service":"nf","ip":"h","port":1,"protocol":"tcp"})")
        << 1 << "nf" << "h" << 1 << "ab12" << QByteArray("Ynll");
    QTest::newRow("white space and order do not matter")
        << QByteArray("{ \"port\" : 80 ,\n \"service\" : \"x\" }") << 0 << "x" << "" << 80 << "" << QByteArray();
    // A missing data member still creates an entry, so the caller finds the key with an empty
    // value.
    QTest::newRow("no data stores an empty item")
        << QByteArray(R"({"service":"nf","port":2})") << 0 << "nf" << "" << 2 << "" << QByteArray();
    QTest::newRow("absent members") << QByteArray("{}") << 0 << "" << "" << 0 << "" << QByteArray();
    // A document that is just null is read like an empty object, whereas arrays, texts and numbers
    // are refused.
    QTest::newRow("null document") << QByteArray("null") << 0 << "" << "" << 0 << "" << QByteArray();
    QTest::newRow("null members") << QByteArray(R"({"service":null,"port":null})")
                                  << 0 << "" << "" << 0 << "" << QByteArray();
    // For text members, numbers and booleans are turned into their JSON spelling: 12 becomes "12"
    // and true becomes "true". Arrays and objects are not converted.
    QTest::newRow("numbers and booleans as text")
        << QByteArray(R"({"service":12,"ip":true,"uuid":-3,"data":false})")
        << 0 << "12" << "true" << 0 << "-3" << QByteArray("false");
    QTest::newRow("highest port") << QByteArray(R"({"port":65535})") << 0 << "" << "" << 65535 << ""
                                  << QByteArray();
    // What counts is the value, not the spelling: 8080.0 is a whole number and passes, while 80.5
    // is refused.
    QTest::newRow("whole real port") << QByteArray(R"({"port":8080.0})") << 0 << "" << "" << 8080 << ""
                                     << QByteArray();
    QTest::newRow("utf-8 text") << QByteArray("{\"service\":\"gr\xc3\xbc\xc3\x9f\",\"data\":\"\xc3\xa9\"}")
                                << 0 << QString::fromUtf8("gr\xc3\xbc\xc3\x9f") << "" << 0 << ""
                                << QByteArray("\xc3\xa9");
}

void tst_DiscoverUdpPackage::readJson()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, dataKey);
    QFETCH(QString, service);
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(QString, uuid);
    QFETCH(QByteArray, item);

    FindDiscoverServiceInfo info;
    QVERIFY(readDiscoverJson(payload, &info, dataKey));
    QCOMPARE(info.serviceName, service);
    QCOMPARE(info.ip, ip);
    QCOMPARE(int(info.port), port);
    QCOMPARE(info.uuid, uuid);
    // One payload leaves one item, and it lies under the key the caller passed.
    QCOMPARE(info.datas.size(), 1);
    QVERIFY(info.datas.contains(dataKey));
    QCOMPARE(info.datas.value(dataKey), item);
    QCOMPARE(info.state, -1);
}

// Payloads that must be refused as a whole. Several pair a good member with a bad one, for example
// a valid service with a port given as text, so all members have to be checked before the first is
// written.
void tst_DiscoverUdpPackage::readJsonLeavesReportOnFailure_data()
{
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("not JSON") << QByteArray("{\"service\":");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("array document") << QByteArray(R"([{"service":"nf"}])");
    QTest::newRow("text document") << QByteArray(R"("nf")");
    QTest::newRow("number document") << QByteArray("4000");
    // The conversion goes one way only: a number may stand for text, but text may not stand for
    // the port.
    QTest::newRow("port as text") << QByteArray(R"({"service":"nf","port":"4000"})");
    // Cut to 16 bits, 70000 would become port 4464 of someone else.
    QTest::newRow("port 70000") << QByteArray(R"({"service":"nf","port":70000})");
    // The first value past the range; cut to 16 bits it would become port 0.
    QTest::newRow("port 65536") << QByteArray(R"({"port":65536})");
    QTest::newRow("huge port") << QByteArray(R"({"port":18446744073709551615})");
    // Cut to 16 bits, -1 would become 65535, a valid port.
    QTest::newRow("negative port") << QByteArray(R"({"port":-1})");
    QTest::newRow("fractional port") << QByteArray(R"({"port":80.5})");
    // Far beyond any integer type, so the range has to be checked on the real value: converting it
    // first would be undefined in C++.
    QTest::newRow("real port out of range") << QByteArray(R"({"port":1e300})");
    QTest::newRow("boolean port") << QByteArray(R"({"port":true})");
    QTest::newRow("array port") << QByteArray(R"({"port":[80]})");
    QTest::newRow("service array") << QByteArray(R"({"service":["nf"],"port":1})");
    QTest::newRow("ip object") << QByteArray(R"({"ip":{"a":1}})");
    QTest::newRow("uuid array") << QByteArray(R"({"uuid":[]})");
    QTest::newRow("data object") << QByteArray(R"({"data":{}})");
    // The brackets balance, so the depth of 5000 is the unusual part, and the parser has to return
    // a refusal rather than run out of stack.
    QTest::newRow("nested too deeply") << QByteArray(5000, '[') + QByteArray(5000, ']');
}

void tst_DiscoverUdpPackage::readJsonLeavesReportOnFailure()
{
    QFETCH(QByteArray, payload);

    // Starts from the filled report, not an empty one, since a reader that cleared fields before
    // failing would otherwise go unnoticed.
    FindDiscoverServiceInfo info = sentinelReport();
    QVERIFY(!readDiscoverJson(payload, &info, 0));
    const FindDiscoverServiceInfo sentinel = sentinelReport();
    QCOMPARE(info.ip, sentinel.ip);
    QCOMPARE(info.port, sentinel.port);
    QCOMPARE(info.serviceName, sentinel.serviceName);
    QCOMPARE(info.uuid, sentinel.uuid);
    QCOMPARE(info.datas, sentinel.datas);
}

void tst_DiscoverUdpPackage::readJsonWithoutRecord()
{
    QVERIFY(!readDiscoverJson(QByteArray(R"({"service":"nf"})"), nullptr, 0));
}

void tst_DiscoverUdpPackage::readServiceAndUuid_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("uuid");

    QTest::newRow("request") << QByteArray(R"({"service":"nf","protocol":"tcp"})") << true << "nf" << "";
    QTest::newRow("keep-alive") << QByteArray(R"({"service":"nf","uuid":"ab12"})") << true << "nf" << "ab12";
    QTest::newRow("keep-alive answer") << QByteArray(R"({"uuid":"ab12"})") << true << "" << "ab12";
    QTest::newRow("number as text") << QByteArray(R"({"service":7,"uuid":1.5})") << true << "7" << "1.5";
    // Only service and uuid are looked at here, so a port or data of the wrong kind does no harm,
    // though readDiscoverJson refuses both.
    QTest::newRow("other members of any kind") << QByteArray(R"({"uuid":"u","port":[],"data":{}})") << true << ""
                                               << "u";
    QTest::newRow("not JSON") << QByteArray("{") << false << "old" << "old";
    QTest::newRow("array document") << QByteArray(R"(["nf"])") << false << "old" << "old";
    QTest::newRow("service object") << QByteArray(R"({"service":{},"uuid":"u"})") << false << "old" << "old";
    // The service is valid but the uuid is not, and both texts stay "old". Storing the service as
    // soon as it is read would break this.
    QTest::newRow("uuid array") << QByteArray(R"({"service":"nf","uuid":["u"]})") << false << "old" << "old";
}

void tst_DiscoverUdpPackage::readServiceAndUuid()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, ok);
    QFETCH(QString, service);
    QFETCH(QString, uuid);

    // A successful read replaces "old" even for an absent member, which comes out empty; a failed
    // read leaves it.
    QString readService = QStringLiteral("old");
    QString readUuid = QStringLiteral("old");
    QCOMPARE(readDiscoverServiceAndUuid(payload, &readService, &readUuid), ok);
    QCOMPARE(readService, service);
    QCOMPARE(readUuid, uuid);

}

void tst_DiscoverUdpPackage::readUuidAlone()
{
    // A member not asked for is not read, so its kind does not matter.
    QString uuid;
    QVERIFY(readDiscoverServiceAndUuid(R"({"service":{},"uuid":"u"})", nullptr, &uuid));
    QCOMPARE(uuid, QStringLiteral("u"));
    // The uuid is asked for this time, so its wrong kind fails the call, and the value from the
    // call before remains.
    QVERIFY(!readDiscoverServiceAndUuid(R"({"service":"nf","uuid":{}})", nullptr, &uuid));
    QCOMPARE(uuid, QStringLiteral("u"));
}

void tst_DiscoverUdpPackage::hostileDatagramsNeverThrow()
{
    // Mutations of valid frames: the reader and the payload reader must neither throw nor read
    // past the datagram (the sanitizer build checks the latter).
    const QList<QByteArray> seeds = {
        buildDiscoverUdpPackage(DiscoverUdpRespond,
                                R"({"service":"nf","protocol":"tcp","ip":"10.0.0.2","port":4000,"uuid":"u","data":"d"})"),
        buildDiscoverUdpPackage(DiscoverUdpKeepAlive, R"({"service":"nf","uuid":"u"})"),
        buildDiscoverUdpPackage(DiscoverUdpByeBye, R"({"port":[1,{"a":null}],"data":{"x":[]}})"),
    };
    // The fixed seed repeats the same 4000 datagrams on each run, so a failure can be reproduced.
    QRandomGenerator rng(0x5b83u);
    for (int i = 0; i < 4000; ++i) {
        QByteArray datagram = seeds.at(int(rng.bounded(quint32(seeds.size()))));
        const int edits = 1 + int(rng.bounded(4u));
        // Stops once an edit has emptied the datagram, because there is no byte left to pick or
        // overwrite.
        for (int e = 0; e < edits && !datagram.isEmpty(); ++e) {
            const int at = int(rng.bounded(quint32(datagram.size())));
            switch (rng.bounded(4u)) {
            case 0: datagram[at] = char(rng.bounded(256u)); break;
            // Cuts the tail from a random byte on; position 0 leaves an empty datagram.
            case 1: datagram.truncate(at); break;
            case 2: datagram.insert(at, char(rng.bounded(256u))); break;
            // Removes one to three bytes. Near the end fewer may be left, and Qt then removes just
            // those.
            default: datagram.remove(at, 1 + int(rng.bounded(3u))); break;
            }
        }
        // Borrowed bytes, so that a read past the end is caught rather than hidden by a copy.
        const QByteArray borrowed = QByteArray::fromRawData(datagram.constData(), datagram.size());
        DiscoverUdpPackage package;
        if (parseDiscoverUdpPackage(borrowed, &package)) {
            // Whatever length the damaged header claims, the payload cannot be larger than the
            // datagram it came from.
            QVERIFY(package.data.size() <= datagram.size());
            FindDiscoverServiceInfo info;
            // The result is ignored, since damage may leave the payload readable or not; what
            // matters is that the call returns.
            readDiscoverJson(package.data, &info, 0);
            QString service;
            QString uuid;
            readDiscoverServiceAndUuid(package.data, &service, &uuid);
        }
    }
}

QTEST_GUILESS_MAIN(tst_DiscoverUdpPackage)
#include "tst_discoverudppackage.moc"
