#include "nearfield/core/NearfieldJson_p.h"

#include "nearfield/core/JsonFields_p.h"
#include "nearfield/core/JsonObjectReader_p.h"
#include "nearfield/core/JsonObjectWriter_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "platform/tessara/JsonHelper.h"

#include <QFileInfo>

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <string>

namespace Nearfield {

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// The closing quote of a string whose text starts at p, or end when it is not closed. Searched
// with memchr rather than byte by byte: a message body is mostly one long string.
const char *endOfString(const char *p, const char *end)
{
    const char *quote = nullptr;
    for (;;) {
        if (!quote || quote < p) {
            quote = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
            if (!quote)
                return end;
        }
        const char *escape = static_cast<const char *>(std::memchr(p, '\\', size_t(quote - p)));
        if (!escape)
            return quote;
        // The escaped character never ends the string, a quote included.
        if (end - escape <= 2)
            return end;
        p = escape + 2;
    }
}

// Where the text ends: at the first zero byte, as a C string would, and never beyond the array,
// since one that borrows its bytes has no terminating zero.
const char *endOfText(const char *begin, const char *end)
{
    if (const void *zero = std::memchr(begin, '\0', size_t(end - begin)))
        return static_cast<const char *>(zero);
    return end;
}

// Whether the text's arrays and objects nest deeper than the limit outside strings, so that a
// hostile document is refused before the recursive parser sees it: end, or null when it nests
// too deeply.
const char *endOfShallowText(const char *begin, const char *end, int limit)
{
    int depth = 0;
    for (const char *p = begin; p != end; ++p) {
        const char c = *p;
        if (c == '"') {
            p = endOfString(p + 1, end);
            if (p == end)
                return end;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return nullptr;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return end;
}

// A literal at p, taken when it is there.
bool takeLiteral(const char *&p, const char *end, const char *text, size_t length)
{
    if (size_t(end - p) < length || std::memcmp(p, text, length) != 0)
        return false;
    p += length;
    return true;
}

// An integer of up to 9 digits at p, which always fits 32 bits, read as the tree reads it.
bool takeSmallInteger(const char *&p, const char *end, qint32 *value)
{
    const bool negative = p != end && *p == '-';
    const char *digits = negative ? p + 1 : p;
    const char *q = digits;
    qint32 number = 0;
    while (q != end && *q >= '0' && *q <= '9' && q - digits < 9) {
        number = number * 10 + (*q - '0');
        ++q;
    }
    if (q == digits || (q != end && *q >= '0' && *q <= '9'))
        return false;
    *value = negative ? -number : number;
    p = q;
    return true;
}

// An acknowledgement as this library writes it, {"code":N,"error":N,"msg":"TEXT","ver":N}
// with no escape and no zero byte in TEXT and nothing around it, read straight into its fields:
// the same values the tree gives, without building one for every block's acknowledgement.
// False for any other text, which goes the general way.
bool readOwnAck(const QByteArray &bytes, AckInfo *ack)
{
    const char *p = bytes.constData();
    const char *end = p + bytes.size();
    AckInfo read;
    if (!takeLiteral(p, end, "{\"code\":", 8) || !takeSmallInteger(p, end, &read.code)
        || !takeLiteral(p, end, ",\"error\":", 9) || !takeSmallInteger(p, end, &read.error)
        || !takeLiteral(p, end, ",\"msg\":\"", 8))
        return false;
    const auto *quote = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
    if (!quote || std::memchr(p, '\\', size_t(quote - p)) || std::memchr(p, '\0', size_t(quote - p)))
        return false;
    const char *text = p;
    p = quote + 1;
    if (!takeLiteral(p, end, ",\"ver\":", 7) || !takeSmallInteger(p, end, &read.ver) || !takeLiteral(p, end, "}", 1)
        || p != end)
        return false;
    read.msg = QString::fromUtf8(text, int(quote - text));
    *ack = read;
    return true;
}

} // namespace

bool parseJson(const QByteArray &bytes, const JsonVisitor &visitor)
{
    const char *begin = bytes.constData();
    const char *end = endOfText(begin, begin + bytes.size());
    try {
        Json::Value root;
        // The plain reader bounds its own nesting; jsoncpp's recursion is bounded by the
        // look over the text first, a second pass over every byte that only its texts need.
        if (!readPlainJsonObject(begin, end, &root, kMaxJsonDepth)) {
            if (!endOfShallowText(begin, end, kMaxJsonDepth))
                return false;
            Json::Reader reader;
            if (!reader.parse(begin, end, root, true))
                return false;
        }
        if (visitor)
            visitor(root);
        return true;
    } catch (...) {
        return false;
    }
}

QByteArray jsonBytes(const Json::Value &value)
{
    const std::string text = JsonHelper::jsonSerializeUtf8(value);
    return QByteArray(text.data(), int(text.size()));
}

QByteArray buildAckJson(const AckInfo &ack, const NearFileInfo *fileInfo)
{
    JsonObjectWriter writer;
    writer.add(Keys::Code, ack.code).add(Keys::Error, ack.error);
    if (fileInfo) {
        const QByteArray record = fileInfoJsonBytes(*fileInfo);
        writer.addUtf8(Keys::Msg, record.constData(), record.size());
    } else {
        writer.add(Keys::Msg, ack.msg);
    }
    return writer.add(Keys::Ver, ack.ver).take();
}

bool parseAckJson(const QByteArray &bytes, AckInfo *ack)
{
    if (!ack)
        return false;
    if (readOwnAck(bytes, ack))
        return true;
    AckInfo read = *ack;
    bool kindsOk = false;
    const bool parsed = parseJson(bytes, [&](const Json::Value &root) {
        JsonFields fields(root);
        read.ver = fields.int32(Keys::Ver);
        read.code = fields.int32(Keys::Code);
        read.msg = fields.string(Keys::Msg);
        if (fields.has(Keys::Error))
            read.error = fields.int32(Keys::Error);
        else
            read.error = read.code == 1 ? AckGenericError : AckSuccess;
        kindsOk = fields.isOk();
    });
    if (!parsed || !kindsOk)
        return false;
    *ack = read;
    return true;
}

QByteArray buildAuthJson(const AuthInfo &auth)
{
    Json::Value inner(Json::objectValue);
    inner[utf8(Keys::Token)] = utf8(auth.token);
    inner[utf8(Keys::VerifyType)] = auth.verifyType;
    if (auth.hasResult) {
        Json::Value result(Json::objectValue);
        result[utf8(Keys::Code)] = auth.resultCode;
        inner[utf8(Keys::Result)] = result;
    }
    Json::Value outer(Json::objectValue);
    // Peers expect the inner text exactly as the compact writer lays it out, line feed included.
    const std::string innerText = Json::FastWriter().write(inner);
    if (!innerText.empty())
        outer[utf8(Keys::EventData)] = innerText;
    return jsonBytes(outer);
}

bool parseAuthJson(const QByteArray &bytes, AuthInfo *auth)
{
    if (!auth)
        return false;
    QString eventData;
    bool kindsOk = false;
    const bool outerParsed = parseJson(bytes, [&](const Json::Value &root) {
        JsonFields fields(root);
        eventData = fields.string(Keys::EventData);
        kindsOk = fields.isOk();
    });
    if (!outerParsed || !kindsOk || eventData.isEmpty())
        return false;

    AuthInfo read = *auth;
    kindsOk = false;
    const bool innerParsed = parseJson(eventData.toUtf8(), [&](const Json::Value &root) {
        JsonFields fields(root);
        read.token = fields.string(Keys::Token);
        read.verifyType = fields.int32(Keys::VerifyType);
        const Json::Value &result = fields.value(Keys::Result);
        read.hasResult = !result.isNull();
        bool resultOk = true;
        if (read.hasResult) {
            JsonFields resultFields(result);
            read.resultCode = resultFields.int32(Keys::Code);
            resultOk = resultFields.isOk();
        }
        kindsOk = fields.isOk() && resultOk;
    });
    if (!innerParsed || !kindsOk)
        return false;
    *auth = read;
    return true;
}

void fileInfoToJson(Json::Value &object, const NearFileInfo &info)
{
    if (!object.isObject())
        object = Json::Value(Json::objectValue);
    object[utf8(Keys::OwnerId)] = utf8(info.ownerId);
    object[utf8(Keys::FileId)] = utf8(info.fileId);
    object[utf8(Keys::FileMD5)] = utf8(info.fileMD5);
    // Only the name travels; the sender's directories are none of the peer's business.
    object[utf8(Keys::FileName)] = utf8(QFileInfo(info.filePath).fileName());
    object[utf8(Keys::FileLength)] = Json::Int64(info.fileLength);
    object[utf8(Keys::FileOffset)] = Json::Int64(info.fileOffset);
    object[utf8(Keys::CheckType)] = info.checkType;
}

QByteArray fileInfoJsonBytes(const NearFileInfo &info)
{
    JsonObjectWriter writer;
    writer.add(Keys::CheckType, info.checkType)
        .add(Keys::FileId, info.fileId)
        .add(Keys::FileLength, info.fileLength)
        .add(Keys::FileMD5, info.fileMD5)
        .add(Keys::FileName, QFileInfo(info.filePath).fileName())
        .add(Keys::FileOffset, info.fileOffset)
        .add(Keys::OwnerId, info.ownerId);
    return writer.take();
}

bool fileInfoFromJson(const Json::Value &value, NearFileInfo *info)
{
    if (!info)
        return false;
    JsonFields fields(value);
    NearFileInfo read = *info;
    read.ownerId = fields.string(Keys::OwnerId);
    read.fileId = fields.string(Keys::FileId);
    read.fileMD5 = fields.string(Keys::FileMD5);
    read.fileLength = fields.int64(Keys::FileLength);
    read.filePath = fields.string(Keys::FileName);
    if (read.filePath.isEmpty())
        read.filePath = fields.string(Keys::FilePath);
    // Absent reads as 0, not as the record's default of 1.
    read.checkType = fields.int32(Keys::CheckType, 0);
    if (fields.has(Keys::TaskId))
        read.taskId = fields.int64(Keys::TaskId);
    read.fileOffset = fields.int64(Keys::FileOffset);
    if (!fields.isOk())
        return false;
    *info = read;
    return true;
}

bool parseFileInfoJson(const QByteArray &bytes, NearFileInfo *info)
{
    if (!info)
        return false;
    bool read = false;
    const bool parsed = parseJson(bytes, [&](const Json::Value &root) { read = fileInfoFromJson(root, info); });
    return parsed && read;
}

bool parseVariantMapJson(const QByteArray &bytes, QVariantMap *map)
{
    if (!map)
        return false;
    bool isObject = false;
    const bool parsed = parseJson(bytes, [&](const Json::Value &root) {
        isObject = root.isObject() || root.isNull();
        jsonObjectToVariantMap(root, *map);
        const Json::Value &data = JsonFields(root).value(Keys::Data);
        if (data.isObject())
            jsonObjectToVariantMap(data, *map);
    });
    return parsed && isObject;
}

void jsonObjectToVariantMap(const Json::Value &value, QVariantMap &map)
{
    if (!value.isObject())
        return;
    for (auto it = value.begin(); it != value.end(); ++it)
        map.insert(QString::fromStdString(it.name()), JsonHelper::jsonValueToVariant(*it, QVariant()));
}

} // namespace Nearfield
