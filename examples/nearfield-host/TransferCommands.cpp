// send-file and recover: connect, start the transfers, follow them to their end.

#include "HostCommands.h"
#include "HostCommon.h"
#include "HostOutput.h"
#include "TransferWatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

using namespace Nearfield;

namespace {

// A ceiling on the wait for the library's last steps after the final reports, should one of
// them never come (an unreadable configuration directory, say).
constexpr int kFinishCeilingMs = 2000;
constexpr int kFinishPollMs = 2;
// A receiving side reports 8 before its final acknowledgement is written, and nothing tells
// when it is: a finished download gives it this long (long enough under the sanitizers).
constexpr int kFinalAnswerMs = 1000;

// Progress goes to a bar on a terminal only.
TransferWatch::Progress progressStyle()
{
    return ::isatty(STDOUT_FILENO) ? TransferWatch::Progress::Bar : TransferWatch::Progress::Lines;
}

// A finished transfer's resume record is deleted after its final report, on a worker:
// stopping before would leave a stale record. Files before *from were seen without one; a
// record does not come back, so each poll looks only at the files not seen so far.
bool recordsGone(const HostOptions &options, const TransferWatch &watch, size_t *from)
{
    const QDir dir(resumeDirOf(options));
    const std::vector<TransferWatch::File> &files = watch.files();
    for (; *from < files.size(); ++*from) {
        const TransferWatch::File &file = files.at(*from);
        if (!file.followed || file.status != FileFinished || file.ownerId.isEmpty())
            continue;
        const QString kind = file.sending ? QStringLiteral("_send.config") : QStringLiteral("_receive.config");
        if (QFileInfo::exists(dir.filePath(file.ownerId + kind)))
            return false;
    }
    return true;
}

// Connects to options.to, then start() begins the transfers that the watch follows. The run
// ends once each of them ended, or with 1 when the peer was not reached or no report came for
// four times the time-out (a paused transfer may wait as long as it likes). Then one line per
// file gives its final status and result, and a summary; 0 only when every file ended with 8.
int runTransfers(const HostOptions &options, const std::function<bool(NearFieldManager &, TransferWatch &)> &start)
{
    NearFieldManager manager;
    if (!initManager(manager, options))
        return HostExitFailed;
    printReplies(manager, QString());
    // Both signals: a recovered transfer may be on either side.
    TransferWatch watch(manager, progressStyle(), QString(), false);
    watch.continueHint = QStringLiteral("nearfield-host recover --to %1 %2");
    if (options.downloadDir)
        watch.continueHint.replace(QStringLiteral("--to"), QStringLiteral("--download-dir %1 --to").arg(*options.downloadDir));
    watch.ownerKnown = [&watch](const TransferWatch::File &file) {
        if (file.taskId != 0)
            watch.printLine(QStringLiteral("sending %1 owner %2").arg(printable(file.label), printable(file.ownerId)));
    };
    size_t recordsSeenGone = 0;
    QTimer finishing;
    finishing.setInterval(kFinishPollMs);
    QElapsedTimer sinceEnd;
    auto settled = [&] {
        const bool received = std::any_of(watch.files().begin(), watch.files().end(), [](const TransferWatch::File &file) {
            return file.followed && !file.sending && file.status == FileFinished;
        });
        return recordsGone(options, watch, &recordsSeenGone) && (!received || sinceEnd.elapsed() >= kFinalAnswerMs);
    };
    QObject::connect(&finishing, &QTimer::timeout, &manager, [&] {
        if (settled() || sinceEnd.elapsed() > kFinishCeilingMs)
            QCoreApplication::exit(HostExitOk);
    });
    watch.ended = [&](const TransferWatch::File &) {
        if (!watch.allFollowedEnded())
            return;
        // The final reports are in; what the library still does for them is short.
        sinceEnd.start();
        if (settled())
            QTimer::singleShot(0, &manager, [] { QCoreApplication::exit(HostExitOk); });
        else
            finishing.start();
    };
    bool started = false;
    QElapsedTimer sinceStart;
    connectThen(manager, *options.to, verifyTypeFor(options), options.timeoutMs, [&] {
        started = true;
        sinceStart.start();
        if (!start(manager, watch))
            QCoreApplication::exit(HostExitFailed);
    });
    const int limitMs = options.timeoutMs * 4;
    QTimer stall;
    stall.setInterval(std::min(limitMs, 500));
    QElapsedTimer sinceRun;
    sinceRun.start();
    bool gaveUp = false;
    QObject::connect(&stall, &QTimer::timeout, &manager, [&] {
        const bool quiet = started ? watch.msSinceLastReport() > limitMs && !watch.anyPaused() : sinceRun.elapsed() > limitMs;
        if (!quiet)
            return;
        if (started)
            gaveUp = true;
        else
            watch.printLine(QStringLiteral("timed out after %1 ms").arg(limitMs));
        QCoreApplication::exit(HostExitFailed);
    });
    stall.start();
    QCoreApplication::exec();
    stall.stop();
    finishing.stop();
    const qint64 elapsedMs = sinceStart.isValid() ? sinceStart.elapsed() : 0;
    bool allFinished = started && !watch.files().empty();
    int finished = 0;
    qint64 bytes = 0;
    for (const TransferWatch::File &file : watch.files()) {
        if (!file.followed)
            continue;
        allFinished = allFinished && file.status == FileFinished;
        if (file.status == FileFinished) {
            ++finished;
            bytes += file.size;
        }
        // The path, also for a recovery (its report names it); an unfinished file its last
        // real report, not its last progress.
        const QString path = file.label != file.ownerId || file.path.isEmpty() ? file.label : file.path;
        const int status = file.ended() ? file.status : file.lastStatus;
        const int result = file.ended() ? file.result : file.lastResult;
        QString line = QStringLiteral("done %1 owner %2 status %3 result %4")
                           .arg(printable(path), file.ownerId.isEmpty() ? QStringLiteral("-") : printable(file.ownerId),
                                named(status, fileStatusName(status)), named(result, fileResultName(result)));
        if (!file.ended() && file.size > 0)
            line += QStringLiteral(" unfinished at %1 of %2 bytes").arg(file.done).arg(file.size);
        watch.printLine(line);
    }
    if (started)
        watch.printLine(summaryLine(finished, bytes, elapsedMs));
    if (gaveUp) {
        watch.printLine(QStringLiteral("gave up: no report for %1 s; the peer may not read our packages "
                                       "(LocalAuthSecretKey differs from the peer's), or the link stalled")
                            .arg(limitMs / 1000.0, 0, 'f', 1));
    }
    stopManager(manager);
    return allFinished ? HostExitOk : HostExitFailed;
}

} // namespace

int runSendFile(const HostOptions &options)
{
    return runTransfers(options, [&options](NearFieldManager &manager, TransferWatch &watch) {
        for (const QString &path : options.positionals) {
            const qint64 id = sendOneFile(manager, *options.to, path, !options.plain);
            if (id == 0) {
                watch.printLine(QStringLiteral("send refused: %1").arg(printable(path)));
                return false;
            }
            watch.followTask(id, path);
        }
        return true;
    });
}

int runRecover(const HostOptions &options)
{
    const QString ownerId = options.positionals.at(0);
    return runTransfers(options, [&options, ownerId](NearFieldManager &manager, TransferWatch &watch) {
        watch.followOwner(ownerId);
        if (manager.recoverTaskByOwnerId(ownerData(ownerId), *options.to))
            return true;
        watch.printLine(QStringLiteral("recover refused: %1").arg(printable(ownerId)));
        return false;
    });
}
