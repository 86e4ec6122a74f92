#pragma once

#include <QString>

// This device's id as the host's services know it: the id the host configured (the library
// hands it the "DeviceId" setting given to init) when set, otherwise a random id made on first
// use and kept in a settings store of this library (organisation "meridel", application
// "tessara"), so it is stable across runs. Never a hardware serial.
class KDcInfoCDetail
{
public:
    static QString getHdid3();
    // The host's configured id; empty leaves the stored one in use. Any thread.
    static void setConfiguredHdid3(const QString &id);
};
