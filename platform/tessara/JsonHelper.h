#pragma once

#include <QString>
#include <QVariant>

#include <json/value.h>

#include <string>

// JSON text helpers of the host's utility library, on jsoncpp.
class JsonHelper
{
public:
    // Compact text; 64-bit integers stay integers.
    static QString jsonSerialize(const Json::Value &value);
    // The same text as UTF-8 bytes, for callers that send it on rather than show it.
    static std::string jsonSerializeUtf8(const Json::Value &value);
    // Text, number (64-bit stays 64-bit), boolean, list or map; defaultValue for null.
    static QVariant jsonValueToVariant(const Json::Value &value, const QVariant &defaultValue = QVariant());
};
