#pragma once

#include <nearfield/core/Device.h>

#include <QString>

// Values typed on the command line, checked before anything is started.

// Digits only, from min to max.
bool parseNumber(const QString &text, qint64 min, qint64 max, qint64 *value);

// HOST:PORT, with an IPv6 address in brackets ("[::1]:4464"); the host must be an address.
bool parseHostPort(const QString &text, Nearfield::Device *device, QString *problem);
