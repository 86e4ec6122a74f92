#include "platform/tessara/JsonHelper.h"

#include <QVariantList>
#include <QVariantMap>

#include <json/writer.h>

#include <memory>
#include <sstream>

namespace {

// Building a writer costs more than writing a small body with it, so each thread keeps one
// (a writer is not safe to share between threads) with the stream it writes into.
struct CompactWriter
{
    CompactWriter()
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        writer.reset(builder.newStreamWriter());
    }

    std::string write(const Json::Value &value)
    {
        stream.str(std::string());
        stream.clear();
        writer->write(value, &stream);
        return stream.str();
    }

    std::unique_ptr<Json::StreamWriter> writer;
    std::ostringstream stream;
};

} // namespace

std::string JsonHelper::jsonSerializeUtf8(const Json::Value &value)
{
    thread_local CompactWriter writer;
    return writer.write(value);
}

QString JsonHelper::jsonSerialize(const Json::Value &value)
{
    return QString::fromStdString(jsonSerializeUtf8(value));
}

QVariant JsonHelper::jsonValueToVariant(const Json::Value &value, const QVariant &defaultValue)
{
    switch (value.type()) {
    case Json::nullValue:
        return defaultValue;
    case Json::intValue:
        return QVariant(qlonglong(value.asInt64()));
    case Json::uintValue:
        return QVariant(qulonglong(value.asUInt64()));
    case Json::realValue:
        return QVariant(value.asDouble());
    case Json::stringValue:
        return QVariant(QString::fromStdString(value.asString()));
    case Json::booleanValue:
        return QVariant(value.asBool());
    case Json::arrayValue: {
        QVariantList list;
        for (const Json::Value &item : value)
            list.append(jsonValueToVariant(item, QVariant()));
        return list;
    }
    case Json::objectValue: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(QString::fromStdString(it.name()), jsonValueToVariant(*it, QVariant()));
        return map;
    }
    }
    return defaultValue;
}
