#include "nearfield/core/NearFileInfo_p.h"

namespace Nearfield {

void registerNearFileInfoMetaType()
{
    qRegisterMetaType<NearFileInfo>("NearFileInfo");
    qRegisterMetaType<NearFileInfo>("Nearfield::NearFileInfo");
}

} // namespace Nearfield
