// demo: two devices over loopback, a message and a file each way, checked byte for byte.

#include "HostCommands.h"
#include "HostCommon.h"
#include "TransferWatch.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>

using namespace Nearfield;

namespace {

// A file of size bytes made for the run; false when it could not be written.
bool writeDemoFile(const QString &path, qint64 size)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= chunk.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        if (file.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0)
            return false;
    }
    return true;
}

// "identical (N bytes)" when the copy holds the source's bytes, else what differs.
QString compareCopy(const QString &source, const QString &copy)
{
    QFile a(source);
    QFile b(copy);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
        return QStringLiteral("missing");
    if (a.size() != b.size())
        return QStringLiteral("differs (%1 bytes, the source %2)").arg(b.size()).arg(a.size());
    QCryptographicHash hashA(QCryptographicHash::Sha256);
    QCryptographicHash hashB(QCryptographicHash::Sha256);
    hashA.addData(&a);
    hashB.addData(&b);
    return hashA.result() == hashB.result() ? QStringLiteral("identical (%1 bytes)").arg(a.size())
                                            : QStringLiteral("differs");
}

} // namespace

// Two devices over loopback: this process (A) and a child listening with an echo (B). They
// share a token and keys made for this run only, handed to the child on standard input. A
// sends B a message and B answers, A sends B a file, then B sends A one (told so on its
// standard input); the story ends once the last file arrived, and the copies are checked byte
// for byte.
int runDemo(const HostOptions &options)
{
    QTemporaryDir work;
    if (!work.isValid()) {
        printLine(QStringLiteral("could not make a directory for the run"));
        return HostExitFailed;
    }
    QMap<QString, QVariant> settings = options.settings;
    settings.insert(kLocalTokenKey, randomText(16));
    settings.insert(kLocalSecretKey, randomText(32));
    if (settings.value(kResumeFileKey).toString().isEmpty())
        settings.insert(kResumeFileKey, randomHex(32));
    HostOptions own = options;
    own.settings = settings;
    own.downloadDir = work.filePath(QStringLiteral("a"));
    const QString peerDownloads = work.filePath(QStringLiteral("b"));
    // Not multiples of a block, so each ends with a short one.
    const QString fromA = work.filePath(QStringLiteral("outbox-a/demo-from-a.bin"));
    const QString fromB = work.filePath(QStringLiteral("outbox-b/demo-from-b.bin"));
    if (!writeDemoFile(fromA, 3 * 1024 * 1024 + 17) || !writeDemoFile(fromB, 2 * 1024 * 1024 + 5)) {
        printLine(QStringLiteral("could not write the demo's files"));
        return HostExitFailed;
    }

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList peerArguments{QStringLiteral("listen"),       QStringLiteral("--port"),     QStringLiteral("0"),
                              QStringLiteral("--settings"),   QStringLiteral("-"),          QStringLiteral("--echo"),
                              QStringLiteral("echo: "),       QStringLiteral("--download-dir"), peerDownloads};
    if (options.plain)
        peerArguments << QStringLiteral("--plain");
    if (options.verbose)
        peerArguments << QStringLiteral("--verbose");
    peer.start(QCoreApplication::applicationFilePath(), peerArguments);
    if (!peer.waitForStarted(5000)) {
        printLine(QStringLiteral("could not start the second device"));
        return HostExitFailed;
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        peer.write(QStringLiteral("%1=%2\n").arg(it.key(), it.value().toString()).toUtf8());
    peer.write("\n");

    NearFieldManager manager;
    printLine(QStringLiteral("[A] library version %1").arg(manager.getVersion()));
    if (!initManager(manager, own))
        return HostExitFailed;
    printReplies(manager, QStringLiteral("[A] "));
    const quint16 ownPort = manager.startService(0);
    TransferWatch watch(manager, TransferWatch::Progress::Silent, QStringLiteral("[A] "), true);

    int exitCode = HostExitFailed;
    bool connecting = false;
    bool answerReceived = false;
    bool acknowledged = false;
    qint64 fileSentId = 0;
    QString fileReceived;
    Device deviceB;
    // One step after the other: the two processes draw their ids from one seed (this machine's
    // address), so tasks of both started in the same second could share an id on one channel.
    auto sendFileToB = [&] {
        if (!answerReceived || !acknowledged || fileSentId)
            return;
        fileSentId = sendOneFile(manager, deviceB, fromA, !options.plain);
        watch.followTask(fileSentId, fromA);
    };
    watch.ended = [&](const TransferWatch::File &file) {
        if (file.status != FileFinished) {
            QCoreApplication::exit(HostExitFailed);
            return;
        }
        // To A's second loopback address, so that B makes a channel of its own rather than
        // take the one A opened (the library finds a channel by the peer's address).
        peer.write(QStringLiteral("send-file 127.0.0.2:%1 %2\n").arg(ownPort).arg(fromB).toUtf8());
    };
    QObject::connect(&manager, &NearFieldManager::reciveFileStateChange, &manager, [&](const FileTransferReply &reply) {
        if (reply.getTransferFileStatus() == FileFinished) {
            fileReceived = reply.getFilePath();
            exitCode = HostExitOk; // both directions worked
            QCoreApplication::quit();
        } else if (reply.getTransferFileStatus() == FileFailed) {
            QCoreApplication::exit(HostExitFailed);
        }
    });
    QObject readingPeer;
    QObject::connect(&peer, &QProcess::readyReadStandardOutput, &readingPeer, [&] {
        while (peer.canReadLine()) {
            const QString line = QString::fromUtf8(peer.readLine()).trimmed();
            // The story tells where files start and end, not each tenth of them.
            if (!line.contains(QLatin1String(" progress ")))
                printLine(QStringLiteral("[B] ") + line);
            if (line.startsWith(QLatin1String("listening ")) && !connecting) {
                // B listens: start now.
                connecting = true;
                deviceB = Device{QStringLiteral("B"), QStringLiteral("127.0.0.1"), {quint16(line.mid(10).toUInt())}};
                connectThen(manager, deviceB, 3, 5000, [&manager, &deviceB, &options] {
                    MessageData message;
                    message.setEncrypt(!options.plain);
                    message.setEventData(QStringLiteral("hello from A"));
                    manager.sendData(message, {deviceB});
                });
            }
        }
    });
    QObject::connect(&peer, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &readingPeer, [] {
        printLine(QStringLiteral("the second device ended early"));
        QCoreApplication::exit(HostExitFailed);
    });
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager, [&](const MessageReply &reply) {
        if (reply.getResult() == MessageAcknowledged) {
            acknowledged = true;
            sendFileToB();
        } else if (reply.getResult() != MessageWritten) {
            QCoreApplication::exit(HostExitFailed);
        }
    });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager, [&](const MessageReply &) {
        answerReceived = true;
        sendFileToB();
    });
    QTimer::singleShot(30000, &manager, [] {
        printLine(QStringLiteral("demo timed out"));
        QCoreApplication::exit(HostExitFailed);
    });
    QCoreApplication::exec();
    // The story is told: what B says while it is stopped is not part of it.
    QObject::disconnect(&peer, nullptr, &readingPeer, nullptr);
    stopManager(manager);
    peer.terminate();
    if (!peer.waitForFinished(3000))
        peer.kill();
    if (exitCode == HostExitOk) {
        const QString onB = compareCopy(fromA, QDir(peerDownloads).filePath(QFileInfo(fromA).fileName()));
        const QString onA = compareCopy(fromB, fileReceived);
        printLine(QStringLiteral("[A] copy of %1 on B: %2").arg(QFileInfo(fromA).fileName(), onB));
        printLine(QStringLiteral("[A] copy of %1 on A: %2").arg(QFileInfo(fromB).fileName(), onA));
        if (!onB.startsWith(QLatin1String("identical")) || !onA.startsWith(QLatin1String("identical")))
            exitCode = HostExitFailed;
    }
    printLine(exitCode == HostExitOk ? QStringLiteral("demo ok") : QStringLiteral("demo failed"));
    return exitCode;
}

