#pragma once

#include "nearfield/core/NearFileInfo.h"

#include <QFileDevice>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <memory>

namespace Nearfield {

class NearfieldThread;

// One resume file: the record of a file in transfer as JSON, enciphered with AES-256-ECB under
// the "ResumeFileKey" setting, at "<configDir>/<ownerId>_<kind>.config". One object serves one
// operation (open, write or read, close) on one thread at a time.
//
// Writing goes to a new temporary file beside the record, renamed over it once complete, so a
// failed encryption, a missing key or a crash leaves the previous record (or no file), never an
// empty or half-written one, and a link in the record's place is replaced, never written
// through. Reading opens only a regular file and follows no link.
class ContinueConfigFile : public QObject
{
    Q_OBJECT
public:
    // A resume file far larger than any record is not ours; reading stops there.
    static constexpr qint64 maxFileBytes = 1024 * 1024;

    explicit ContinueConfigFile(const QString &path, QObject *parent = nullptr);
    ~ContinueConfigFile() override;

    // Write modes open the temporary file (with makePath, the missing directories are made
    // first, the configuration directory itself with mode 0700); read modes open the record
    // itself, refusing a link or anything but a regular file.
    bool init(bool makePath, QIODevice::OpenMode mode);
    // False when nothing was written (no open file, no key, encryption or disk failure).
    bool writeFileInfo(const NearFileInfo &info);
    bool writeToDisk();
    // A TransferFileResult: 0 read, 2 not decryptable (or no key), 3 not a record,
    // 8 no file open, 19 unreadable or too large. The record is unchanged unless 0.
    int parse();
    bool getFileInfo(NearFileInfo *out) const;
    // Releases the file; an unfinished write is discarded. With remove, deletes the path,
    // but only when a file was open.
    void close(bool remove);

    QString getPath() const { return path; }

    // The shared write procedure of the block reader and the block writer: opens, writes and
    // closes "<configDir>/<ownerId>_<kind>.config" on the worker, behind every task posted to
    // it before, or with the batch of record jobs already waiting there (RecordJobs). False,
    // with nothing posted, when there is no key (logged once until one is set), no valid path
    // or no running worker. The path written to goes to *path when one is given.
    static bool postWrite(const std::shared_ptr<NearfieldThread> &worker, const QString &configDir,
                          const QString &kind, const NearFileInfo &info, QString *path = nullptr);
    // The same for a path configPath answered, so a caller that keeps it finds it once.
    static bool postWritePath(const std::shared_ptr<NearfieldThread> &worker, const QString &path,
                              const NearFileInfo &info);
    // Deletes that resume file on the worker, after any write posted before (one that has not
    // run yet is dropped instead); inline when the worker has stopped, so a finished transfer
    // never leaves its record behind. One that fails or never runs stays pending
    // (PendingRemovals) until the next chance.
    static void postRemove(const std::shared_ptr<NearfieldThread> &worker, const QString &configDir,
                           const QString &ownerId, const QString &kind);
    // The same for a path postWrite answered.
    static void postRemovePath(const std::shared_ptr<NearfieldThread> &worker, const QString &path);
    // On the worker the record's jobs go to: writes the record, or deletes it with what still
    // waits for it there. The batches of RecordJobs and the writer's last block call them.
    static void writeNow(const QString &path, const NearFileInfo &info);
    static void removeNow(const QString &path);
    // Makes the configuration directory (mode 0700) and its missing parents; one that exists
    // already is made 0700.
    static bool makeConfigDir(const QString &dirPath);
    // The path postWrite writes to, the same for configDir with or without a trailing
    // separator; empty when there is none.
    static QString configPath(const QString &configDir, const QString &ownerId, const QString &kind);

private:
    // Moves the written temporary file over the record; false when it could not.
    bool commitWrite();
    void discardWrite();

    const QString path;
    std::shared_ptr<QFileDevice> file;
    bool writing = false;
    NearFileInfo fileInfo;
};

} // namespace Nearfield
