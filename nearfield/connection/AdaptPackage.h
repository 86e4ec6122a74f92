#pragma once

#include <QObject>

class QDataStream;

namespace Nearfield {

// A package body. The stream given to read holds the body's bytes and nothing after them.
class AdaptPackage : public QObject
{
    Q_OBJECT
public:
    explicit AdaptPackage(QObject *parent = nullptr);
    ~AdaptPackage() override;

    // False when the body's stated lengths do not fit in the bytes present: the body is unusable.
    virtual bool read(QDataStream &stream) = 0;
    virtual void write(QDataStream &stream) const = 0;
    virtual void readExtraHeader(QDataStream &stream) = 0;
    // Writes headerSize() - AdaptBodyHeaderSize bytes at out.
    virtual void writeExtraHeader(char *out) const = 0;
    virtual quint16 headerSize() const = 0;
};

} // namespace Nearfield
