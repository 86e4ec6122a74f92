#pragma once

#include <QByteArray>
#include <QString>

namespace Nearfield {

// Writes one flat JSON object byte for byte as the library's jsoncpp writer does (compact,
// UTF-8 as it stands, control characters escaped), without building a Json::Value and its
// tree first: the bodies sent per file and per message are small and always of one shape.
// Members are added in the byte order of their keys, the order jsoncpp writes them in.
class JsonObjectWriter
{
public:
    JsonObjectWriter();

    JsonObjectWriter &add(const QString &key, qint64 value);
    JsonObjectWriter &add(const QString &key, const QString &text);
    JsonObjectWriter &addUtf8(const QString &key, const char *bytes, int size);
    // An object written by another JsonObjectWriter, as a member.
    JsonObjectWriter &addObject(const QString &key, const QByteArray &object);

    // The object, closed; the writer is done with it.
    QByteArray take();

private:
    void appendKey(const QString &key);
    void appendQuoted(const char *bytes, int size);

    QByteArray m_bytes;
    bool m_empty = true;
};

} // namespace Nearfield
