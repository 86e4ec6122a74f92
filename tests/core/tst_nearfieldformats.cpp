#include "nearfield/core/FileHelpers_p.h"
#include "nearfield/core/NearfieldFormats_p.h"

#include <QHostAddress>
#include <QtTest>

using namespace Nearfield;

class tst_NearfieldFormats : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void continueConfigPath_data();
    void continueConfigPath();
    void hostileOwnerIdsStayInConfigDir_data();
    void hostileOwnerIdsStayInConfigDir();
    void distinctOwnerIdsGiveDistinctPaths();
    void keys();
    void normalisedAddress_data();
    void normalisedAddress();
    void isSameIp_data();
    void isSameIp();
    void emptyStringIsNotNull();
    void isSameFile_data();
    void isSameFile();
    void openFileMakesPath();
    void openFileFailures();
};

void tst_NearfieldFormats::continueConfigPath_data()
{
    QTest::addColumn<QString>("ownerId");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    const QString dir = QStringLiteral("/home/u/zef/42/config");
    QTest::newRow("system id") << QStringLiteral("123456789012") << QStringLiteral("send")
                               << dir + QStringLiteral("/123456789012_send.config");
    QTest::newRow("negative system id") << QStringLiteral("-4611686018427387904") << QStringLiteral("receive")
                                        << dir + QStringLiteral("/-4611686018427387904_receive.config");
    QTest::newRow("plain characters") << QStringLiteral("a.B_c-9") << QStringLiteral("send")
                                      << dir + QStringLiteral("/a.B_c-9_send.config");
    QTest::newRow("parent escape") << QStringLiteral("../x") << QStringLiteral("send")
                                   << dir + QStringLiteral("/..%2Fx_send.config");
    QTest::newRow("separator") << QStringLiteral("a/b") << QStringLiteral("send")
                               << dir + QStringLiteral("/a%2Fb_send.config");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral("send")
                               << dir + QStringLiteral("/a%5Cb_send.config");
    QTest::newRow("percent itself") << QStringLiteral("50%") << QStringLiteral("send")
                                    << dir + QStringLiteral("/50%25_send.config");
    QTest::newRow("space and non-ASCII") << QStringLiteral("a b\u00e9") << QStringLiteral("send")
                                         << dir + QStringLiteral("/a%20b%C3%A9_send.config");
    QTest::newRow("empty") << QString() << QStringLiteral("send") << QString();
    QTest::newRow("dot dot") << QStringLiteral("..") << QStringLiteral("send") << QString();
    QTest::newRow("dot") << QStringLiteral(".") << QStringLiteral("send") << QString();
    QTest::newRow("many dots") << QStringLiteral("....") << QStringLiteral("send") << QString();
    QTest::newRow("empty kind") << QStringLiteral("1") << QString() << QString();
}

void tst_NearfieldFormats::continueConfigPath()
{
    QFETCH(QString, ownerId);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QCOMPARE(getContinueConfigPath(QStringLiteral("/home/u/zef/42/config"), ownerId, kind), expected);
}

void tst_NearfieldFormats::hostileOwnerIdsStayInConfigDir_data()
{
    QTest::addColumn<QString>("ownerId");
    for (const char *id : {"../x", "a/b", "../../etc/passwd", "/abs", "x/../../y", "..\\..\\w", "a\nb", "\u2215slash"})
        QTest::newRow(id) << QString::fromUtf8(id);
}

void tst_NearfieldFormats::hostileOwnerIdsStayInConfigDir()
{
    QFETCH(QString, ownerId);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = getContinueConfigPath(dir.path(), ownerId, QStringLiteral("send"));
    QVERIFY(!path.isEmpty());
    QCOMPARE(QFileInfo(path).absolutePath(), QDir(dir.path()).absolutePath());
    QVERIFY(openFile(path, QIODevice::WriteOnly, false));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void tst_NearfieldFormats::distinctOwnerIdsGiveDistinctPaths()
{
    // Guards the encoding against collisions: "a/b" must not land on the file of "a%2Fb".
    const QString dir = QStringLiteral("/c");
    QVERIFY(getContinueConfigPath(dir, QStringLiteral("a/b"), QStringLiteral("send"))
            != getContinueConfigPath(dir, QStringLiteral("a%2Fb"), QStringLiteral("send")));
}

void tst_NearfieldFormats::keys()
{
    QCOMPARE(makeIpPortKey(QStringLiteral("192.168.1.5"), 8080), QStringLiteral("192.168.1.5_8080"));
    QCOMPARE(makeHandlerKey(-3), QStringLiteral("nearfiled=-3"));
    QCOMPARE(makeHandlerKey(2), QStringLiteral("nearfiled=2"));
}

void tst_NearfieldFormats::normalisedAddress_data()
{
    QTest::addColumn<QString>("ip");
    for (const char *ip : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40", "192.168.1.100", "010.0.0.1",
                           "1.2.3.04", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.", ".1.2.3", " 1.2.3.4",
                           "1.2.3.4 ", "::ffff:10.0.0.1", "fe80::1", "FE80:0:0::1", "host.example", "", "1.2.3.1000"})
        QTest::newRow(*ip ? ip : "empty") << QString::fromLatin1(ip);
}

// The dotted decimals read without a parse must come out as the parse wrote them.
void tst_NearfieldFormats::normalisedAddress()
{
    QFETCH(QString, ip);
    const QHostAddress address(ip);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QString parsed = address.isNull() ? ip.trimmed() : isV4 ? QHostAddress(v4).toString() : address.toString();
    QCOMPARE(Nearfield::normalisedAddress(ip), parsed);
}

void tst_NearfieldFormats::isSameIp_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");
    QTest::newRow("equal") << QStringLiteral("10.0.0.1") << QStringLiteral("10.0.0.1") << true;
    QTest::newRow("v4-mapped v6") << QStringLiteral("::ffff:192.168.1.5") << QStringLiteral("192.168.1.5") << true;
    QTest::newRow("v6 case") << QStringLiteral("FE80::1") << QStringLiteral("fe80::1") << true;
    QTest::newRow("v6 spelling") << QStringLiteral("fe80:0:0::1") << QStringLiteral("fe80::1") << true;
    QTest::newRow("different") << QStringLiteral("10.0.0.1") << QStringLiteral("10.0.0.2") << false;
    QTest::newRow("two non-addresses") << QStringLiteral("foo") << QStringLiteral("bar") << false;
    QTest::newRow("non-address and empty") << QStringLiteral("foo") << QString() << false;
    QTest::newRow("same non-address text") << QStringLiteral("Host") << QStringLiteral("host") << true;
}

void tst_NearfieldFormats::isSameIp()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    QCOMPARE(Nearfield::isSameIp(first, second), same);
    QCOMPARE(Nearfield::isSameIp(second, first), same);
}

void tst_NearfieldFormats::emptyStringIsNotNull()
{
    QVERIFY(emptyString().isEmpty());
    QVERIFY(!emptyString().isNull());
}

void tst_NearfieldFormats::isSameFile_data()
{
    QTest::addColumn<QString>("ownOwner");
    QTest::addColumn<QString>("ownMd5");
    QTest::addColumn<qint64>("otherLength");
    QTest::addColumn<QString>("otherOwner");
    QTest::addColumn<QString>("otherFileId");
    QTest::addColumn<QString>("otherMd5");
    QTest::addColumn<bool>("same");
    const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::newRow("identical") << "o1" << md5 << qint64(10) << "o1" << "f1" << md5 << true;
    QTest::newRow("owner case") << "Owner" << md5 << qint64(10) << "oWNER" << "F1" << md5.toUpper() << true;
    QTest::newRow("empty own digest") << "o1" << QString() << qint64(10) << "o1" << "f1" << md5 << true;
    QTest::newRow("digest differs") << "o1" << md5 << qint64(10) << "o1" << "f1" << QString(md5).replace(0, 1, "f") << false;
    QTest::newRow("own digest, other empty") << "o1" << md5 << qint64(10) << "o1" << "f1" << QString() << false;
    QTest::newRow("length differs") << "o1" << md5 << qint64(11) << "o1" << "f1" << md5 << false;
    QTest::newRow("owner differs") << "o1" << md5 << qint64(10) << "o2" << "f1" << md5 << false;
    QTest::newRow("file id differs") << "o1" << md5 << qint64(10) << "o1" << "f2" << md5 << false;
}

void tst_NearfieldFormats::isSameFile()
{
    QFETCH(QString, ownOwner);
    QFETCH(QString, ownMd5);
    QFETCH(qint64, otherLength);
    QFETCH(QString, otherOwner);
    QFETCH(QString, otherFileId);
    QFETCH(QString, otherMd5);
    QFETCH(bool, same);
    NearFileInfo own;
    own.ownerId = ownOwner;
    own.fileId = QStringLiteral("f1");
    own.fileMD5 = ownMd5;
    own.fileLength = 10;
    NearFileInfo other;
    other.ownerId = otherOwner;
    other.fileId = otherFileId;
    other.fileMD5 = otherMd5;
    other.fileLength = otherLength;
    QCOMPARE(Nearfield::isSameFile(own, other), same);
}

void tst_NearfieldFormats::openFileMakesPath()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a/b/c.bin"));
    QVERIFY(!openFile(path, QIODevice::WriteOnly, false)); // parent missing
    std::shared_ptr<QFile> file = openFile(path, QIODevice::WriteOnly, true);
    QVERIFY(file);
    QVERIFY(file->isOpen());
    QCOMPARE(file->write("xyz"), qint64(3));
    file.reset();
    file = openFile(path, QIODevice::ReadOnly, false);
    QVERIFY(file);
    QCOMPARE(file->readAll(), QByteArray("xyz"));
}

void tst_NearfieldFormats::openFileFailures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(!openFile(dir.filePath(QStringLiteral("missing.bin")), QIODevice::ReadOnly, false));
    // a directory is no file, with or without make path
    QVERIFY(!openFile(dir.path(), QIODevice::WriteOnly, true));
    QVERIFY(!openFile(dir.path(), QIODevice::ReadOnly, false));
}

QTEST_GUILESS_MAIN(tst_NearfieldFormats)
#include "tst_nearfieldformats.moc"
