#include "nearfield/transfer/FileRequestReader.h"

#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/JsonFields_p.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

namespace {

// The members without which no download can be kept apart or resumed.
bool hasNeededMembers(const Json::Value &root)
{
    const JsonFields request(root);
    const Json::Value &record = request.value(Keys::FileInfo);
    if (!record.isObject())
        return false;
    const JsonFields fields(record);
    const auto present = [&fields](const QString &key) { return !fields.value(key).isNull(); };
    return present(Keys::FileId) && present(Keys::OwnerId) && present(Keys::FileLength)
           && (present(Keys::FileName) || present(Keys::FilePath));
}

} // namespace

qint64 FileRequestReader::storedSize(const QString &text)
{
    qint64 size = 0;
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (code < 0x20 || code == 0x7f || code >= 0x80)
            size += 6; // \uXXXX, the widest a writer may choose
        else if (code == '"' || code == '\\')
            size += 2;
        else
            size += 1;
    }
    return size;
}

TransferFileResult FileRequestReader::read(const QByteArray &body, FileDataImpl *data)
{
    if (!data)
        return FileComponentMissing;
    bool needed = false;
    bool read = false;
    const bool isJson = parseJson(body, [&](const Json::Value &root) {
        needed = hasNeededMembers(root);
        read = needed && data->fromJson(root);
    });
    if (!isJson || !needed || !read) {
        NF_LOG(QStringLiteral("file request unreadable, size = %1, json = %2, members = %3")
                   .arg(body.size())
                   .arg(isJson ? 1 : 0)
                   .arg(needed ? 1 : 0));
        return FilePeerInfoUnreadable;
    }
    const NearFileInfo record = data->getFileInfo();
    qint64 size = 0;
    for (const QString *text : {&record.ownerId, &record.fileId, &record.fileMD5, &record.filePath})
        size += storedSize(*text);
    size += storedSize(data->getEventData());
    if (size > maxStringBytes) {
        NF_LOG(QStringLiteral("file request strings too large, %1 bytes as stored").arg(size));
        return FilePeerInfoUnreadable;
    }
    return FileSuccess;
}

} // namespace Nearfield
