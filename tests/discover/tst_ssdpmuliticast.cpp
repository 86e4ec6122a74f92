/*
 * Compares the SSDP messages built from a search or service record with their exact bytes, and
 * checks which input is refused. The helpers supply a valid record, and a test changes just the
 * fields it is about before building. A refused message comes back as an empty byte array; line
 * breaks and excess size also leave a log entry. The last test passes built messages to the parser
 * functions, so that the writing and the reading side cannot drift apart.
 */
#include "discover/DiscoverUdpPackage_p.h"
#include "discover/SsdpMuliticast_p.h"
#include "discover/SsdpParser_p.h"

#include "LogCapture.h"

#include <QtTest>

#include <memory>

using namespace Discover;

namespace {

DiscoverServiceInfo service()
{
    DiscoverServiceInfo info;
    info.type = 1;
    info.ip = QStringLiteral("10.0.0.2");
    info.port = 4000;
    info.serviceName = QStringLiteral("nf");
    info.uuid = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The two items differ so that a test can tell which one was written: the 200 OK carries item
    // 0, the byebye item 1, and the alive message neither.
    info.datas.insert(0, "ZGF0YQ==");
    info.datas.insert(1, "Ynll");
    return info;
}

// The default name and type equal those of service(), so the search target "urn:nf:1" is also the
// ST of the answer.
DiscoverSearchInfo search(const QString &name = QStringLiteral("nf"))
{
    DiscoverSearchInfo info;
    info.type = 1;
    info.serviceName = name;
    return info;
}

QByteArray announce(int kind, const DiscoverServiceInfo &info)
{
    // Goes through the IMulticast pointer, so the interface route is covered besides the direct
    // calls in the other tests.
    std::unique_ptr<IMulticast> builder = std::make_unique<SsdpMuliticast>();
    return builder->buildAnnouncement(kind, info);
}

} // namespace

class tst_SsdpMuliticast : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mSearch();
    void announcements_data();
    void announcements();
    void otherKindsGiveNothing();
    void namesAreTakenVerbatim_data();
    void namesAreTakenVerbatim();
    void lineBreaksAreRefused_data();
    void lineBreaksAreRefused();
    void oversizedMessagesAreRefused();
    void parserReadsWhatTheBuilderWrites();
};

void tst_SsdpMuliticast::mSearch()
{
    SsdpMuliticast builder;
    const QByteArray message = builder.buildRequest(SsdpRequestMSearch, search());
    // The whole text is compared, so header order and spacing count too. Name "nf" and type 1
    // become "urn:nf:1".
    QCOMPARE(message, QByteArray("M-SEARCH * HTTP/1.1\r\n"
                                 "ST: urn:nf:1\r\n"
                                 "HOST: 239.255.255.250:1900\r\n"
                                 "MAN: \"ssdp:discover\"\r\n"
                                 "USER-AGENT: Windows\r\n"));
    // Five lines, and no blank line after the last one.
    QCOMPARE(message.count("\r\n"), 5);
    QVERIFY(!message.endsWith("\r\n\r\n"));
    // The general call with a kind and the direct call must give the same bytes.
    QCOMPARE(builder.buildMSearch(search()), message);
}

void tst_SsdpMuliticast::announcements_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("withItems");
    QTest::addColumn<QByteArray>("expected");

    // Both heads stop before INFORMATION, so the rows with and without items can share them. The
    // answer's ST has "urn:" before the name, while the NT of the two NOTIFY messages does not.
    const QByteArray answerHead("HTTP/1.1 200 OK\r\n"
                                "LOCATION: 10.0.0.2:4000\r\n"
                                "CACHE-CONTROL: max-age=1800\r\n"
                                "SERVER: windows\r\n"
                                "USN: 0123456789abcdef0123456789abcdef\r\n"
                                "ST: urn:nf:1\r\n");
    const QByteArray byebyeHead("NOTIFY * HTTP/1.1\r\n"
                                "NT: nf:1\r\n"
                                "HOST: 239.255.255.250:1900\r\n"
                                "NTS: \"ssdp:byebye\"\r\n"
                                "USN: 0123456789abcdef0123456789abcdef\r\n");
    QTest::newRow("200 OK") << int(SsdpAnnouncementResponse) << true << answerHead + "INFORMATION: ZGF0YQ==\r\n";
    QTest::newRow("NOTIFY alive") << int(SsdpAnnouncementAlive) << true
                                  << QByteArray("NOTIFY * HTTP/1.1\r\n"
                                                "NT: nf:1\r\n"
                                                "HOST: 239.255.255.250:1900\r\n"
                                                "NTS: \"ssdp:alive\"\r\n"
                                                "USN: 0123456789abcdef0123456789abcdef\r\n"
                                                "LOCATION: 10.0.0.2:4000\r\n");
    QTest::newRow("NOTIFY byebye") << int(SsdpAnnouncementByebye) << true << byebyeHead + "INFORMATION: Ynll\r\n";
    // A missing item leaves the INFORMATION header in place with an empty value; the line is not
    // dropped.
    QTest::newRow("200 OK without items") << int(SsdpAnnouncementResponse) << false
                                          << answerHead + "INFORMATION: \r\n";
    QTest::newRow("byebye without items") << int(SsdpAnnouncementByebye) << false
                                          << byebyeHead + "INFORMATION: \r\n";
}

void tst_SsdpMuliticast::announcements()
{
    QFETCH(int, kind);
    QFETCH(bool, withItems);
    QFETCH(QByteArray, expected);

    DiscoverServiceInfo info = service();
    if (!withItems)
        info.datas.clear();
    QCOMPARE(announce(kind, info), expected);
}

void tst_SsdpMuliticast::otherKindsGiveNothing()
{
    SsdpMuliticast builder;
    // Requests and announcements have separate kind numbers: 0, 2 and 3 name no request, and 1
    // names no announcement. An unknown kind gives an empty message.
    for (int kind : {-1, 0, 2, 3})
        QVERIFY2(builder.buildRequest(kind, search()).isEmpty(), qPrintable(QString::number(kind)));
    for (int kind : {-1, 1, 4, 255})
        QVERIFY2(builder.buildAnnouncement(kind, service()).isEmpty(), qPrintable(QString::number(kind)));
}

void tst_SsdpMuliticast::namesAreTakenVerbatim_data()
{
    QTest::addColumn<QString>("name");

    // Placeholders in a name must not be filled in by the line's own arguments.
    QTest::newRow("placeholders") << QStringLiteral("a%1b%2c%3");
    QTest::newRow("colon") << QStringLiteral("a:b");
    QTest::newRow("utf-8") << QString::fromUtf8("gr\xc3\xbc\xc3\x9f \xe6\x9c\x8d");
}

void tst_SsdpMuliticast::namesAreTakenVerbatim()
{
    QFETCH(QString, name);

    SsdpMuliticast builder;
    // Chained arg() calls on "%1:%2" would go wrong here: after the name "a%1b%2c%3" is put in,
    // the next call would write the type 1 into the name's own %1 and give "a1b...". The
    // surrounding CR LF pairs prove that the header is a complete line.
    QVERIFY(builder.buildMSearch(search(name)).contains("\r\nST: urn:" + name.toUtf8() + ":1\r\n"));
    DiscoverServiceInfo info = service();
    info.serviceName = name;
    // The uuid gets the same text, so the USN line is held to the same rule as the name.
    info.uuid = name;
    const QByteArray alive = builder.buildAlive(info);
    QVERIFY(alive.contains("\r\nNT: " + name.toUtf8() + ":1\r\n"));
    QVERIFY(alive.contains("\r\nUSN: " + name.toUtf8() + "\r\n"));
    QVERIFY(builder.buildResponse(info).contains("\r\nST: urn:" + name.toUtf8() + ":1\r\n"));
}

void tst_SsdpMuliticast::lineBreaksAreRefused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("kind");

    // A line break in a field would end its header line and let the rest stand as a forged
    // header (here a LOCATION pointing elsewhere).
    const QString forged = QStringLiteral("nf:1\r\nLOCATION: 6.6.6.6:1");
    // Each kind is tried with a CR LF pair, a lone LF and a lone CR, since any of them is refused.
    // The ip rows include the byebye, which has no LOCATION line, so the check covers the address
    // even where it would not be written.
    for (int kind : {int(SsdpAnnouncementResponse), int(SsdpAnnouncementAlive), int(SsdpAnnouncementByebye)}) {
        const QByteArray k = QByteArray::number(kind);
        QTest::newRow("name, kind " + k) << "serviceName" << forged << kind;
        QTest::newRow("uuid LF, kind " + k) << "uuid" << "u\nX: 1" << kind;
        QTest::newRow("ip CR, kind " + k) << "ip" << "10.0.0.2\r" << kind;
    }
    // Items are tried in the message that carries them: item 0 in the answer, item 1 in the
    // goodbye.
    QTest::newRow("answer item") << "item 0" << "a\r\nb" << int(SsdpAnnouncementResponse);
    QTest::newRow("goodbye item") << "item 1" << "a\nb" << int(SsdpAnnouncementByebye);
    QTest::newRow("search name") << "search" << forged << int(SsdpRequestMSearch);
}

void tst_SsdpMuliticast::lineBreaksAreRefused()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(int, kind);

    LogCapture log;
    SsdpMuliticast builder;
    DiscoverServiceInfo info = service();
    QByteArray message;
    if (field == QLatin1String("search")) {
        message = builder.buildRequest(kind, search(value));
    } else {
        // What is left after the named fields is "item 0" or "item 1", whose last character picks
        // the key.
        if (field == QLatin1String("serviceName"))
            info.serviceName = value;
        else if (field == QLatin1String("uuid"))
            info.uuid = value;
        else if (field == QLatin1String("ip"))
            info.ip = value;
        else
            info.datas.insert(field.endsWith(QLatin1Char('0')) ? 0 : 1, value.toUtf8());
        message = builder.buildAnnouncement(kind, info);
    }
    QVERIFY(message.isEmpty());
    // One refused build logs exactly once, even though several header lines could use the same
    // field.
    QCOMPARE(log.count(QStringLiteral("refused: line break")), 1);
}

void tst_SsdpMuliticast::oversizedMessagesAreRefused()
{
    LogCapture log;
    SsdpMuliticast builder;
    DiscoverServiceInfo info = service();
    // The item alone fills the limit, so the header lines push the message over it.
    info.datas.insert(0, QByteArray(kMaxDiscoverDatagramSize, 'a'));
    QVERIFY(builder.buildResponse(info).isEmpty());
    QCOMPARE(log.count(QStringLiteral("200 OK refused")), 1);
    // The alive announcement carries no item and still goes out.
    QVERIFY(!builder.buildAlive(info).isEmpty());

    // The largest item that fits.
    const int rest = builder.buildResponse(service()).size() - service().datas.value(0).size();
    info.datas.insert(0, QByteArray(kMaxDiscoverDatagramSize - rest, 'a'));
    QCOMPARE(builder.buildResponse(info).size(), kMaxDiscoverDatagramSize);

    // Item 0 is still close to the limit, but the byebye does not carry it, so item 1 alone causes
    // this refusal.
    info.datas.insert(1, QByteArray(kMaxDiscoverDatagramSize, 'b'));
    QVERIFY(builder.buildByebye(info).isEmpty());
    QCOMPARE(log.count(QStringLiteral("NOTIFY byebye refused")), 1);
}

void tst_SsdpMuliticast::parserReadsWhatTheBuilderWrites()
{
    SsdpMuliticast builder;
    const DiscoverServiceInfo info = service();

    const QStringList answer = ssdpMessageLines(builder.buildResponse(info));
    QVERIFY(ssdpIsMessageKind(answer, SsdpMessageAnswer));
    // The name is given as "NF" although "nf" was written, because target matching ignores case.
    QVERIFY(ssdpMatchTarget(answer, QStringLiteral("NF"), QStringLiteral("ST: urn:")));
    FindDiscoverServiceInfo found;
    // The message does not say which item it carries. The caller passes the key under which the
    // INFORMATION value is stored: 0 for an answer, 1 for a byebye.
    QVERIFY(ssdpReadServiceInfo(answer, 0, &found));
    QCOMPARE(found.ip, info.ip);
    QCOMPARE(found.port, info.port);
    QCOMPARE(found.serviceName, info.serviceName);
    QCOMPARE(found.uuid, info.uuid);
    QCOMPARE(found.datas.value(0), info.datas.value(0));

    const QStringList alive = ssdpMessageLines(builder.buildAlive(info));
    QVERIFY(ssdpIsMessageKind(alive, SsdpMessageNotify));
    // The quotation marks belong to the compared value, so builder and parser must both use them.
    QVERIFY(ssdpMatchNts(alive, QStringLiteral("\"ssdp:alive\"")));
    QVERIFY(ssdpMatchTarget(alive, info.serviceName, QStringLiteral("NT: ")));
    QString address;
    quint16 port = 0;
    QVERIFY(ssdpReadLocation(alive, &address, &port));
    QCOMPARE(address, info.ip);
    QCOMPARE(port, info.port);

    const QStringList bye = ssdpMessageLines(builder.buildByebye(info));
    QVERIFY(ssdpMatchNts(bye, QStringLiteral("\"SSDP:BYEBYE\"")));
    // A byebye has no LOCATION, so address and port are not compared here.
    FindDiscoverServiceInfo gone;
    QVERIFY(ssdpReadServiceInfo(bye, 1, &gone));
    QCOMPARE(gone.serviceName, info.serviceName);
    QCOMPARE(gone.uuid, info.uuid);
    QCOMPARE(gone.datas.value(1), info.datas.value(1));

    const QStringList request = ssdpMessageLines(builder.buildMSearch(search()));
    QVERIFY(ssdpIsMessageKind(request, SsdpMessageMSearch));
    QVERIFY(ssdpMatchTarget(request, QStringLiteral("nf"), QStringLiteral("ST: urn:")));
    // The message ends with CR LF, so its lines end with one empty part.
    QCOMPARE(request.size(), 6);
    QVERIFY(request.last().isEmpty());
}

QTEST_GUILESS_MAIN(tst_SsdpMuliticast)
#include "tst_ssdpmuliticast.moc"
