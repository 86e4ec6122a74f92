// The names downloads get: what a peer's name becomes, the bounded search for a free one, the
// partial name a download is written under and the move to its name once complete.
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/transfer/DownloadNames.h"

#include "FileBytes.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace Nearfield;

namespace {

int modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

class tst_DownloadNames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { ::umask(022); }
    void windowsRefusedNames_data();
    void windowsRefusedNames();
    void searchStopsEarly_data();
    void searchStopsEarly();
    void moveNeverReplaces_data();
    void moveNeverReplaces();
    void partialNameFits();
    void privateUntilComplete();
    void completeTakesTheHostsUmask_data();
    void completeTakesTheHostsUmask();
};

void tst_DownloadNames::windowsRefusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Device names, whatever their case and extension: Windows opens the device instead.
    QTest::newRow("CON") << "CON" << "_CON";
    QTest::newRow("nul with an extension") << "NUL.txt" << "_NUL.txt";
    QTest::newRow("two extensions") << "aux.tar.gz" << "_aux.tar.gz";
    QTest::newRow("COM1") << "COM1" << "_COM1";
    QTest::newRow("lpt9") << "lpt9.log" << "_lpt9.log";
    QTest::newRow("PRN, space before the dot") << "PRN .txt" << "_PRN .txt";
    QTest::newRow("COM superscript") << QStringLiteral("COM\u00b9.txt") << QStringLiteral("_COM\u00b9.txt");
    QTest::newRow("COM0 is a name") << "COM0" << "COM0";
    QTest::newRow("CONSOLE is a name") << "CONSOLE.txt" << "CONSOLE.txt";
    // An alternate data stream, and the other characters Windows refuses.
    QTest::newRow("stream") << "x.txt:stream" << "x.txt_stream";
    QTest::newRow("refused characters") << "a<b>c:d\"e|f?g*h.txt" << "a_b_c_d_e_f_g_h.txt";
    // Windows drops them, so two names would meet in one file.
    QTest::newRow("trailing dots") << "report.pdf..." << "report.pdf";
    QTest::newRow("trailing dots and spaces") << "notes . . " << "notes";
    QTest::newRow("only dots and spaces") << ". . ." << "download";
    // "invoice\u202Efdp.exe" shows as "invoiceexe.pdf".
    QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202efdp.exe") << "invoicefdp.exe";
    QTest::newRow("isolates and marks") << QStringLiteral("a\u2066b\u2069c\u200f.txt") << "abc.txt";
}

void tst_DownloadNames::windowsRefusedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(sanitizeReceivedFileName(name), expected);
}

void tst_DownloadNames::searchStopsEarly_data()
{
    QTest::addColumn<int>("taken");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("free") << 0 << "^big\\.iso$";
    QTest::newRow("plain taken") << 1 << "^big\\(1\\)\\.iso$";
    QTest::newRow("numbered ones taken") << 1 + maxFreeNameNumber << "^big\\([0-9a-f]{8}\\)\\.iso$";
    // Once a name's 999 copies existed every request looked at each of them; now it looks
    // at the few numbered ones and then takes a random number.
    QTest::newRow("999 copies") << 999 << "^big\\([0-9a-f]{8}\\)\\.iso$";
}

void tst_DownloadNames::searchStopsEarly()
{
    QFETCH(int, taken);
    QFETCH(QString, pattern);
    QTemporaryDir dir;
    for (int n = 0; n < taken; ++n)
        QVERIFY(writeFile(dir.filePath(n == 0 ? QStringLiteral("big.iso") : QStringLiteral("big(%1).iso").arg(n)), "old"));
    const QString path = freeFilePath(dir.path(), QStringLiteral("big.iso"));
    QVERIFY2(QRegularExpression(pattern).match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
}

void tst_DownloadNames::moveNeverReplaces_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    QTest::newRow("name free") << QStringList() << "big.iso";
    // Taken while the download was written: the next free name, the file left as it was.
    QTest::newRow("name taken meanwhile") << QStringList{"big.iso"} << "big(1).iso";
    // The next name's partial file is another download's.
    QTest::newRow("next one being written") << QStringList{"big.iso", ".big(1).iso.nfpart"} << "big(2).iso";
}

void tst_DownloadNames::moveNeverReplaces()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("big.iso"));
    const QString partial = partialPathOf(target);
    QVERIFY(writeFile(partial, "complete"));
    for (const QString &name : existing)
        QVERIFY(writeFile(dir.filePath(name), "someone else's"));
    QCOMPARE(moveToFreeName(partial, target), dir.filePath(expected));
    QCOMPARE(readFile(dir.filePath(expected)), QByteArray("complete"));
    QVERIFY(!QFileInfo::exists(partial));
    for (const QString &name : existing)
        QCOMPARE(readFile(dir.filePath(name)), QByteArray("someone else's"));
}

void tst_DownloadNames::partialNameFits()
{
    const QString longName = QString(maxFileNameBytes - 4, QLatin1Char('n')) + QStringLiteral(".iso");
    const QString partial = partialPathOf(QStringLiteral("/d/") + longName);
    QVERIFY(partial.startsWith(QStringLiteral("/d/.")));
    QVERIFY(partial.endsWith(QStringLiteral(".nfpart")));
    QVERIFY(QFileInfo(partial).fileName().toUtf8().size() <= maxFileNameBytes);
    QCOMPARE(partialPathOf(QStringLiteral("/d/big.iso")), QStringLiteral("/d/.big.iso.nfpart"));
}

void tst_DownloadNames::privateUntilComplete()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("big.iso"));
    QFile file(partialPathOf(target));
    QVERIFY(createPrivateFile(file));
    QCOMPARE(modeOf(partialPathOf(target)), 0600);
    file.close();
    // Never over a file that is there.
    QFile again(partialPathOf(target));
    QVERIFY(!createPrivateFile(again));

    NearFileInfo record;
    record.filePath = partialPathOf(target);
    record.associateDatas.insert(QStringLiteral("finalPath"), target);
    QCOMPARE(placeCompleteDownload(record), target);
    QCOMPARE(modeOf(target), 0644);
}

void tst_DownloadNames::completeTakesTheHostsUmask_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("mode");
    // One after the other in one process: a host that changes its umask is followed.
    QTest::newRow("077") << 077 << 0600;
    QTest::newRow("002") << 002 << 0664;
    QTest::newRow("none") << 0 << 0666;
    QTest::newRow("back to 022") << 022 << 0644;
}

void tst_DownloadNames::completeTakesTheHostsUmask()
{
    QFETCH(int, umask);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("done.bin"));
    QVERIFY(writeFile(path, "x"));
    const mode_t before = ::umask(mode_t(umask));
    giveHostFileMode(path);
    ::umask(before);
    QCOMPARE(modeOf(path), mode);
}

QTEST_GUILESS_MAIN(tst_DownloadNames)
#include "tst_downloadnames.moc"
