// A host project that knows the library only through its installed package.
#include <nearfield/core/IAuthHandlerDelegate.h>
#include <nearfield/core/NearFieldManager>
#include <nearfield/core/NearfieldHandlerManager.h>

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Nearfield::NearFieldManager manager;
    manager.init({});
    Nearfield::MessageData data;
    data.setEventData(QStringLiteral("hello"));
    const bool ok = manager.getVersion() == 4 && manager.getHandlerManager() && manager.startService(0) != 0;
    manager.unInit();
    return ok ? 0 : 1;
}
