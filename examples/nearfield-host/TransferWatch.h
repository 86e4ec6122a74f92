#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <nearfield/core/FileTransferReply.h>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace Nearfield {
class NearFieldManager;
} // namespace Nearfield

// Follows file transfers through the manager's two file signals and prints them: every report
// but progress as one line; progress as a bar redrawn in place on a terminal, as a line at
// every tenth of the file otherwise, or not at all.
class TransferWatch : public QObject
{
    Q_OBJECT
public:
    enum class Progress { Lines, Bar, Silent };

    struct File
    {
        QString label;     // what the host asked for (the path of a send), or empty
        qint64 taskId = 0; // the send's id, 0 for transfers followed by owner id
        QString ownerId;
        bool sending = true;
        bool followed = false;
        bool ownerAnnounced = false;
        int status = -1;
        int result = -1;
        // The last report that was not progress: what a run that gives up says of the file.
        int lastStatus = -1;
        int lastResult = -1;
        qint64 done = 0;
        qint64 size = 0;
        qint64 lastTenth = -1;
        // The request reached the peer: a later result 8 is the peer's, not ours.
        bool requestSent = false;
        // Paused by either side: set by a pause (12, 5), kept through the peer's answer (11),
        // ended by a resume, progress or the end.
        bool paused = false;
        QString peer; // HOST:PORT of the last report
        QString path; // the file's path as the last report named it
        bool ended() const { return status == 8 || status == 10; }
    };

    // printOthers: print the reports of transfers nobody follows too (listen does).
    TransferWatch(Nearfield::NearFieldManager &manager, Progress progress, const QString &prefix, bool printOthers);
    ~TransferWatch() override;

    // A send, by the id sendFile answered.
    void followTask(qint64 taskId, const QString &label);
    // A transfer on either side, by its owner id (recovery takes up the first transfer's ids).
    void followOwner(const QString &ownerId);

    const std::vector<File> &files() const { return m_files; }
    bool allFollowedEnded() const;
    // Paused by either side: a pause may last as long as the host wants.
    bool anyPaused() const;
    qint64 msSinceLastReport() const { return m_sinceReport.elapsed(); }
    // Prints a line above the bar, which is drawn again after it.
    void printLine(const QString &line);

    // The first report of a followed transfer that carries its owner id.
    std::function<void(const File &file)> ownerKnown;
    // A followed transfer ended (status 8 or 10).
    std::function<void(const File &file)> ended;
    // How to take a failed transfer up again, "%1" the peer, "%2" the owner id: printed below
    // a failure that kept its records. Empty: no hint.
    QString continueHint;

private:
    void onReply(const Nearfield::FileTransferReply &reply, bool sending);
    File *find(const Nearfield::FileTransferReply &reply, bool sending);
    // The records by task id and by owner id, each list in the order of m_files: a report
    // finds its file without a walk over all of them, which made a send of many files slow
    // down with each file.
    void indexFile(size_t index);
    void indexOwner(size_t index);
    void reindex();
    // Counts the followed files that ended, as a report moves one in or out of the end.
    void noteEnd(const File &file, bool wasEnded);
    void drawBar(bool force);
    void clearBar();

    Progress m_progress;
    QString m_prefix;
    bool m_printOthers;
    std::vector<File> m_files;
    QHash<qint64, std::vector<size_t>> m_byTask;
    QHash<QString, std::vector<size_t>> m_byOwner;
    size_t m_followed = 0;
    size_t m_followedEnded = 0;
    // Replies nobody followed yet: the manager may report a send before sendFile has returned
    // its id. The last few only.
    std::deque<std::pair<Nearfield::FileTransferReply, bool>> m_unmatched;
    QElapsedTimer m_sinceReport;
    QElapsedTimer m_sinceBar;
    QElapsedTimer m_sinceProgress; // from the first progress, for the speed
    qint64 m_doneAtFirstProgress = 0;
    bool m_barShown = false;
};
