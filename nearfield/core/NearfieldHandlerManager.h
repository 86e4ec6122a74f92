#pragma once

#include <nearfield/nearfield_export.h>

#include <QObject>
#include <QString>

#include <memory>

namespace Nearfield {

class IMeridelHandlerDelegate;
class NearfieldHandlerManagerImpl;

// The host's delegates by name ("AuthHandler", "ReceiveFileHandler"). Main thread only.
class NEARFIELD_EXPORT NearfieldHandlerManager : public QObject
{
    Q_OBJECT
public:
    NearfieldHandlerManager();
    ~NearfieldHandlerManager() override;

    // Files the delegate under its getName(); false for an empty pointer or a taken name.
    // The registry keeps a share of the delegate.
    bool addHandler(const std::shared_ptr<IMeridelHandlerDelegate> &handler);
    // The registered delegate's plain pointer (no new reference) into *handler; false for a
    // null output or an unknown name, leaving *handler untouched.
    bool getHandler(const QString &name, void **handler);

private:
    friend class NearfieldHandlerManagerImpl;
    std::shared_ptr<NearfieldHandlerManagerImpl> m_impl;
};

} // namespace Nearfield
