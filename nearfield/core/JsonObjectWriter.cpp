#include "nearfield/core/JsonObjectWriter_p.h"

#include <algorithm>
#include <charconv>

namespace Nearfield {

namespace {

// A request's record and its headers fit without a second allocation.
constexpr int kReservedBytes = 256;

} // namespace

JsonObjectWriter::JsonObjectWriter()
{
    m_bytes.reserve(kReservedBytes);
    m_bytes.append('{');
}

JsonObjectWriter &JsonObjectWriter::add(const QString &key, qint64 value)
{
    appendKey(key);
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    m_bytes.append(digits, int(written.ptr - digits));
    return *this;
}

JsonObjectWriter &JsonObjectWriter::add(const QString &key, const QString &text)
{
    // Ids, digests and most names are plain ASCII: written as they are, without a UTF-8 copy.
    const QChar *begin = text.constData();
    const QChar *end = begin + text.size();
    const auto plain = [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x80 && c != QLatin1Char('"') && c != QLatin1Char('\\');
    };
    if (std::all_of(begin, end, plain)) {
        appendKey(key);
        const int at = m_bytes.size();
        m_bytes.resize(at + text.size() + 2);
        char *out = m_bytes.data() + at;
        *out++ = '"';
        for (const QChar *c = begin; c != end; ++c)
            *out++ = char(c->unicode());
        *out = '"';
        return *this;
    }
    const QByteArray utf8 = text.toUtf8();
    return addUtf8(key, utf8.constData(), utf8.size());
}

JsonObjectWriter &JsonObjectWriter::addUtf8(const QString &key, const char *bytes, int size)
{
    appendKey(key);
    appendQuoted(bytes, size);
    return *this;
}

JsonObjectWriter &JsonObjectWriter::addObject(const QString &key, const QByteArray &object)
{
    appendKey(key);
    m_bytes.append(object);
    return *this;
}

QByteArray JsonObjectWriter::take()
{
    m_bytes.append('}');
    return std::move(m_bytes);
}

void JsonObjectWriter::appendKey(const QString &key)
{
    if (!m_empty)
        m_bytes.append(',');
    m_empty = false;
    // The keys are the library's own, plain ASCII.
    m_bytes.append('"');
    for (const QChar c : key)
        m_bytes.append(char(c.unicode()));
    m_bytes.append("\":", 2);
}

void JsonObjectWriter::appendQuoted(const char *bytes, int size)
{
    static const char hex[] = "0123456789abcdef";
    m_bytes.append('"');
    const char *run = bytes;
    const char *end = bytes + size;
    for (const char *p = bytes; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        m_bytes.append(run, int(p - run));
        run = p + 1;
        switch (c) {
        case '"':
            m_bytes.append("\\\"", 2);
            break;
        case '\\':
            m_bytes.append("\\\\", 2);
            break;
        case '\b':
            m_bytes.append("\\b", 2);
            break;
        case '\f':
            m_bytes.append("\\f", 2);
            break;
        case '\n':
            m_bytes.append("\\n", 2);
            break;
        case '\r':
            m_bytes.append("\\r", 2);
            break;
        case '\t':
            m_bytes.append("\\t", 2);
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            m_bytes.append(escaped, int(sizeof escaped));
            break;
        }
        }
    }
    m_bytes.append(run, int(end - run));
    m_bytes.append('"');
}

} // namespace Nearfield
