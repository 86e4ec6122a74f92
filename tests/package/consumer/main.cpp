// A host project that knows the library only through its installed package.
#include <discover/DiscoverController>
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
    // The discovery records and controller come with the package; nothing is started here.
    Discover::DiscoverSearchInfo search;
    search.serviceName = QStringLiteral("printer");
    const bool ok = manager.getVersion() == 4 && manager.getHandlerManager() && manager.startService(0) != 0
                    && manager.getDiscoverController() != nullptr && search.type == 0;
    manager.unInit();
    return ok ? 0 : 1;
}
