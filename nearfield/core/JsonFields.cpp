#include "nearfield/core/JsonFields_p.h"

namespace Nearfield {

JsonFields::JsonFields(const Json::Value &object)
    : m_object(object)
    , m_ok(object.isObject() || object.isNull())
{
}

const Json::Value *JsonFields::find(const QString &key) const
{
    if (!m_object.isObject())
        return nullptr;
    // The keys are short ASCII names: spelled out on the stack, not in a new QByteArray each.
    char ascii[64];
    const int length = key.size();
    if (length <= int(sizeof ascii)) {
        const QChar *text = key.constData();
        int i = 0;
        for (; i < length && text[i].unicode() < 0x80; ++i)
            ascii[i] = char(text[i].unicode());
        if (i == length)
            return m_object.find(ascii, ascii + length);
    }
    const QByteArray name = key.toUtf8();
    return m_object.find(name.constData(), name.constData() + name.size());
}

bool JsonFields::has(const QString &key) const
{
    return find(key) != nullptr;
}

const Json::Value &JsonFields::value(const QString &key) const
{
    static const Json::Value null;
    const Json::Value *member = find(key);
    return member ? *member : null;
}

const Json::Value *JsonFields::convertible(const QString &key, bool (*converts)(const Json::Value &))
{
    const Json::Value *member = find(key);
    if (!member || member->isNull())
        return nullptr;
    if (!converts(*member)) {
        m_ok = false;
        return nullptr;
    }
    return member;
}

QString JsonFields::string(const QString &key, const QString &fallback)
{
    const Json::Value *member = convertible(key, convertsToString);
    if (!member)
        return fallback;
    const std::string text = member->asString();
    return QString::fromUtf8(text.data(), int(text.size()));
}

qint32 JsonFields::int32(const QString &key, qint32 fallback)
{
    const Json::Value *member = convertible(key, convertsToInt32);
    return member ? member->asInt() : fallback;
}

qint64 JsonFields::int64(const QString &key, qint64 fallback)
{
    const Json::Value *member = convertible(key, convertsToInt64);
    return member ? qint64(member->asInt64()) : fallback;
}

bool JsonFields::convertsToString(const Json::Value &value)
{
    return value.isConvertibleTo(Json::stringValue);
}

bool JsonFields::convertsToInt32(const Json::Value &value)
{
    return value.isConvertibleTo(Json::intValue);
}

bool JsonFields::convertsToInt64(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
        return true;
    case Json::uintValue:
        return value.isInt64();
    case Json::realValue: {
        // 2^63 itself is out of range; compare against it exactly rather than against
        // the rounded double of the largest 64-bit integer.
        const double number = value.asDouble();
        return number >= -9223372036854775808.0 && number < 9223372036854775808.0;
    }
    default:
        return false;
    }
}

} // namespace Nearfield
