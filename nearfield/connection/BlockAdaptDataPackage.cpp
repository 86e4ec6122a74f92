#include "nearfield/connection/BlockAdaptDataPackage.h"

#include <QDataStream>
#include <QtEndian>

namespace Nearfield {

BlockAdaptDataPackage::BlockAdaptDataPackage(QObject *parent)
    : AdaptDataPackage(parent)
{
}

BlockAdaptDataPackage::~BlockAdaptDataPackage() = default;

void BlockAdaptDataPackage::readExtraHeader(QDataStream &stream)
{
    qint64 ownerId = 0;
    qint64 fileId = 0;
    qint64 offset = 0;
    stream >> ownerId >> fileId >> offset;
    m_fileInfo.ownerId = QString::number(ownerId);
    m_fileInfo.fileId = QString::number(fileId);
    m_fileInfo.fileOffset = offset;
}

void BlockAdaptDataPackage::writeExtraHeader(char *out) const
{
    qToBigEndian<qint64>(toInt64(m_fileInfo.ownerId), out);
    qToBigEndian<qint64>(toInt64(m_fileInfo.fileId), out + 8);
    qToBigEndian<qint64>(qint64(m_fileInfo.fileOffset), out + 16);
}

quint16 BlockAdaptDataPackage::headerSize() const
{
    return BlockBodyHeaderSize;
}

} // namespace Nearfield
