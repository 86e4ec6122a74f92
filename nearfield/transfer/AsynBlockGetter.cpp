#include "nearfield/transfer/AsynBlockGetter.h"

#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QFile>

namespace Nearfield {

AsynBlockGetter::AsynBlockGetter(const std::weak_ptr<CommonSignalObject> &signalObject,
                                 const std::shared_ptr<QFile> &file, const NearFileInfo &fileInfo, qint64 length,
                                 const std::shared_ptr<BlockBufferPool> &buffers, const SourceStamp &stamp)
    : signalObject(signalObject)
    , file(file)
    , fileInfo(fileInfo)
    , length(length)
    , buffers(buffers)
    , stamp(stamp)
{
}

AsynBlockGetter::~AsynBlockGetter() = default;

void AsynBlockGetter::run()
{
    TransferFileResult result = FileSuccess;
    QByteArray block;
    if (!file || !file->isOpen()) {
        result = FileMissing;
    } else if (!file->seek(fileInfo.fileOffset)) {
        result = FileSeekFailed;
    } else if (length < 0 || length > BlockBufferPool::defaultBufferSize || !buffers) {
        result = FileShortRead;
    } else {
        QByteArray &buffer = buffers->acquire(length);
        qint64 got = 0;
        // A plain file can return less than asked before its end; only no progress is short.
        while (got < length) {
            const qint64 n = file->read(buffer.data() + got, length - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (got != length)
            result = FileShortRead;
        else
            result = stamp.checkAgainst(file->fileName());
        if (result == FileSuccess)
            block = buffer;
    }
    const std::shared_ptr<CommonSignalObject> target = signalObject.lock();
    if (result != FileSuccess)
        NF_LOG(QStringLiteral("get block faild result=%1").arg(int(result)));
    if (target)
        Q_EMIT target->streamReady(fileInfo, block, qlonglong(block.size()), result);
}

} // namespace Nearfield
