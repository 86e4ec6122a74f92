/*
 * Checks the helpers that keep text from peers harmless in headers and logs: one finds line
 * breaks, one names the first record field that holds one, and two render text and datagrams for
 * the log. Each check is a pair, where the _data slot fills a table and the slot of the same name
 * runs once per row. The rows are independent and share no state.
 */
#include "discover/DiscoverText_p.h"

#include <QtTest>

using namespace Discover;

class tst_DiscoverText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lineBreaks_data();
    void lineBreaks();
    void serviceFields_data();
    void serviceFields();
    void escapedForLog_data();
    void escapedForLog();
    void datagramForLog_data();
    void datagramForLog();
};

void tst_DiscoverText::lineBreaks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("breaks");

    QTest::newRow("plain") << "nf-service 1" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("CR") << "a\rb" << true;
    QTest::newRow("LF") << "a\nb" << true;
    QTest::newRow("CR LF at the end") << "a\r\n" << true;
    // Only CR and LF count as breaks; a tab or another control character passes.
    QTest::newRow("other controls") << "a\tb\x01" << false;
}

void tst_DiscoverText::lineBreaks()
{
    QFETCH(QString, text);
    QFETCH(bool, breaks);
    QCOMPARE(hasLineBreak(text), breaks);
}

void tst_DiscoverText::serviceFields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("field");

    // An empty field name means that no field holds a break.
    QTest::newRow("clean") << "nf" << "0123" << "10.0.0.2" << "";
    QTest::newRow("name") << "nf\r\nX: 1" << "0123" << "10.0.0.2" << "serviceName";
    QTest::newRow("uuid") << "nf" << "0\n1" << "10.0.0.2" << "uuid";
    QTest::newRow("ip") << "nf" << "0123" << "10.0.0.2\r" << "ip";
    // Both uuid and ip are broken, but only the uuid is named, so the order of checking is part of
    // the result.
    QTest::newRow("first of several") << "nf" << "0\n" << "\r" << "uuid";
}

void tst_DiscoverText::serviceFields()
{
    QFETCH(QString, name);
    QFETCH(QString, uuid);
    QFETCH(QString, ip);
    QFETCH(QString, field);

    DiscoverServiceInfo info;
    info.serviceName = name;
    info.uuid = uuid;
    info.ip = ip;
    // Data items are not header text the host writes; they travel encrypted.
    info.datas.insert(0, "a\r\nb");
    QCOMPARE(serviceFieldWithLineBreak(info), field);
}

void tst_DiscoverText::escapedForLog_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");

    QTest::newRow("plain") << "nf service" << "nf service";
    // CR and LF turn into visible escapes, so received text cannot begin a log line of its own.
    QTest::newRow("forged log line") << "nf\r\nDiscover::x forged" << "nf\\r\\nDiscover::x forged";
    QTest::newRow("controls") << QString::fromUtf8("a\x01\x1b[31m\x7f") << "a\\x01\\x1b[31m\\x7f";
    QTest::newRow("C1 and separators") << QString(QChar(0x85)) + QChar(0x2028) << "\\x85\\u2028";
    // The input holds a real backslash followed by n. Doubling the backslash keeps it distinct
    // from an escaped line feed.
    QTest::newRow("backslash") << "a\\nb" << "a\\\\nb";
    QTest::newRow("utf-8 kept") << QString::fromUtf8("gr\xc3\xbc\xc3\x9f") << QString::fromUtf8("gr\xc3\xbc\xc3\x9f");
    // The 138 is written out, so the row holds only while kMaxLoggedChars is 128 (128 + 10).
    QTest::newRow("long") << QString(kMaxLoggedChars + 10, QLatin1Char('x'))
                          << QString(kMaxLoggedChars, QLatin1Char('x')) + "... (138 characters)";
}

void tst_DiscoverText::escapedForLog()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    // The qualifier is needed: the test slot has the same name and would hide the function.
    QCOMPARE(Discover::escapedForLog(text), logged);
}

void tst_DiscoverText::datagramForLog_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("logged");

    QTest::newRow("empty") << QByteArray() << "0 bytes \"\"";
    // The size counts raw bytes: 19 characters plus CR and LF make 21, although the escaped text
    // is longer.
    QTest::newRow("text") << QByteArray("M-SEARCH * HTTP/1.1\r\n") << "21 bytes \"M-SEARCH * HTTP/1.1\\r\\n\"";
    QTest::newRow("binary") << QByteArray::fromHex("5B8379B10100") << "6 bytes \"[\\x83y\\xb1\\x01\\x00\"";
    QTest::newRow("quote and backslash") << QByteArray("\"\\") << "2 bytes \"\\\"\\\\\"";
    // The full size is still reported; the dots after the closing quote mark the text as a prefix.
    QTest::newRow("only a prefix") << QByteArray(1000, 'a')
                                   << "1000 bytes \"" + QString(kMaxLoggedDatagramBytes, QLatin1Char('a')) + "\"...";
}

void tst_DiscoverText::datagramForLog()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, logged);
    QCOMPARE(Discover::datagramForLog(datagram), logged);
}

QTEST_GUILESS_MAIN(tst_DiscoverText)
#include "tst_discovertext.moc"
