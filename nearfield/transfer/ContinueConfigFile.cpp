#include "nearfield/transfer/ContinueConfigFile.h"

#include "nearfield/core/JsonFields_p.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearfieldCodec_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldFormats_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldThread_p.h"
#include "nearfield/transfer/PendingRemovals.h"
#include "nearfield/transfer/RecordJobs.h"
#include "platform/tessara/JsonHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace Nearfield {

// Resume files hold paths and ids of the user's transfers: the directory is the owner's only.
bool ContinueConfigFile::makeConfigDir(const QString &dirPath)
{
    // Without a trailing separator, or the parent would be the directory itself.
    const QFileInfo dir(QDir::cleanPath(dirPath));
    if (dir.isDir()) {
#ifdef Q_OS_UNIX
        // One made before by someone else, or by an older build, may be open to all.
        if ((dir.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                  | QFile::WriteOther | QFile::ExeOther))
            && ::chmod(QFile::encodeName(dir.absoluteFilePath()).constData(), 0700) != 0)
            NF_LOG(QStringLiteral("config dir not made private, path = %1").arg(dir.absoluteFilePath()));
#endif
        return true;
    }
    const QString parent = dir.absolutePath();
    if (!QDir().mkpath(parent))
        return false;
#ifdef Q_OS_UNIX
    if (::mkdir(QFile::encodeName(dir.absoluteFilePath()).constData(), 0700) == 0)
        return true;
#else
    if (QDir().mkdir(dir.absoluteFilePath()))
        return true;
#endif
    // Another writer may have made it meanwhile.
    return QFileInfo(dirPath).isDir();
}

namespace {

// Lengths and offsets are stored as 64-bit numbers, so files above 2 GiB keep theirs. The
// associated data is left out when there is none, and recordFromJson() accepts a record without
// it.
Json::Value recordToJson(const NearFileInfo &info)
{
    Json::Value object(Json::objectValue);
    object[Keys::TaskId.toStdString()] = Json::Int64(info.taskId);
    object[Keys::OwnerId.toStdString()] = info.ownerId.toStdString();
    object[Keys::FileId.toStdString()] = info.fileId.toStdString();
    object[Keys::FileMD5.toStdString()] = info.fileMD5.toStdString();
    object[Keys::FilePath.toStdString()] = info.filePath.toStdString();
    object[Keys::FileLength.toStdString()] = Json::Int64(info.fileLength);
    object[Keys::FileOffset.toStdString()] = Json::Int64(info.fileOffset);
    object[Keys::CheckType.toStdString()] = info.checkType;
    if (!info.associateDatas.isEmpty()) {
        Json::Value datas(Json::objectValue);
        for (auto it = info.associateDatas.cbegin(); it != info.associateDatas.cend(); ++it)
            datas[it.key().toStdString()] = it.value().toStdString();
        object[Keys::AssociateDatas.toStdString()] = datas;
    }
    return object;
}

// False when the root is not a record; members of associateDatas that are no text are skipped.
bool recordFromJson(const Json::Value &root, NearFileInfo *info)
{
    if (!root.isObject())
        return false;
    // Filled as a copy, so a record that is refused halfway leaves the caller's info unchanged.
    NearFileInfo read = *info;
    if (!fileInfoFromJson(root, &read))
        return false;
    const Json::Value &datas = JsonFields(root).value(Keys::AssociateDatas);
    if (datas.isObject()) {
        for (auto it = datas.begin(); it != datas.end(); ++it) {
            if (it->isObject() || it->isArray() || !JsonFields::convertsToString(*it))
                continue;
            const QString name = QString::fromStdString(it.name());
            read.associateDatas.insert(name, JsonFields(datas).string(name));
        }
    }
    *info = read;
    return true;
}

// One line while no key is set, not one per transfer.
std::atomic_bool s_missingKeyLogged{false};

// Finding a key rearms the log line, so a key that is lost later is reported once more.
bool haveResumeFileKey()
{
    if (!NearDataCacheManager::instance()->resumeFileKey().isEmpty()) {
        s_missingKeyLogged.store(false);
        return true;
    }
    return false;
}

} // namespace

ContinueConfigFile::ContinueConfigFile(const QString &path, QObject *parent)
    : QObject(parent)
    , path(path)
{
}

// An unfinished write must not replace the previous record: its temporary file goes with it.
ContinueConfigFile::~ContinueConfigFile() = default;

namespace {

// Opens an existing record for reading without following a link, and only when it is a
// regular file: a link planted in the directory must not make us read, or later trust,
// another file.
std::shared_ptr<QFile> openRecordForReading(const QString &path, QIODevice::OpenMode mode)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {};
    }
    auto file = std::make_shared<QFile>(path);
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    return file;
#else
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return {};
    auto file = std::make_shared<QFile>(path);
    return file->open(mode) ? file : nullptr;
#endif
}

} // namespace

bool ContinueConfigFile::init(bool makePath, QIODevice::OpenMode mode)
{
    close(false);
    const bool write = (mode & QIODevice::WriteOnly) && !(mode & QIODevice::Append);
    bool opened = false;
    if (!path.isEmpty() && (!makePath || makeConfigDir(QFileInfo(path).path()))) {
        if (write) {
            // A new file of our own beside the record (made with O_EXCL, mode 0600), renamed
            // over it once complete: a link in its place is replaced, never written through.
            const QFileInfo target(path);
            auto temporary = std::make_shared<QTemporaryFile>(
                QStringLiteral("%1/.%2.XXXXXX").arg(target.absolutePath(), target.fileName()));
            temporary->setAutoRemove(true);
            opened = temporary->open();
            if (opened)
                file = temporary;
        } else if (!(mode & QIODevice::WriteOnly)) {
            file = openRecordForReading(path, mode);
            opened = bool(file);
        }
    }
    if (!opened) {
        NF_LOG(QStringLiteral("open config file failed path = %1 flag=%2 created=%3")
                   .arg(path)
                   .arg(int(mode))
                   .arg(makePath ? 1 : 0));
        return false;
    }
    writing = write;
    NF_LOG(QStringLiteral("created = %1, filepath = %2").arg(makePath ? 1 : 0).arg(path));
    return true;
}

bool ContinueConfigFile::writeFileInfo(const NearFileInfo &info)
{
    // The record is kept in memory even when writing it fails.
    fileInfo = info;
    return writeToDisk();
}

bool ContinueConfigFile::writeToDisk()
{
    if (!file || !writing || !file->isOpen()) {
        NF_LOG(QStringLiteral("file is null"));
        return false;
    }
    const QString key = NearDataCacheManager::instance()->resumeFileKey();
    if (key.isEmpty()) {
        NF_LOG(QStringLiteral("no resume file key, nothing written path = %1").arg(path));
        discardWrite();
        return false;
    }
    const QByteArray plain = JsonHelper::jsonSerialize(recordToJson(fileInfo)).toUtf8();
    QByteArray cipher;
    if (!aesEcbEncrypt(plain.constData(), plain.size(), key, &cipher) || cipher.isEmpty()) {
        NF_LOG(QStringLiteral("encrypt failed"));
        discardWrite();
        return false;
    }
    if (file->write(cipher) != cipher.size() || !file->flush() || !commitWrite()) {
        NF_LOG(QStringLiteral("write failed path = %1 error = %2").arg(path, file ? file->errorString() : QString()));
        discardWrite();
        return false;
    }
    return true;
}

bool ContinueConfigFile::commitWrite()
{
    auto *temporary = static_cast<QTemporaryFile *>(file.get());
#ifdef Q_OS_UNIX
    if (::fsync(temporary->handle()) != 0)
        return false;
#endif
    const QString written = temporary->fileName();
    temporary->close();
    // rename(2) replaces the directory entry: a link at the path is replaced, not followed.
    if (std::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    temporary->setAutoRemove(false);
    file.reset();
    writing = false;
    return true;
}

void ContinueConfigFile::discardWrite()
{
    // The temporary file goes with its object; the previous record stays as it was.
    file.reset();
    writing = false;
}

// Returns FileSuccess or the reason as a number. The held record changes only on success, so
// getFileInfo() still gives the previous one after a failure.
int ContinueConfigFile::parse()
{
    int result = FileSuccess;
    if (!file || writing || !file->isOpen()) {
        result = FileMissing;
    } else if (file->size() > maxFileBytes) {
        result = FileConfigUnreadable;
    } else {
        // Asks for one byte more than allowed: a file that grew after the size check then shows as
        // too large instead of being cut at the limit unnoticed.
        const QByteArray cipher = file->read(maxFileBytes + 1);
        const QString key = NearDataCacheManager::instance()->resumeFileKey();
        QByteArray plain;
        if (cipher.size() > maxFileBytes) {
            result = FileConfigUnreadable;
        } else if (key.isEmpty()) {
            NF_LOG(QStringLiteral("no resume file key, path = %1").arg(path));
            result = FileConfigDecryptFailed;
        } else if (!aesEcbDecrypt(cipher.constData(), cipher.size(), key, &plain)) {
            result = FileConfigDecryptFailed;
        } else {
            NearFileInfo read = fileInfo;
            bool isRecord = false;
            // Valid JSON is not enough: "[1]" is no object, so isRecord stays false and the result
            // is FileConfigParseFailed.
            const bool parsed = parseJson(plain, [&](const Json::Value &root) { isRecord = recordFromJson(root, &read); });
            if (!parsed || !isRecord)
                result = FileConfigParseFailed;
            else
                fileInfo = read;
        }
    }
    if (result != FileSuccess)
        NF_LOG(QStringLiteral("parse file error, code = %1").arg(result));
    return result;
}

// True says only that there was somewhere to copy to. Before a parse or write it hands out the
// default record, so check the result of parse() first.
bool ContinueConfigFile::getFileInfo(NearFileInfo *out) const
{
    if (!out)
        return false;
    *out = fileInfo;
    return true;
}

void ContinueConfigFile::close(bool remove)
{
    if (!file)
        return;
    NF_LOG(QStringLiteral("delete = %1, path = %2").arg(remove ? 1 : 0).arg(path));
    file.reset();
    writing = false;
    if (remove)
        QFile::remove(path);
}

bool ContinueConfigFile::postWrite(const std::shared_ptr<NearfieldThread> &worker, const QString &configDir,
                                   const QString &kind, const NearFileInfo &info, QString *path)
{
    const QString written = configPath(configDir, info.ownerId, kind);
    if (written.isEmpty()) {
        NF_LOG(QStringLiteral("no resume file path, ownerId = %1 kind = %2").arg(info.ownerId, kind));
        return false;
    }
    if (!postWritePath(worker, written, info))
        return false;
    if (path)
        *path = written;
    return true;
}

bool ContinueConfigFile::postWritePath(const std::shared_ptr<NearfieldThread> &worker, const QString &path,
                                       const NearFileInfo &info)
{
    if (path.isEmpty())
        return false;
    if (!haveResumeFileKey()) {
        if (!s_missingKeyLogged.exchange(true))
            NF_LOG(QStringLiteral("setting ResumeFileKey is not 32 hexadecimal characters: no resume files are written"));
        return false;
    }
    if (!worker || worker->isStopped()) {
        NF_LOG(QStringLiteral("no worker, resume file not written path = %1").arg(path));
        return false;
    }
    // Written anew: a removal still pending from an earlier transfer must not take it.
    PendingRemovals::instance()->forget(path);
    return RecordJobs::instance()->queueWrite(worker, path, info);
}

void ContinueConfigFile::writeNow(const QString &path, const NearFileInfo &info)
{
    ContinueConfigFile config(path);
    if (config.init(true, QIODevice::WriteOnly))
        config.writeFileInfo(info);
    config.close(false);
}

void ContinueConfigFile::postRemove(const std::shared_ptr<NearfieldThread> &worker, const QString &configDir,
                                    const QString &ownerId, const QString &kind)
{
    postRemovePath(worker, configPath(configDir, ownerId, kind));
}

namespace {

// An absolute path that cleaning leaves as it is: no empty, "." or ".." part, no trailing
// separator. Most directories are, and the path of every file's record is made from one.
bool isCleanAbsolutePath(const QString &path)
{
    if (path.size() < 2 || path.front() != QLatin1Char('/') || path.back() == QLatin1Char('/'))
        return false;
    QChar previous;
    for (const QChar c : path) {
        if (c == QLatin1Char('\\') || (previous == QLatin1Char('/') && (c == QLatin1Char('/') || c == QLatin1Char('.'))))
            return false;
        previous = c;
    }
    return true;
}

} // namespace

QString ContinueConfigFile::configPath(const QString &configDir, const QString &ownerId, const QString &kind)
{
    // "<dir>/config" and "<dir>/config/" name one directory, and so one resume file.
    const bool clean = configDir.isEmpty() || isCleanAbsolutePath(configDir);
    return getContinueConfigPath(clean ? configDir : QDir::cleanPath(configDir), ownerId, kind);
}

void ContinueConfigFile::postRemovePath(const std::shared_ptr<NearfieldThread> &worker, const QString &path)
{
    if (path.isEmpty())
        return;
    // Remembered until done: a removal that fails or never runs is tried again later.
    PendingRemovals *pending = PendingRemovals::instance();
    pending->remember(path, worker);
    if (!worker || worker->isStopped()) {
        pending->removeIfPending(path);
        return;
    }
    // A write of the path still waiting is dropped: the record never reaches the disk.
    if (!RecordJobs::instance()->queueRemove(worker, path))
        pending->removeIfPending(path);
}

void ContinueConfigFile::removeNow(const QString &path)
{
    if (path.isEmpty())
        return;
    RecordJobs::instance()->forget(path);
    // Straight away, without the pending list's lock, which the main thread takes for every
    // record it posts; only a removal that fails is left to the next chance.
#ifdef Q_OS_UNIX
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return;
#endif
    PendingRemovals *pending = PendingRemovals::instance();
    pending->remember(path);
    pending->removeIfPending(path);
}

} // namespace Nearfield
