#pragma once

#include <QString>

namespace Nearfield {

// Path of a resume file: "<configDir>/<ownerId>_<kind>.config" in native separators. The
// owner id comes from peers, so every character outside [A-Za-z0-9._-] of it (and of the
// kind) is percent-encoded from its UTF-8 bytes, and the file always lies directly in
// configDir. Ids this library makes (signed decimals) keep their plain names. Empty when
// configDir, the owner id or the kind is empty, or the owner id is made only of dots.
QString getContinueConfigPath(const QString &configDir, const QString &ownerId, const QString &kind);

// Channel key "<ip>_<port>".
QString makeIpPortKey(const QString &ip, int port);
// Protocol handler key "nearfiled=<header type>".
QString makeHandlerKey(int type);

// Equal ignoring case, or the same address once an IPv4-mapped IPv6 address counts as its
// IPv4 address. Texts that are not addresses are the same IP only when equal.
bool isSameIp(const QString &first, const QString &second);
// One text per address, whatever form it came in (IPv4-mapped as IPv4); an unparsable text
// as it stands, trimmed.
QString normalisedAddress(const QString &ip);

// Empty but not null: the default message of an acknowledgement.
QString emptyString();

} // namespace Nearfield
