#pragma once

#include <QString>

#include <json/value.h>

namespace Nearfield {

// Reads members of a peer's JSON object without ever throwing: jsoncpp throws when a member is
// asked for as a kind it cannot convert to (an object as a string, text as an integer, a member
// of an array). Conversions follow jsoncpp's own rules; a member of the wrong kind reads as its
// fallback and clears isOk. A null value reads as an object without members.
class JsonFields
{
public:
    explicit JsonFields(const Json::Value &object);

    bool isOk() const { return m_ok; }

    // Present, even when null.
    bool has(const QString &key) const;
    // The member itself, or a null value when absent.
    const Json::Value &value(const QString &key) const;

    // Absent and null members read as the fallback.
    QString string(const QString &key, const QString &fallback = QString());
    qint32 int32(const QString &key, qint32 fallback = 0);
    qint64 int64(const QString &key, qint64 fallback = 0);

    static bool convertsToString(const Json::Value &value);
    static bool convertsToInt32(const Json::Value &value);
    static bool convertsToInt64(const Json::Value &value);

private:
    const Json::Value *find(const QString &key) const;
    // The member when present, not null and convertible; clears isOk when it does not convert.
    const Json::Value *convertible(const QString &key, bool (*converts)(const Json::Value &));

    const Json::Value &m_object;
    bool m_ok;
};

} // namespace Nearfield
