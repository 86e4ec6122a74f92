#include "nearfield/core/CallBackObject_p.h"

namespace Nearfield {

CallBackObject::CallBackObject()
{
    // Its signals are emitted on workers before anything else may have registered the names.
    qRegisterMetaType<NearFileInfo>("NearFileInfo");
    qRegisterMetaType<TransferFileResult>("TransferFileResult");
}

} // namespace Nearfield
