#pragma once

#include <QString>

// This device's id as the host's services know it: the "DeviceId" setting given to init when
// set, otherwise a random id made on first use and kept in a settings store of this library
// (organisation "meridel", application "tessara"), so it is stable across runs. Never a
// hardware serial.
class KDcInfoCDetail
{
public:
    static QString getHdid3();
};
