#include "nearfield/core/JsonObjectReader_p.h"

#include <json/value.h>

#include <cstring>

namespace Nearfield {

namespace {

class PlainReader
{
public:
    PlainReader(const char *begin, const char *end, int maxDepth)
        : m_p(begin)
        , m_end(end)
        , m_depthLeft(maxDepth)
    {
    }

    bool readRoot(Json::Value &root)
    {
        skipSpaces();
        if (m_p == m_end || *m_p != '{' || !readObject(root))
            return false;
        skipSpaces();
        return m_p == m_end;
    }

private:
    // The spaces jsoncpp skips between tokens.
    void skipSpaces()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // At the opening quote; the text up to the closing one, which has no escape.
    bool readString(const char **text, const char **textEnd)
    {
        const char *start = m_p + 1;
        const auto *quote = static_cast<const char *>(std::memchr(start, '"', size_t(m_end - start)));
        if (!quote || std::memchr(start, '\\', size_t(quote - start)))
            return false;
        *text = start;
        *textEnd = quote;
        m_p = quote + 1;
        return true;
    }

    bool readObject(Json::Value &object)
    {
        // Deeper than allowed: not read here; the caller's check refuses it.
        if (m_depthLeft-- <= 0)
            return false;
        const bool read = readMembers(object);
        ++m_depthLeft;
        return read;
    }

    bool readMembers(Json::Value &object)
    {
        ++m_p;
        object = Json::Value(Json::objectValue);
        skipSpaces();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            const char *key = nullptr;
            const char *keyEnd = nullptr;
            if (m_p == m_end || *m_p != '"' || !readString(&key, &keyEnd))
                return false;
            skipSpaces();
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            skipSpaces();
            // A repeated member takes the last value, as in jsoncpp.
            if (!readValue(*object.demand(key, keyEnd)))
                return false;
            skipSpaces();
            if (m_p == m_end)
                return false;
            if (*m_p == '}') {
                ++m_p;
                return true;
            }
            if (*m_p != ',')
                return false;
            ++m_p;
            skipSpaces();
        }
    }

    bool readValue(Json::Value &value)
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
            return readObject(value);
        case '"': {
            const char *text = nullptr;
            const char *textEnd = nullptr;
            if (!readString(&text, &textEnd))
                return false;
            value = Json::Value(text, textEnd);
            return true;
        }
        case 't':
            return readWord("true", Json::Value(true), value);
        case 'f':
            return readWord("false", Json::Value(false), value);
        case 'n':
            return readWord("null", Json::Value(), value);
        default:
            return readInteger(value);
        }
    }

    bool readWord(const char *word, Json::Value &&meaning, Json::Value &value)
    {
        const size_t length = std::strlen(word);
        if (size_t(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        value = std::move(meaning);
        return true;
    }

    // An integer of up to 18 digits, typed as jsoncpp types it: int up to INT_MAX and below
    // zero, unsigned above. Longer ones, fractions and exponents are jsoncpp's.
    bool readInteger(Json::Value &value)
    {
        const bool negative = *m_p == '-';
        const char *digits = negative ? m_p + 1 : m_p;
        const char *q = digits;
        Json::UInt64 number = 0;
        while (q != m_end && *q >= '0' && *q <= '9' && q - digits < 18) {
            number = number * 10 + Json::UInt64(*q - '0');
            ++q;
        }
        if (q == digits || (q != m_end && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E')))
            return false;
        m_p = q;
        if (negative)
            value = Json::Value(-Json::Int64(number));
        else if (number <= Json::UInt64(Json::Value::maxInt))
            value = Json::Value(Json::Int64(number));
        else
            value = Json::Value(number);
        return true;
    }

    const char *m_p;
    const char *m_end;
    int m_depthLeft;
};

} // namespace

bool readPlainJsonObject(const char *begin, const char *end, Json::Value *root, int maxDepth)
{
    Json::Value read;
    if (!root || !PlainReader(begin, end, maxDepth).readRoot(read))
        return false;
    root->swap(read);
    return true;
}

} // namespace Nearfield
