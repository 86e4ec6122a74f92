#include "platform/tessara/JsonHelper.h"

#include <QVariantList>
#include <QVariantMap>

#include <json/writer.h>

QString JsonHelper::jsonSerialize(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return QString::fromStdString(Json::writeString(builder, value));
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
