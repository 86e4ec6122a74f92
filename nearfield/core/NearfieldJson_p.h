#pragma once

#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <json/value.h>

#include <functional>

namespace Nearfield {

using JsonVisitor = std::function<void(const Json::Value &root)>;

constexpr int kMaxJsonDepth = Counts::JsonDepth;

// Parses the bytes up to the first zero byte and hands the root to the visitor. False when the
// text is not JSON, is nested too deeply, or the parser or the visitor throws; the visitor is
// called only for a document that parsed.
bool parseJson(const QByteArray &bytes, const JsonVisitor &visitor);
// Compact UTF-8 text of the value, as the host's serializer writes it.
QByteArray jsonBytes(const Json::Value &value);

QByteArray buildAckJson(const AckInfo &ack, const NearFileInfo *fileInfo = nullptr);
bool parseAckJson(const QByteArray &bytes, AckInfo *ack);

QByteArray buildAuthJson(const AuthInfo &auth);
bool parseAuthJson(const QByteArray &bytes, AuthInfo *auth);

// {"ownerId", "fileId", "fileMD5", "fileName", "fileLength", "fileOffset", "checkType"}.
void fileInfoToJson(Json::Value &object, const NearFileInfo &info);
// The same members as compact text, as jsonBytes would write them.
QByteArray fileInfoJsonBytes(const NearFileInfo &info);
// False, leaving the record as it was, when the target is null, the value is neither an object
// nor null, or a member has a kind that does not convert.
bool fileInfoFromJson(const Json::Value &value, NearFileInfo *info);
bool parseFileInfoJson(const QByteArray &bytes, NearFileInfo *info);

bool parseVariantMapJson(const QByteArray &bytes, QVariantMap *map);
void jsonObjectToVariantMap(const Json::Value &value, QVariantMap &map);

} // namespace Nearfield
