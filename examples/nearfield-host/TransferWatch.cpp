/*
 * Turns the manager's file reports into records, printed lines and a progress bar. Each report
 * goes through onReply, which has find look up or make its record, updates that record, and then
 * prints and calls the callbacks. Records sit in one vector, and two indexes, by task id and by
 * owner id, hold positions in it, so removing a record calls for a rebuild of both. Reports that
 * match no record wait in a short queue until followTask claims them.
 */
#include "TransferWatch.h"

#include "HostOutput.h"

#include <nearfield/core/NearFieldManager>

#include <QTextStream>

#include <algorithm>

using namespace Nearfield;

namespace {

// A listener follows whatever peers start: ended transfers nobody follows are forgotten, and
// at most this many are held, so a peer that opens transfers without end cannot grow it.
constexpr size_t kMaxFiles = 1024;
// A terminal redraws its bar at most this often.
constexpr qint64 kBarIntervalMs = 100;
// Reports held for a followTask still to come; beyond this number the oldest is dropped.
constexpr size_t kMaxUnmatched = 64;

} // namespace

TransferWatch::TransferWatch(NearFieldManager &manager, Progress progress, const QString &prefix, bool printOthers)
    : m_progress(progress)
    , m_prefix(prefix)
    , m_printOthers(printOthers)
{
    // Started at once, so that the time since the last report can be measured before there has
    // been one.
    m_sinceReport.start();
    connect(&manager, &NearFieldManager::sendFileStateChange, this,
            [this](const FileTransferReply &reply) { onReply(reply, true); });
    connect(&manager, &NearFieldManager::reciveFileStateChange, this,
            [this](const FileTransferReply &reply) { onReply(reply, false); });
}

TransferWatch::~TransferWatch()
{
    clearBar();
}

// Call this once the task id is known. The record goes in first, then the waiting reports of that
// task are played through onReply in the order they came.
void TransferWatch::followTask(qint64 taskId, const QString &label)
{
    File file;
    file.label = label;
    file.taskId = taskId;
    file.followed = true;
    m_files.push_back(file);
    ++m_followed;
    indexFile(m_files.size() - 1);
    m_sinceReport.restart();
    // Its first reports may have come already; the others stay as they were, uncopied.
    std::vector<FileTransferReply> early;
    m_unmatched.erase(std::remove_if(m_unmatched.begin(), m_unmatched.end(),
                                     [&early, taskId](const std::pair<FileTransferReply, bool> &reply) {
                                         // Only sending reports are claimed: the task id belongs
                                         // to this side's own sending.
                                         if (reply.first.getTaskId() != taskId || !reply.second)
                                             return false;
                                         early.push_back(reply.first);
                                         return true;
                                     }),
                      m_unmatched.end());
    // Replayed from a separate list, because onReply can add to the queue and call back into code
    // that follows more files.
    for (const FileTransferReply &reply : early)
        onReply(reply, true);
}

// The task id stays 0, which tells find that the side is still open and a report from either may
// match.
void TransferWatch::followOwner(const QString &ownerId)
{
    File file;
    file.label = ownerId;
    file.ownerId = ownerId;
    file.followed = true;
    m_files.push_back(file);
    ++m_followed;
    indexFile(m_files.size() - 1);
    m_sinceReport.restart();
}

bool TransferWatch::allFollowedEnded() const
{
    // Also true while nothing is followed, as both counts are then 0.
    return m_followedEnded == m_followed;
}

void TransferWatch::indexFile(size_t index)
{
    const File &file = m_files.at(index);
    if (file.taskId != 0)
        m_byTask[file.taskId].push_back(index);
    indexOwner(index);
}

void TransferWatch::indexOwner(size_t index)
{
    const File &file = m_files.at(index);
    if (!file.ownerId.isEmpty())
        m_byOwner[file.ownerId].push_back(index);
}

// Needed after any erase from the vector, since the records behind the gap move down and the
// stored positions would point at the wrong ones. Appending moves no position.
void TransferWatch::reindex()
{
    m_byTask.clear();
    m_byOwner.clear();
    for (size_t i = 0; i < m_files.size(); ++i)
        indexFile(i);
}

// Keeps the count of ended files in step when a record ends or, through a later report, is running
// again. Adding size_t(-1) takes one off by unsigned wrap-around: 3 becomes 2.
void TransferWatch::noteEnd(const File &file, bool wasEnded)
{
    if (file.followed && wasEnded != file.ended())
        m_followedEnded += file.ended() ? 1 : size_t(-1);
}

bool TransferWatch::anyPaused() const
{
    return std::any_of(m_files.begin(), m_files.end(), [](const File &file) { return !file.ended() && file.paused; });
}

// Tries the task id, then the owner id, and last makes a new record if others are to be printed.
// The pointer returned holds only until the vector next changes.
TransferWatch::File *TransferWatch::find(const FileTransferReply &reply, bool sending)
{
    if (sending) {
        const auto byTask = m_byTask.constFind(reply.getTaskId());
        if (byTask != m_byTask.constEnd()) {
            for (const size_t index : byTask.value()) {
                File &file = m_files[index];
                // An ended record is passed over here, but the owner lookup below may still return
                // it.
                if (file.sending && !file.ended())
                    return &file;
            }
        }
    }
    // By owner id, either side for a followed owner (its side is only known from the report).
    const QString ownerId = reply.getOwnerId();
    const auto byOwner = m_byOwner.constFind(ownerId);
    if (byOwner != m_byOwner.constEnd()) {
        for (const size_t index : byOwner.value()) {
            File &file = m_files[index];
            if ((file.followed && file.taskId == 0) || file.sending == sending)
                return &file;
        }
    }
    if (!m_printOthers || ownerId.isEmpty())
        return nullptr;
    // Space is made before the new record goes in: ended records nobody follows go first, and if
    // the limit is still reached, the oldest unfollowed one goes, running or not. With 1024
    // running, one is dropped and the new one brings the number back to 1024.
    const size_t before = m_files.size();
    m_files.erase(std::remove_if(m_files.begin(), m_files.end(),
                                 [](const File &file) { return !file.followed && file.ended(); }),
                  m_files.end());
    if (m_files.size() >= kMaxFiles) {
        const auto oldest = std::find_if(m_files.begin(), m_files.end(), [](const File &file) { return !file.followed; });
        if (oldest == m_files.end()) {
            // Even without a new record the indexes must be rebuilt, as the clean-up above may
            // have moved records.
            reindex();
            return nullptr;
        }
        m_files.erase(oldest);
    }
    if (m_files.size() != before)
        reindex();
    File file;
    file.ownerId = ownerId;
    file.sending = sending;
    m_files.push_back(file);
    indexFile(m_files.size() - 1);
    return &m_files.back();
}

// The order matters: the old state is read before the status changes, the record is complete
// before it is copied, and printing and callbacks work from that copy.
void TransferWatch::onReply(const FileTransferReply &reply, bool sending)
{
    File *file = find(reply, sending);
    if (!file) {
        if (m_unmatched.size() >= kMaxUnmatched)
            m_unmatched.pop_front();
        m_unmatched.emplace_back(reply, sending);
        return;
    }
    m_sinceReport.restart();
    const int status = int(reply.getTransferFileStatus());
    const bool wasEnded = file->ended();
    if (file->ownerId.isEmpty() && !reply.getOwnerId().isEmpty()) {
        file->ownerId = reply.getOwnerId();
        // The distance from the start of the vector is the position that the index stores.
        indexOwner(size_t(file - m_files.data()));
    }
    // True for one report at most per record: the first at which a followed file has an owner id.
    const bool announce = file->followed && !file->ownerAnnounced && !file->ownerId.isEmpty();
    file->ownerAnnounced = file->ownerAnnounced || announce;
    file->sending = sending;
    file->peer = hostPort(reply.getIp(), reply.getPort());
    if (!reply.getFilePath().isEmpty())
        file->path = reply.getFilePath();
    // Once set, this stays set, so a later failure can still tell whether the peer had been
    // reached. The failure itself proves nothing about that and is left out.
    if (status != FileFailed && status >= FileRequestSent)
        file->requestSent = true;
    // A pause not written, not answered or refused (a result other than 0) left it running.
    const bool succeeded = reply.getFileResult() == FileSuccess;
    if (status == FilePauseSent || status == FilePauseRequested)
        file->paused = succeeded;
    else if (status != FileTransferring || !succeeded)
        file->paused = false;
    file->status = status;
    noteEnd(*file, wasEnded);
    file->result = int(reply.getFileResult());
    if (status != FileProgress) {
        file->lastStatus = file->status;
        file->lastResult = file->result;
    }
    // The byte count below is taken from progress and finish reports only; with other reports the
    // last known count stands.
    file->size = reply.getFileSize();
    if (status == FileProgress || status == FileFinished)
        file->done = reply.getCurrentOffet();
    const bool barred = m_progress == Progress::Bar && file->followed;
    bool progressLine = false;
    // One line for each further tenth: 2097152 of 5242880 bytes is tenth 4 and prints if 3 was the
    // last, while 45% is still tenth 4 and prints nothing. A size of 0 counts as complete, which
    // also avoids a division by zero.
    if (status == FileProgress && !barred && m_progress != Progress::Silent) {
        const qint64 tenth = file->size > 0 ? file->done * 10 / file->size : 10;
        progressLine = tenth > file->lastTenth;
        file->lastTenth = std::max(file->lastTenth, tenth);
    }
    const File copy = *file; // callbacks may follow more files, which moves the records
    if (announce && ownerKnown)
        ownerKnown(copy);

    if (status == FileProgress) {
        // The bytes already there at the first progress report are the baseline for the speed.
        // Without it, a transfer recovered at 80% would count that 80% as just sent.
        if (!m_sinceProgress.isValid()) {
            m_sinceProgress.start();
            m_doneAtFirstProgress = 0;
            for (const File &each : m_files)
                m_doneAtFirstProgress += each.followed ? each.done : 0;
        }
        if (barred)
            drawBar(false);
        else if (progressLine)
            printLine(m_prefix + fileProgressLine(reply, sending));
        return;
    }
    printLine(m_prefix + fileLine(reply, sending));
    if (status == FileFailed) {
        const QString cause = fileCause(reply, sending, copy.requestSent);
        if (!cause.isEmpty())
            printLine(m_prefix + cause);
        // A cancel removed the records; anything else kept what a continue needs.
        const int result = copy.result;
        if (!continueHint.isEmpty() && result != FileCancelled && result != FileCancelledByPeer && copy.requestSent)
        {
            // A download's peer port is the sender's own end of the connection, not where it
            // listens: that one the user fills in.
            const QString peer = copy.sending ? copy.peer
                                              : copy.peer.section(QLatin1Char(':'), 0, -2) + QStringLiteral(":PORT");
            printLine(m_prefix + QStringLiteral("to continue: ") + continueHint.arg(peer, printable(copy.ownerId)));
        }
    }
    // Called last, when the final line is out, because the callback may end the event loop.
    if (copy.followed && copy.ended() && ended)
        ended(copy);
}

// The bar has no line of its own to keep, so it is wiped, the text is written in its place, and
// the bar is drawn again below. Once all followed files have ended it is not drawn again.
void TransferWatch::printLine(const QString &line)
{
    clearBar();
    out() << line;
    endLine();
    if (m_progress == Progress::Bar && !allFollowedEnded())
        drawBar(true);
}

void TransferWatch::drawBar(bool force)
{
    // Forced drawing skips the interval, or the bar would stay missing after a printed line until
    // the next progress report.
    if (!force && m_sinceBar.isValid() && m_sinceBar.elapsed() < kBarIntervalMs)
        return;
    qint64 done = 0;
    qint64 total = 0;
    for (const File &file : m_files) {
        if (!file.followed)
            continue;
        done += file.done;
        total += file.size;
    }
    // No size has been reported yet, so there is no share to show.
    if (total == 0)
        return;
    double speed = 0;
    // An average since the first progress report: 3000000 further bytes in 2000 ms give 1500000
    // bytes per second.
    if (m_sinceProgress.isValid() && m_sinceProgress.elapsed() > 0)
        speed = double(done - m_doneAtFirstProgress) * 1000.0 / double(m_sinceProgress.elapsed());
    // The carriage return and the erase sequence overwrite the old bar in place. No newline
    // follows, so the flush is what brings it to the screen.
    out() << "\r\033[K" << progressBar(done, total, speed, anyPaused()) << Qt::flush;
    m_barShown = true;
    m_sinceBar.restart();
}

void TransferWatch::clearBar()
{
    // Without a bar on screen nothing is written, which keeps escape sequences out of output that
    // never had one.
    if (!m_barShown)
        return;
    out() << "\r\033[K" << Qt::flush;
    m_barShown = false;
}
