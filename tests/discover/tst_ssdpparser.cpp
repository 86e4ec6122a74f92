/*
 * Pins down how received SSDP text is read, from splitting a datagram into lines to filling a
 * service record. ssdpMessageLines() runs first, and the other functions take its list and find
 * headers by a prefix such as "USN: ". Tables give messages with their expected results, and
 * output arguments start with recognisable values, so that a field left alone can be told from one
 * that was written. The closing tests use messages captured from another SSDP stack, then
 * generated noise to check that reading stays bounded.
 */
#include "discover/SsdpParser_p.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

using namespace Discover;

namespace {

// The quotes are part of the text, because an NTS value is compared as a whole; an unquoted
// ssdp:alive does not match.
const QString kAlive = QStringLiteral("\"ssdp:alive\"");
const QString kByebye = QStringLiteral("\"ssdp:byebye\"");
// The "urn:" sits in the search prefix, so for both prefixes the rest of a matching line has the
// same form, name and version, as in "nf:1".
const QString kSearchTarget = QStringLiteral("ST: urn:");
const QString kNotifyTarget = QStringLiteral("NT: ");

QStringList lines(const char *text)
{
    return ssdpMessageLines(QByteArray(text));
}

// None of these values is a default, so a reader that clears a field it could not read is noticed.
// The items start empty.
FindDiscoverServiceInfo sentinelReport()
{
    FindDiscoverServiceInfo info;
    info.ip = QStringLiteral("10.9.9.9");
    info.port = 999;
    info.serviceName = QStringLiteral("keep");
    info.uuid = QStringLiteral("keep-uuid");
    return info;
}

// Datagrams that node-ssdp, a standard SSDP stack nobody here wrote, sent inside a private
// namespace (data/capture-node-ssdp.sh): label to text.
QMap<QString, QByteArray> nodeSsdpMessages()
{
    QMap<QString, QByteArray> messages;
    QFile file(QFINDTESTDATA("data/node-ssdp.jsonl"));
    // An unreadable file gives an empty map. The comparison of labels in
    // standardStackMessages_data() then fails, so the captured rows cannot go missing unnoticed.
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    while (!file.atEnd()) {
        // The file holds one JSON object per line. A line that does not parse becomes an empty
        // object and lands under the empty label, which matches no expected one.
        const QJsonObject row = QJsonDocument::fromJson(file.readLine()).object();
        // toLatin1() turns each character up to U+00FF back into one byte.
        messages.insert(row.value(QStringLiteral("label")).toString(),
                        row.value(QStringLiteral("text")).toString().toLatin1());
    }
    return messages;
}

} // namespace

class tst_SsdpParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void messageLines();
    void headerValue_data();
    void headerValue();
    void messageKind_data();
    void messageKind();
    void matchNts_data();
    void matchNts();
    void matchTarget_data();
    void matchTarget();
    void hostPort_data();
    void hostPort();
    void readLocation_data();
    void readLocation();
    void readServiceInfo_data();
    void readServiceInfo();
    void readServiceInfoWithoutRecord();

    void standardStackMessages_data();
    void standardStackMessages();
    void hostileMessagesAreReadWithinBounds();
};

void tst_SsdpParser::messageLines()
{
    // Empty parts are kept: two CR LF pairs at the end separate "B" from an empty part and that
    // from another, giving four lines.
    QCOMPARE(lines("A\r\nB\r\n\r\n"), (QStringList{"A", "B", "", ""}));
    // A lone LF does not end a line.
    QCOMPARE(lines("A\nB"), QStringList{"A\nB"});
    // An empty datagram still gives one empty line, not an empty list.
    QCOMPARE(lines(""), QStringList{""});
}

void tst_SsdpParser::headerValue_data()
{
    QTest::addColumn<QStringList>("message");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("value");

    const QStringList answer = lines("HTTP/1.1 200 OK\r\nLOCATION: 10.0.0.2:4000\r\nUSN: u1\r\nUSN: u2\r\n");
    QTest::newRow("header") << answer << "LOCATION: " << "10.0.0.2:4000";
    // With a repeated header, the first one wins.
    QTest::newRow("first of two") << answer << "USN: " << "u1";
    QTest::newRow("prefix ignores case") << answer << "location: " << "10.0.0.2:4000";
    // An absent header reads as an empty string, just like a header with an empty value, so
    // callers cannot tell the two apart.
    QTest::newRow("absent") << answer << "INFORMATION: " << "";
    QTest::newRow("start line counts") << answer << "HTTP/1.1 " << "200 OK";
    // The prefix takes one blank and everything after it is the value, so "USN:  u " gives " u ".
    QTest::newRow("not trimmed") << lines("X\r\nUSN:  u \r\n") << "USN: " << " u ";
    // "USN:u" does not begin with "USN: ", so it counts as absent.
    QTest::newRow("prefix without blank") << lines("X\r\nUSN:u\r\n") << "USN: " << "";
    QTest::newRow("empty message") << QStringList() << "USN: " << "";
}

void tst_SsdpParser::headerValue()
{
    QFETCH(QStringList, message);
    QFETCH(QString, prefix);
    QFETCH(QString, value);
    QCOMPARE(ssdpHeaderValue(message, prefix), value);
}

void tst_SsdpParser::messageKind_data()
{
    QTest::addColumn<QStringList>("message");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("is");

    // Kind 0 is an answer, 1 an M-SEARCH and 2 a NOTIFY. Numbers outside this range give false, as
    // the rows with 3 and -1 show.
    QTest::newRow("answer") << lines("HTTP/1.1 200 OK\r\n") << 0 << true;
    QTest::newRow("m-search") << lines("M-SEARCH * HTTP/1.1\r\n") << 1 << true;
    QTest::newRow("notify") << lines("NOTIFY * HTTP/1.1\r\n") << 2 << true;
    QTest::newRow("notify is no m-search") << lines("NOTIFY * HTTP/1.1\r\n") << 1 << false;
    // Unlike header names, the start line is compared with case.
    QTest::newRow("method in lower case") << lines("m-search * HTTP/1.1\r\n") << 1 << false;
    QTest::newRow("start line not first") << lines("X\r\nM-SEARCH * HTTP/1.1\r\n") << 1 << false;
    QTest::newRow("other kind") << lines("HTTP/1.1 200 OK\r\n") << 3 << false;
    QTest::newRow("negative kind") << lines("HTTP/1.1 200 OK\r\n") << -1 << false;
    // There is no first line to look at here, so the reader has to cope with an empty list before
    // it takes one.
    QTest::newRow("empty list") << QStringList() << 0 << false;
    // The status is part of the match: an HTTP answer other than 200 OK is not kind 0.
    QTest::newRow("other answer") << lines("HTTP/1.1 404 Not Found\r\n") << 0 << false;
}

void tst_SsdpParser::messageKind()
{
    QFETCH(QStringList, message);
    QFETCH(int, kind);
    QFETCH(bool, is);
    QCOMPARE(ssdpIsMessageKind(message, kind), is);
}

void tst_SsdpParser::matchNts_data()
{
    QTest::addColumn<QStringList>("message");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("matches");

    QTest::newRow("alive") << lines("NOTIFY * HTTP/1.1\r\nNTS: \"ssdp:alive\"\r\n") << kAlive << true;
    QTest::newRow("ignores case") << lines("N\r\nnts: \"SSDP:ByeBye\"\r\n") << kByebye << true;
    QTest::newRow("unquoted, as standard stacks write it") << lines("N\r\nNTS: ssdp:alive\r\n") << kAlive << false;
    QTest::newRow("other subtype") << lines("N\r\nNTS: \"ssdp:alive\"\r\n") << kByebye << false;
    QTest::newRow("absent") << lines("N\r\nNT: nf:1\r\n") << kAlive << false;
    // An empty value never matches, not even an empty text. Otherwise a message without any NTS,
    // which also reads as empty, would match too.
    QTest::newRow("empty value, empty text") << lines("N\r\nNTS: \r\n") << QString() << false;
}

void tst_SsdpParser::matchNts()
{
    QFETCH(QStringList, message);
    QFETCH(QString, text);
    QFETCH(bool, matches);
    QCOMPARE(ssdpMatchNts(message, text), matches);
}

void tst_SsdpParser::matchTarget_data()
{
    QTest::addColumn<QStringList>("message");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("matches");

    QTest::newRow("search target") << lines("M\r\nST: urn:nf:1\r\n") << "nf" << kSearchTarget << true;
    QTest::newRow("lower and mixed case") << lines("M\r\nst: URN:Nf:1\r\n") << "NF" << kSearchTarget << true;
    // The value is compared whole, so one trailing blank is enough to fail.
    QTest::newRow("trailing blank") << lines("M\r\nST: urn:nf:1 \r\n") << "nf" << kSearchTarget << false;
    QTest::newRow("other version") << lines("M\r\nST: urn:nf:2\r\n") << "nf" << kSearchTarget << false;
    QTest::newRow("other name") << lines("M\r\nST: urn:nfx:1\r\n") << "nf" << kSearchTarget << false;
    QTest::newRow("no urn") << lines("M\r\nST: nf:1\r\n") << "nf" << kSearchTarget << false;
    QTest::newRow("notify target") << lines("N\r\nNT: nf:1\r\n") << "nf" << kNotifyTarget << true;
    // After the prefix "NT: " the value is "urn:nf:1", which is not "nf:1".
    QTest::newRow("notify target with urn") << lines("N\r\nNT: urn:nf:1\r\n") << "nf" << kNotifyTarget << false;
    // The expected value is formed from the name, "a:b" giving "a:b:1", so a colon does no harm
    // here. ssdpHostPort(), which has to split the value, refuses the same line.
    QTest::newRow("name with colon") << lines("M\r\nST: urn:a:b:1\r\n") << "a:b" << kSearchTarget << true;
    QTest::newRow("absent") << lines("M\r\nHOST: x\r\n") << "nf" << kSearchTarget << false;
    QTest::newRow("empty name, empty value") << lines("M\r\nST: urn:\r\n") << "" << kSearchTarget << false;
}

void tst_SsdpParser::matchTarget()
{
    QFETCH(QStringList, message);
    QFETCH(QString, name);
    QFETCH(QString, prefix);
    QFETCH(bool, matches);
    QCOMPARE(ssdpMatchTarget(message, name, prefix), matches);
}

void tst_SsdpParser::hostPort_data()
{
    QTest::addColumn<QStringList>("message");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("output");

    QTest::newRow("name") << lines("M\r\nST: urn:nf:1\r\n") << kSearchTarget << true << "nf";
    // Only the part before the colon is handed out; what follows it need not be a number.
    QTest::newRow("any second part") << lines("N\r\nNT: nf:x\r\n") << kNotifyTarget << true << "nf";
    // A lone colon still gives two parts, both empty, so the call succeeds and overwrites the name
    // with an empty string.
    QTest::newRow("empty parts kept") << lines("N\r\nNT: :\r\n") << kNotifyTarget << true << "";
    // "a:b:1" has two colons, so it is unclear where the name ends. The call fails and leaves the
    // output as it was.
    QTest::newRow("name with colon") << lines("M\r\nST: urn:a:b:1\r\n") << kSearchTarget << false << "untouched";
    QTest::newRow("no colon") << lines("M\r\nST: urn:nf\r\n") << kSearchTarget << false << "untouched";
    QTest::newRow("absent") << lines("M\r\n") << kSearchTarget << false << "untouched";
}

void tst_SsdpParser::hostPort()
{
    QFETCH(QStringList, message);
    QFETCH(QString, prefix);
    QFETCH(bool, ok);
    QFETCH(QString, output);

    QString name = QStringLiteral("untouched");
    QCOMPARE(ssdpHostPort(message, prefix, &name), ok);
    QCOMPARE(name, output);
    // A null output gives false even for rows whose line is well formed.
    QVERIFY(!ssdpHostPort(message, prefix, nullptr));
}

void tst_SsdpParser::readLocation_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");

    QTest::newRow("address and port") << "10.0.0.2:4000" << true << "10.0.0.2" << 4000;
    QTest::newRow("highest port") << "h:65535" << true << "h" << 65535;
    // Text that is no port number still succeeds and gives port 0, so callers must treat 0 as "no
    // usable port". The empty and the negative port behave alike.
    QTest::newRow("port not a number") << "h:abc" << true << "h" << 0;
    QTest::newRow("empty port") << "h:" << true << "h" << 0;
    QTest::newRow("negative port") << "h:-5" << true << "h" << 0;
    // Cut to 16 bits, these would point at another port of the host.
    QTest::newRow("port 65536") << "h:65536" << false << "keep" << 999;
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464.
    QTest::newRow("port 70000") << "10.0.0.2:70000" << false << "keep" << 999;
    // Too long for a 64-bit conversion, yet it has to be refused like 65536 and not pass as port 0
    // the way "abc" does.
    QTest::newRow("port beyond 64 bits") << "h:99999999999999999999999" << false << "keep" << 999;
    // This form and the URL below hold more than one colon, so they do not split into one address
    // and one port.
    QTest::newRow("bracketed IPv6") << "[fe80::1]:80" << false << "keep" << 999;
    QTest::newRow("URL") << "http://10.0.0.2:80/desc.xml" << false << "keep" << 999;
    QTest::newRow("no port") << "10.0.0.2" << false << "keep" << 999;
}

void tst_SsdpParser::readLocation()
{
    QFETCH(QString, location);
    QFETCH(bool, ok);
    QFETCH(QString, address);
    QFETCH(int, port);

    const QStringList message = ssdpMessageLines(("NOTIFY * HTTP/1.1\r\nLOCATION: " + location + "\r\n").toUtf8());
    // A failed read must leave both outputs alone, so refused rows expect "keep" and 999 again.
    QString readAddress = QStringLiteral("keep");
    quint16 readPort = 999;
    QCOMPARE(ssdpReadLocation(message, &readAddress, &readPort), ok);
    QCOMPARE(readAddress, address);
    QCOMPARE(int(readPort), port);
}

void tst_SsdpParser::readServiceInfo_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("dataKey");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QByteArray>("item");

    QTest::newRow("200 OK")
        << QByteArray("HTTP/1.1 200 OK\r\nLOCATION: 10.0.0.2:4000\r\nUSN: u1\r\nST: urn:nf:1\r\nINFORMATION: ZGF0YQ==\r\n")
        << 0 << "10.0.0.2" << 4000 << "nf" << "u1" << QByteArray("ZGF0YQ==");
    // There is no LOCATION here, so address and port keep the values from sentinelReport().
    QTest::newRow("byebye: name from NT, item 1")
        << QByteArray("NOTIFY * HTTP/1.1\r\nNT: nf:1\r\nNTS: \"ssdp:byebye\"\r\nUSN: u1\r\nINFORMATION: Ynll\r\n")
        << 1 << "10.9.9.9" << 999 << "nf" << "u1" << QByteArray("Ynll");
    // Missing headers are not all treated alike: without a USN the uuid is overwritten with an
    // empty string, while an unreadable name or address leaves the old value.
    QTest::newRow("no INFORMATION, no USN")
        << QByteArray("HTTP/1.1 200 OK\r\nLOCATION: 10.0.0.2:4000\r\nST: urn:nf:1\r\n")
        << 0 << "10.0.0.2" << 4000 << "nf" << "" << QByteArray();
    QTest::newRow("name with colon is not extracted")
        << QByteArray("HTTP/1.1 200 OK\r\nST: urn:a:b:1\r\nUSN: u\r\n") << 0 << "10.9.9.9" << 999 << "keep" << "u"
        << QByteArray();
    // A refused LOCATION does not end the reading; the name is still taken from ST.
    QTest::newRow("IPv6 location leaves the address")
        << QByteArray("HTTP/1.1 200 OK\r\nLOCATION: [::1]:80\r\nST: urn:nf:1\r\n") << 0 << "10.9.9.9" << 999 << "nf"
        << "" << QByteArray();
    QTest::newRow("oversized port leaves the address")
        << QByteArray("HTTP/1.1 200 OK\r\nLOCATION: 6.6.6.6:70000\r\nST: urn:nf:1\r\n") << 0 << "10.9.9.9" << 999
        << "nf" << "" << QByteArray();
    // The two bytes decode to one character and must be encoded to the same two bytes again in the
    // item.
    QTest::newRow("utf-8 item") << QByteArray("X\r\nINFORMATION: \xc3\xa9\r\n") << 0 << "10.9.9.9" << 999 << "keep" << ""
                                << QByteArray("\xc3\xa9");
}

void tst_SsdpParser::readServiceInfo()
{
    QFETCH(QByteArray, message);
    QFETCH(int, dataKey);
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(QString, name);
    QFETCH(QString, uuid);
    QFETCH(QByteArray, item);

    FindDiscoverServiceInfo info = sentinelReport();
    // The result is true even for rows with headers missing or refused, so it does not tell a
    // caller that the record is complete.
    QVERIFY(ssdpReadServiceInfo(ssdpMessageLines(message), dataKey, &info));
    QCOMPARE(info.ip, ip);
    QCOMPARE(int(info.port), port);
    QCOMPARE(info.serviceName, name);
    QCOMPARE(info.uuid, uuid);
    // The key must exist even without an INFORMATION header. value() alone would not show this,
    // since it also gives an empty array for a missing key.
    QVERIFY(info.datas.contains(dataKey));
    QCOMPARE(info.datas.value(dataKey), item);
}

void tst_SsdpParser::readServiceInfoWithoutRecord()
{
    QVERIFY(!ssdpReadServiceInfo(lines("HTTP/1.1 200 OK\r\n"), 0, nullptr));
}

void tst_SsdpParser::standardStackMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("targetsOurService");
    QTest::addColumn<QString>("uuid");

    // What our service and search do with them: a target in our form ("urn:nf:1" searched,
    // "nf:1" announced) is recognised; the unquoted NTS of a standard stack is neither our alive
    // nor our byebye, so its NOTIFYs are skipped; a LOCATION URL is no address:port and leaves
    // the report's address alone.
    struct Expected
    {
        int kind;
        bool targetsOurService;
        const char *uuid; // after the device name; none: no USN
    };
    const char *udn = "uuid:6f1e2b4c-0d3a-4e5f-8a9b-1c2d3e4f5a6b";
    // Every USN in the capture starts with this device name, so the table holds just the ending:
    // "::nf:1" after it gives the full value.
    const QByteArray u(udn);
    // A null ending means no USN at all, while an empty one means the bare device name.
    const QMap<QString, Expected> expected = {
        {"m-search ssdp:all", {1, false, nullptr}},
        {"m-search urn:nf:1", {1, true, nullptr}},
        {"notify-alive nf:1", {2, true, "::nf:1"}},
        {"notify-alive upnp:rootdevice", {2, false, "::upnp:rootdevice"}},
        {"notify-alive urn:nf:1", {2, false, "::urn:nf:1"}},
        {QStringLiteral("notify-alive ") + udn, {2, false, ""}},
        {"notify-byebye nf:1", {2, true, "::nf:1"}},
        {"notify-byebye upnp:rootdevice", {2, false, "::upnp:rootdevice"}},
        {"notify-byebye urn:nf:1", {2, false, "::urn:nf:1"}},
        {QStringLiteral("notify-byebye ") + udn, {2, false, ""}},
        {"response nf:1", {0, false, "::nf:1"}},
        {"response urn:nf:1", {0, true, "::urn:nf:1"}},
    };
    const QMap<QString, QByteArray> captured = nodeSsdpMessages();
    // QMap keeps its keys sorted, so the two lists can be compared directly. A captured message
    // without an expectation fails here, as does an expectation without a message.
    QCOMPARE(captured.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QTest::newRow(qPrintable(it.key())) << captured.value(it.key()) << it->kind << it->targetsOurService
                                            << (it->uuid ? QString::fromLatin1(u + it->uuid) : QString());

    // The same forms as a standard stack may also write them.
    QTest::newRow("lower-case header names")
        << QByteArray("M-SEARCH * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\nst: urn:nf:1\r\nman: \"ssdp:discover\"\r\n"
                      "mx: 2\r\n\r\n")
        << 1 << true << QString();
    QTest::newRow("lower-case notify, blank line, extra header")
        << QByteArray("NOTIFY * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\nnt: nf:1\r\nnts: ssdp:alive\r\n"
                      "usn: uuid:1::nf:1\r\nlocation: http://10.0.0.9:80/d.xml\r\nx-other: 1\r\n\r\n")
        << 2 << true << QStringLiteral("uuid:1::nf:1");
}

void tst_SsdpParser::standardStackMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(int, kind);
    QFETCH(bool, targetsOurService);
    QFETCH(QString, uuid);

    const QStringList message_ = ssdpMessageLines(message);
    // Exactly one of the three kinds may accept a message, so the other two are checked for a
    // refusal as well.
    for (int k = 0; k < 3; ++k)
        QCOMPARE(ssdpIsMessageKind(message_, k), k == kind);
    // Announcements name their target in NT, searches and answers in ST with "urn:", so the prefix
    // follows from the kind.
    const QString prefix = kind == SsdpMessageNotify ? kNotifyTarget : kSearchTarget;
    QCOMPARE(ssdpMatchTarget(message_, QStringLiteral("nf"), prefix), targetsOurService);
    QVERIFY(!ssdpMatchNts(message_, kAlive));
    QVERIFY(!ssdpMatchNts(message_, kByebye));

    QString address = QStringLiteral("keep");
    quint16 port = 999;
    // Having no LOCATION and having a URL there come to the same: false, with the output
    // unchanged.
    QVERIFY(!ssdpReadLocation(message_, &address, &port));
    QCOMPARE(address, QStringLiteral("keep"));

    FindDiscoverServiceInfo info = sentinelReport();
    QVERIFY(ssdpReadServiceInfo(message_, 0, &info));
    QCOMPARE(info.ip, sentinelReport().ip);
    QCOMPARE(info.port, sentinelReport().port);
    // For messages without a USN this expects an empty text, so it also proves that the starting
    // value "keep-uuid" was overwritten.
    QCOMPARE(info.uuid, uuid);
}

void tst_SsdpParser::hostileMessagesAreReadWithinBounds()
{
    // Random bytes and header soup of a full-size datagram: every reader returns, and what it
    // returns comes from the message.
    QRandomGenerator rng(0x1900u);
    // Purely random bytes would hardly ever form a header. Mixing in prefixes, line ends, broken
    // UTF-8 and a port above the range takes the readers into their deeper branches. The generator
    // has a fixed seed, so a failing datagram comes up again on the next run.
    const QByteArray pieces[] = {"\r\n", ":", "ST: urn:", "NT: ", "NTS: ", "LOCATION: ", "USN: ",
                                 "INFORMATION: ", "HTTP/1.1 200 OK", "\xff\xfe", "\xc3", "65536", "1"};
    for (int i = 0; i < 300; ++i) {
        QByteArray datagram;
        // bounded() excludes its limit: every tenth round aims at up to 65506 bytes, the others at
        // up to 511. A target of 0 gives an empty datagram.
        const int target = int(rng.bounded(i % 10 == 0 ? 65507u : 512u));
        while (datagram.size() < target) {
            if (rng.bounded(2u))
                datagram += pieces[rng.bounded(quint32(std::size(pieces)))];
            else
                datagram += char(rng.bounded(256u));
        }
        const QStringList message = ssdpMessageLines(datagram);
        // The results are ignored, as it only matters that the calls return. The range takes in -1
        // and 3, just outside the valid kinds.
        for (int k = -1; k < 4; ++k)
            ssdpIsMessageKind(message, k);
        ssdpMatchNts(message, kAlive);
        ssdpMatchTarget(message, QStringLiteral("nf"), kSearchTarget);
        FindDiscoverServiceInfo info;
        QVERIFY(ssdpReadServiceInfo(message, 0, &info));
        // A byte that is not valid UTF-8 can decode to U+FFFD, which takes three bytes when
        // encoded again: 100 bytes of 0xff may become 300. Hence the factor of 3.
        QVERIFY(info.datas.value(0).size() <= datagram.size() * 3);
        // This size counts UTF-16 units, and decoding UTF-8 gives no more units than there were
        // bytes, so no factor is needed.
        QVERIFY(info.uuid.size() <= datagram.size());
    }
}

QTEST_GUILESS_MAIN(tst_SsdpParser)
#include "tst_ssdpparser.moc"
