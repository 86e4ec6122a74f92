#pragma once

#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/Md5Digest.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

namespace Nearfield {

// A file's digest by its check type: whole-file MD5, or for check type 1 the MD5 of the first
// and last 512000 bytes of a file above 1024000 bytes (the whole file otherwise). Used on one
// worker thread at a time.
class VersionMd5Caler
{
public:
    VersionMd5Caler() = default;
    virtual ~VersionMd5Caler() = default;

    VersionMd5Caler(const VersionMd5Caler &) = delete;
    VersionMd5Caler &operator=(const VersionMd5Caler &) = delete;

    // One step of the digest from the open file, continuing at its current position.
    virtual void calculate(const std::shared_ptr<QFile> &file) = 0;
    // Feeds a block that was just written at the file's running end.
    virtual void addData(const std::shared_ptr<QFile> &file, const QByteArray &bytes, bool last) = 0;
    // Feeds a block written at offset; a digest that needs the bytes in order and did not get
    // them so hashes the file from disk at the last block instead.
    virtual void addBlock(const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last);
    // A continued download: takes in the first bytes already on disk, so that the blocks that
    // follow from there continue the running digest.
    virtual void primeFromDisk(const std::shared_ptr<QFile> &file, qint64 bytes);
    // Whether any of the bytes [offset, offset + length) go into the digest. It depends on the
    // expected size alone, so any thread may ask while another feeds the digest.
    virtual bool takesBytes(qint64 offset, qint64 length) const;
    virtual bool isFinished() const = 0;
    // 32 lower-case hexadecimal characters; empty until finished.
    virtual QString getMd5() = 0;

    // The calculation can make no progress: a read failed or came back short, or the file's
    // size is no longer the expected one.
    bool isFailed() const { return failed; }

protected:
    QString finalDigest(const Md5Digest &hash);

    bool failed = false;
    QString digest;
};

class CalculateAllMd5 : public VersionMd5Caler
{
public:
    static constexpr int defaultBufferBytes = int(Sizes::DigestReadBufferBytes);
    // About 200 MiB per step, so that other jobs of the worker run between the steps.
    static constexpr qint64 defaultBudgetBytes = 209715200;

    explicit CalculateAllMd5(qint64 expectedSize, int bufferBytes = defaultBufferBytes,
                             qint64 budgetBytes = defaultBudgetBytes);

    void calculate(const std::shared_ptr<QFile> &file) override;
    void addData(const std::shared_ptr<QFile> &file, const QByteArray &bytes, bool last) override;
    void addBlock(const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last) override;
    void primeFromDisk(const std::shared_ptr<QFile> &file, qint64 bytes) override;
    bool isFinished() const override { return !failed && processed == expectedSize; }
    QString getMd5() override;

    qint64 processedBytes() const { return processed; }
    // Whether the read buffer was made; it is only once reading starts.
    bool hasBuffer() const { return !buffer.isEmpty(); }

private:
    // Hashes the whole file from disk, leaving its position as it was.
    void hashFromDisk(const std::shared_ptr<QFile> &file);

    const qint64 expectedSize;
    const int bufferBytes;
    const qint64 budgetBytes;
    qint64 processed = 0;
    // Set once a block came at another offset than the running end.
    bool outOfOrder = false;
    QByteArray buffer;
    Md5Digest hash;
};

class CaculatePartMd5 : public VersionMd5Caler
{
public:
    static constexpr qint64 partBytes = Sizes::PartialDigestPartBytes;
    // Reads from disk go through a buffer this large: several digests run at once, each on a
    // worker of its own, and a part-sized buffer per worker stays held by its allocator.
    static constexpr qint64 readBufferBytes = 131072;

    explicit CaculatePartMd5(qint64 expectedSize);

    void calculate(const std::shared_ptr<QFile> &file) override;
    void addData(const std::shared_ptr<QFile> &file, const QByteArray &bytes, bool last) override;
    // Takes the digest's bytes from the blocks as they come in order, so the last block adds
    // only its own; a block that skips bytes the digest needs makes it read both parts from
    // disk at the last block, as addData does.
    void addBlock(const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last) override;
    // Only the bytes of its two parts, of a file larger than both.
    bool takesBytes(qint64 offset, qint64 length) const override;
    bool isFinished() const override { return !failed && processed == expectedSize; }
    QString getMd5() override;
    // Bytes of the digest taken from blocks so far.
    qint64 takenFromBlocks() const { return taken; }

private:
    void calculatePart(const std::shared_ptr<QFile> &file);
    // The next byte of the file the running digest needs; expectedSize once it has them all.
    qint64 nextNeeded() const;

    const qint64 expectedSize;
    qint64 processed = 0;
    qint64 next = 0;
    qint64 taken = 0;
    bool fromBlocks = true;
    Md5Digest hash;
};

// A partial digest for check type 1, a whole-file digest for every other value.
std::shared_ptr<VersionMd5Caler> createMd5Caler(int checkType, qint64 fileSize);

namespace testing {
// Whole-file digests made after this read in buffers of bufferBytes and give up the worker
// after budgetBytes per step; (0, 0) restores the defaults.
void setWholeDigestStep(int bufferBytes, qint64 budgetBytes);
} // namespace testing

} // namespace Nearfield
