#include "nearfield/transfer/VersionMd5Caler.h"

#include <atomic>

namespace Nearfield {

namespace {

std::atomic_int s_bufferBytes{0};
std::atomic<qint64> s_budgetBytes{0};

// Adds `length` bytes from the file's current position through the buffer; false on a short
// or failed read.
bool hashRange(QFile &file, qint64 length, QByteArray &buffer, Md5Digest &hash)
{
    while (length > 0) {
        const qint64 want = qMin<qint64>(length, buffer.size());
        const qint64 got = file.read(buffer.data(), want);
        if (got <= 0)
            return false;
        hash.addData(buffer.constData(), std::size_t(got));
        length -= got;
    }
    return true;
}

} // namespace

void VersionMd5Caler::addBlock(const std::shared_ptr<QFile> &file, qint64, const QByteArray &bytes, bool last)
{
    addData(file, bytes, last);
}

void VersionMd5Caler::primeFromDisk(const std::shared_ptr<QFile> &, qint64)
{
}

bool VersionMd5Caler::takesBytes(qint64, qint64) const
{
    return true;
}

QString VersionMd5Caler::finalDigest(const Md5Digest &hash)
{
    if (digest.isEmpty())
        digest = hash.hex();
    return digest;
}

CalculateAllMd5::CalculateAllMd5(qint64 expectedSize, int bufferBytes, qint64 budgetBytes)
    : expectedSize(expectedSize)
    , bufferBytes(qMax(1, bufferBytes))
    , budgetBytes(qMax<qint64>(1, budgetBytes))
{
}

void CalculateAllMd5::calculate(const std::shared_ptr<QFile> &file)
{
    if (failed)
        return;
    if (!file || !file->isOpen()) {
        failed = true;
        return;
    }
    qint64 budget = budgetBytes;
    while (processed < file->size()) {
        if (buffer.isEmpty())
            buffer.resize(bufferBytes);
        const qint64 got = file->read(buffer.data(), buffer.size());
        if (got <= 0) {
            failed = true;
            return;
        }
        hash.addData(buffer.constData(), std::size_t(got));
        processed += got;
        budget -= got;
        if (budget <= 0)
            return;
    }
}

void CalculateAllMd5::addData(const std::shared_ptr<QFile> &, const QByteArray &bytes, bool)
{
    hash.addData(bytes);
    processed += bytes.size();
}

void CalculateAllMd5::addBlock(const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last)
{
    if (!outOfOrder && offset == processed)
        addData(file, bytes, last);
    else
        outOfOrder = true;
    if (last && outOfOrder)
        hashFromDisk(file);
}

void CalculateAllMd5::hashFromDisk(const std::shared_ptr<QFile> &file)
{
    hash.reset();
    processed = 0;
    if (!file || !file->isOpen()) {
        failed = true;
        return;
    }
    const qint64 position = file->pos();
    if (buffer.isEmpty())
        buffer.resize(bufferBytes);
    const qint64 size = file->size();
    if (!file->seek(0) || !hashRange(*file, size, buffer, hash))
        failed = true;
    else
        processed = size;
    file->seek(position);
}

void CalculateAllMd5::primeFromDisk(const std::shared_ptr<QFile> &file, qint64 bytes)
{
    if (failed || outOfOrder || processed != 0 || bytes <= 0)
        return;
    if (!file || !file->isOpen() || bytes > file->size()) {
        failed = true;
        return;
    }
    const qint64 position = file->pos();
    if (buffer.isEmpty())
        buffer.resize(bufferBytes);
    if (!file->seek(0) || !hashRange(*file, bytes, buffer, hash))
        failed = true;
    else
        processed = bytes;
    file->seek(position);
}

QString CalculateAllMd5::getMd5()
{
    return isFinished() ? finalDigest(hash) : QString();
}

CaculatePartMd5::CaculatePartMd5(qint64 expectedSize)
    : expectedSize(expectedSize)
{
}

void CaculatePartMd5::calculate(const std::shared_ptr<QFile> &file)
{
    if (!file || !file->isOpen() || file->size() != expectedSize) {
        failed = true;
        return;
    }
    processed = expectedSize;
    calculatePart(file);
}

void CaculatePartMd5::addData(const std::shared_ptr<QFile> &file, const QByteArray &, bool last)
{
    if (!last)
        return;
    if (!file || !file->isOpen()) {
        failed = true;
        return;
    }
    processed = expectedSize;
    calculatePart(file);
}

qint64 CaculatePartMd5::nextNeeded() const
{
    // The first and the last part of a larger file, the whole of a smaller one.
    if (expectedSize <= Sizes::PartialDigestWholeFileBytes || next < partBytes)
        return next;
    return qMax(next, expectedSize - partBytes);
}

bool CaculatePartMd5::takesBytes(qint64 offset, qint64 length) const
{
    if (expectedSize <= Sizes::PartialDigestWholeFileBytes)
        return true;
    return offset < partBytes || offset + length > expectedSize - partBytes;
}

void CaculatePartMd5::addBlock(const std::shared_ptr<QFile> &file, qint64 offset, const QByteArray &bytes, bool last)
{
    const qint64 end = offset + bytes.size();
    for (qint64 want = nextNeeded(); fromBlocks && want < expectedSize && want < end; want = nextNeeded()) {
        if (want < offset) {
            fromBlocks = false;
            break;
        }
        const bool inFirst = expectedSize > Sizes::PartialDigestWholeFileBytes && want < partBytes;
        const qint64 stop = inFirst ? qMin(end, partBytes) : end;
        hash.addData(bytes.constData() + (want - offset), std::size_t(stop - want));
        taken += stop - want;
        next = stop;
    }
    if (!last)
        return;
    if (fromBlocks && nextNeeded() >= expectedSize) {
        processed = expectedSize;
        return;
    }
    addData(file, bytes, last);
}

void CaculatePartMd5::calculatePart(const std::shared_ptr<QFile> &file)
{
    hash.reset();
    digest.clear();
    const qint64 position = file->pos();
    const qint64 size = file->size();
    QByteArray buffer(int(qMin<qint64>(qMax<qint64>(size, 1), readBufferBytes)), Qt::Uninitialized);
    bool ok = file->seek(0);
    if (size > Sizes::PartialDigestWholeFileBytes) {
        ok = ok && hashRange(*file, partBytes, buffer, hash);
        ok = ok && file->seek(size - partBytes) && hashRange(*file, partBytes, buffer, hash);
    } else {
        ok = ok && hashRange(*file, size, buffer, hash);
    }
    if (!ok)
        failed = true;
    file->seek(position);
}

QString CaculatePartMd5::getMd5()
{
    return isFinished() ? finalDigest(hash) : QString();
}

std::shared_ptr<VersionMd5Caler> createMd5Caler(int checkType, qint64 fileSize)
{
    if (checkType == 1)
        return std::make_shared<CaculatePartMd5>(fileSize);
    const int bufferBytes = s_bufferBytes.load();
    const qint64 budgetBytes = s_budgetBytes.load();
    return std::make_shared<CalculateAllMd5>(fileSize, bufferBytes > 0 ? bufferBytes : CalculateAllMd5::defaultBufferBytes,
                                             budgetBytes > 0 ? budgetBytes : CalculateAllMd5::defaultBudgetBytes);
}

namespace testing {
void setWholeDigestStep(int bufferBytes, qint64 budgetBytes)
{
    s_bufferBytes.store(bufferBytes);
    s_budgetBytes.store(budgetBytes);
}
} // namespace testing

} // namespace Nearfield
